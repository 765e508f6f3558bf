/*
 * Runs morvane-db's history and restore commands on temporary databases and checks the exit code,
 * the printed text and the file's bytes. Each test builds its own TestDatabase, records one change
 * through a Recorder that is flushed and destroyed before the command starts, then reads the
 * result from a Console. The history test compares the label column of the printed lines. The
 * restore test first puts the folder in a state where the command has to refuse, and holds that
 * state until the checks are over.
 */
#include "history/recorder.h"
#include "peers/fileowner.h"
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace morvane;

// morvane-db history names each version's record as the window shows it: a person by the name
// the file holds, a weekly memo by its week, even where the history kept no version of them.
class TestHistoryCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void recordsNamedAsTheFileHoldsThem_data();
    void recordsNamedAsTheFileHoldsThem();
    void restoreRefuses_data();
    void restoreRefuses();

private:
    // Optional so that init() can drop one folder and make the next: a QTemporaryDir cannot be
    // assigned, and its destructor removes the folder from disk.
    std::optional<QTemporaryDir> m_data;
};

void TestHistoryCommand::init()
{
    // Qt Test calls init() before each data row, so every row starts with an empty data folder.
    // The path changes each time, hence the variable is set again.
    m_data.emplace();
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
}

void TestHistoryCommand::recordsNamedAsTheFileHoldsThem_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("label");
    QTest::newRow("a person whose name never changed")
        << "personne"
        << "INSERT INTO personne (Nom_pers, Tph) VALUES ('Dupont Jeanne', '01')"
        << "Tph"
        << "Dupont Jeanne, téléphone";
    QTest::newRow("a weekly memo") << "mémo"
                                   << "INSERT INTO mémo (Semaine, Commentaire) VALUES (12, 'a')"
                                   << "Commentaire"
                                   << "Semaine 12, mémo";
}

void TestHistoryCommand::recordsNamedAsTheFileHoldsThem()
{
    QFETCH(QString, table);
    QFETCH(QString, insert);
    QFETCH(QString, field);
    QFETCH(QString, label);
    test::TestDatabase db;
    db.exec(insert);
    // The record just inserted has the highest rowid, so no key is written into the test.
    const qint64 row = db.rows(QStringLiteral("SELECT MAX(rowid) FROM %1").arg(table))
                           .value(0)
                           .value(0)
                           .toLongLong();
    {
        // The recorder lives in a block of its own, so it is gone before the command reads the
        // history.
        history::Recorder recorder(db.path());
        // The change is to Tph or Commentaire, not to the name or the week, so the label cannot
        // come from the recorded texts.
        recorder.stored(table,
                        row,
                        {{field, QStringLiteral("avant"), QStringLiteral("après")}},
                        false);
        recorder.flush();
    }
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("history"), db.dir()}, console), 0);
    const QStringList lines = console.outText().split(u'\n', Qt::SkipEmptyParts);
    // Without this check an empty output would pass, as the loop below would compare nothing.
    QVERIFY2(!lines.isEmpty(), qPrintable(console.errText()));
    // section() counts from 0, so 2 to 2 is the third column between tabs.
    for (const QString &line : lines)
        QCOMPARE(line.section(u'\t', 2, 2), label);
}

// A restore writes into the file a window may show, as the vCard import does: where it cannot
// take the window along, it writes nothing and says what it did not bring back.
void TestHistoryCommand::restoreRefuses_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("no Morvane.mdb") << "no database"
                                    << "morvane-db init";
    // %1 and %2 are filled in by the test, since the path and the process number are known only
    // then.
    QTest::newRow("a window that holds the file and does not answer")
        << "owned"
        << "Morvane a « %1 » ouvert (processus %2) et ne répond pas : il n'y verrait pas le texte "
           "rétabli. Fermez sa fenêtre, puis recommencez ; rien n'a été rétabli.\n";
    QTest::newRow("no place for a lock, where a window could not hold one either")
        << "no lock"
        << "aucun verrou ne peut être posé sur « %1 », ni dans le dossier d'exécution de la "
           "session (XDG_RUNTIME_DIR)";
}

void TestHistoryCommand::restoreRefuses()
{
    QFETCH(QString, situation);
    QFETCH(QString, expectedError);
    test::TestDatabase db;
    db.exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Dupont Jeanne', '02')"));
    // A folder's name is the user's text: a "%2" in it stays as it is in the message.
    const QString folder = db.dir() + QStringLiteral("/copie %2");
    const QString path = folder + QStringLiteral("/Morvane.mdb");
    QVERIFY(QDir().mkdir(folder) && QFile::rename(db.path(), path));
    {
        history::Recorder recorder(path);
        recorder.stored(QStringLiteral("personne"),
                        1,
                        {{QStringLiteral("Tph"), QStringLiteral("01"), QStringLiteral("02")}},
                        false);
        recorder.flush();
    }
    // The file goes only now, because the history had to be recorded while it existed.
    if (situation == u"no database")
        QVERIFY(QFile::remove(path));
    std::optional<peers::FileOwner> window;
    if (situation == u"owned") {
        // The test process plays the window, so the process number expected in the message is its
        // own.
        window.emplace(path);
        QVERIFY(window->take());
        // Both values go into one arg() call, which replaces the markers in a single pass. With
        // two chained calls, the "%2" of the folder "copie %2" would itself be replaced by the
        // process number.
        expectedError = expectedError.arg(QDir::toNativeSeparators(path),
                                          QString::number(QCoreApplication::applicationPid()));
    }
    std::optional<test::NoPlaceForALock> noLock;
    if (situation == u"no lock") {
        if (!test::NoPlaceForALock::possible())
            QSKIP("this machine gives the user a runtime folder of their own under /run/user");
        noLock.emplace(folder);
        QVERIFY(noLock->made());
        expectedError = expectedError.arg(QDir::toNativeSeparators(path));
    }
    // Taken once the situation is set up, so that a difference at the end can only come from the
    // command.
    const QByteArray hash = test::fileHash(path);

    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("restore"), QStringLiteral("1"), folder}, console), 1);
    QCOMPARE(console.outText(), QString());
    const QString err = console.errText();
    QVERIFY2(err.startsWith(QStringLiteral("morvane-db restore : ")) && err.contains(expectedError),
             qPrintable(err));
    QCOMPARE(test::fileHash(path), hash);
}

QTEST_GUILESS_MAIN(TestHistoryCommand)
#include "tst_historycommand.moc"
