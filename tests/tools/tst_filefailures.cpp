/*
 * Runs backup, export and check against five spoiled states of the database file, fifteen rows in
 * all, and reads what each run prints. A row pairs a command with a situation: the test first
 * builds the situation on disk, then runs the command, then inspects the exit status and the text.
 * The situation has to last while the command runs, so the lock and the temporary folders live
 * until the test function returns.
 */
#include "tests/support/locker.h"
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

using namespace morvane;

// What backup, export and check say when Morvane.mdb misbehaves: the cause in French, the
// file's name, and none of SQLite's or Qt's English.
class TestFileFailures : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void causeNamed_data();
    void causeNamed();
};

void TestFileFailures::causeNamed_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("mentions");
    struct Situation
    {
        const char *setup;
        const char *mentions;
    };
    const Situation situations[] = {
        {"lock", "est verrouillé par un autre programme"},
        {"folder", "n'est pas un fichier"},
        {"fifo", "n'est pas un fichier"},
        {"damaged", "est abîmé"},
        // The schema sound, some pages of persons overwritten: only reading the rows finds it.
        {"damaged rows", "est abîmé"},
    };
    for (const char *command : {"backup", "export", "check"}) {
        for (const Situation &situation : situations)
            QTest::addRow("%s, %s", command, situation.setup)
                << command << situation.setup << situation.mentions;
    }
}

void TestFileFailures::causeNamed()
{
    QFETCH(QString, command);
    QFETCH(QString, setup);
    QFETCH(QString, mentions);
    // A lock or damage needs a real SQLite file to act on, while the folder and the fifo need the
    // name Morvane.mdb still free.
    const bool sqliteFile = setup == QLatin1String("lock") || setup.startsWith(u"damaged");
    test::TestDatabase db(sqliteFile ? test::TestDatabase::Content::Schema
                                     : test::TestDatabase::Content::Empty);
    std::unique_ptr<test::Locker> locker;
    if (setup == QLatin1String("lock")) {
        locker = std::make_unique<test::Locker>(db.path());
        QVERIFY(locker->isLocked());
    } else if (setup == QLatin1String("folder")) {
        QVERIFY(QDir(db.dir()).mkdir(QStringLiteral("Morvane.mdb")));
    } else if (setup == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(db.path()).constData(), 0600), 0);
    } else if (setup == QLatin1String("damaged rows")) {
        // Three hundred names of 200 digits make at least 60,000 bytes of rows, more than the
        // 49,152 checked below, so the four pages from byte 32,768 to 49,151 exist and can be
        // overwritten.
        const QString threeHundredPersons = QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO personne (Nom_pers) SELECT printf('%0200d', i) FROM n");
        db.exec(threeHundredPersons);
        QFile file(db.path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 12 * 4096);
        QVERIFY(file.seek(8 * 4096));
        file.write(QByteArray(4 * 4096, '\x5a'));
    } else {
        // The page of the schema scribbled over, past the header.
        QFile file(db.path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // SQLite's header takes the first 100 bytes. It stays whole, so the file still presents
        // itself as a database; bytes 100 to 499 are lost. Leaving the branch closes the file,
        // which flushes the write before the command runs.
        QVERIFY(file.seek(100));
        file.write(QByteArray(400, '\x5a'));
    }

    QTemporaryDir elsewhere;
    QStringList arguments{command};
    if (command == QLatin1String("backup"))
        arguments << elsewhere.filePath(QStringLiteral("copie.mdb"));
    else if (command == QLatin1String("export"))
        arguments << QStringLiteral("--json") << QStringLiteral("-");
    arguments << db.dir();
    test::Console console;
    QCOMPARE(test::runTool(arguments, console), 1);
    const QString said = console.errText();
    QVERIFY2(said.contains(mentions), qPrintable(said));
    // check names the file once, on the first line of its report.
    const QString named = command == QLatin1String("check") ? console.outText() + said : said;
    QVERIFY2(named.contains(QDir::toNativeSeparators(db.path())), qPrintable(named));
    // A locked file is sound: the message must advise trying again and must not speak of damage.
    if (setup == QLatin1String("lock")) {
        QVERIFY2(said.contains(QStringLiteral("réessayez")), qPrintable(said));
        QVERIFY2(!said.contains(QStringLiteral("abîmé")), qPrintable(said));
    }
    // The file exists in these situations, so advice to create a database would mislead.
    if (setup != QLatin1String("folder") && setup != QLatin1String("fifo"))
        QVERIFY2(!said.contains(QStringLiteral("morvane-db init")), qPrintable(said));
    // The path goes first, since a temporary folder's name could itself hold one of these words.
    const QString words = QString(said).remove(QDir::toNativeSeparators(db.path()));
    for (const char *english : {"database", "locked", "Unable", "file is", "malformed"})
        QVERIFY2(!words.contains(QLatin1String(english), Qt::CaseInsensitive), qPrintable(said));
    // A failed backup may not leave copie.mdb behind, not even a partial one.
    QCOMPARE(test::entries(elsewhere.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestFileFailures)
#include "tst_filefailures.moc"
