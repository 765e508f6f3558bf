/*
 * Runs the check command in-process on small databases that each test first spoils in its own way:
 * tables left out, pages overwritten, other contents put in place of the file, or no descriptors
 * left to open it with. Each test then compares the exit status and looks for extracts of the
 * French messages on the two streams. The spoiling has to be finished and written out before
 * runTool() is called, because the command opens the file by its path.
 */
#include "tests/support/descriptors.h"
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace morvane;

// `morvane-db check`: what the window would refuse, and whether SQLite finds the file intact.
class TestCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reports_data();
    void reports();
    void emptyMemoPadIsAWarning();
    void integrityListingCapped();
    void outOfDescriptors_data();
    void outOfDescriptors();
};

// The column "file" is a keyword that reports() turns into a database; a new keyword needs its
// branch there, or it is left with the Empty content.
void TestCheck::reports_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("onOut");
    QTest::addColumn<QString>("onErr");
    QTest::newRow("a file made from the schema")
        << "good" << 0 << "Intégrité : ok\nTableau_Mémo : 1 enregistrement\nmémo : 0 enregistrement"
        << "";
    QTest::newRow("no table personne") << "no personne" << 1 << "Intégrité : ok"
                                       << "Il manque la table « personne »";
    QTest::newRow("no field Commentaire") << "no Commentaire" << 1 << "Intégrité : ok"
                                          << "Il manque le champ « Commentaire »";
    QTest::newRow("damaged pages") << "damaged" << 1 << ""
                                   << "Intégrité : le fichier est abîmé";
    QTest::newRow("a text file") << "text" << 1 << ""
                                 << "n'est pas une base de données Morvane";
    QTest::newRow("an Access file") << "access" << 1 << ""
                                    << "morvane-db import";
    QTest::newRow("no file") << "none" << 1 << ""
                             << "ne contient pas de fichier Morvane.mdb";
}

void TestCheck::reports()
{
    QFETCH(QString, file);
    QFETCH(int, status);
    QFETCH(QString, onOut);
    QFETCH(QString, onErr);
    // "good" needs nothing more than the schema. "none" has no branch below: with Empty and no
    // statement run, the check is expected to find no file in the folder.
    test::TestDatabase db(file == QLatin1String("good") || file == QLatin1String("damaged")
                              ? test::TestDatabase::Content::Schema
                              : test::TestDatabase::Content::Empty);
    if (file == QLatin1String("no personne")) {
        db.exec(QString::fromUtf8(data::schema::createMemoPad));
        db.exec(QString::fromUtf8(data::schema::createWeekly));
    } else if (file == QLatin1String("no Commentaire")) {
        db.exec(QString::fromUtf8(data::schema::createMemoPad));
        // Made by hand with Semaine alone. The other two tables are complete, so the missing field
        // is what the check has to name.
        db.exec(QStringLiteral(R"(CREATE TABLE "mémo" ("Semaine" INTEGER))"));
        db.exec(QString::fromUtf8(data::schema::createPerson));
    } else if (file == QLatin1String("damaged")) {
        // Fills enough pages to damage: row 199 alone holds 21 bytes of UTF-8 eight times, 168 in
        // all, and the 200 names together come to about 32 KB.
        for (int i = 0; i < 200; ++i)
            db.exec(QStringLiteral(R"(INSERT INTO "personne" ("Nom_pers") VALUES (?))"),
                    {QStringLiteral("Personne numéro %1 ").arg(i).repeated(8)});
        // Scribble over the pages of the tables, leaving the header and the schema page whole.
        QFile content(db.path());
        QVERIFY(content.open(QIODevice::ReadWrite));
        QVERIFY(content.size() > 8 * 4096);
        // Counts pages from 0 and takes every other one: a file of nine pages is hit at pages 3, 5
        // and 7. This relies on pages of 4096 bytes.
        for (qint64 page = 3; page * 4096 < content.size(); page += 2) {
            // In SQLite's format a leaf page of a table has a header of 8 bytes, then the array of
            // cell pointers. Skipping 8 keeps that header plausible and spoils the pointers: page
            // 3 is written from offset 12296.
            QVERIFY(content.seek(page * 4096 + 8));
            // The QFile goes out of scope with this branch, which flushes these writes before the
            // check reads the file.
            content.write(QByteArray(64, '\x5a'));
        }
    } else if (file == QLatin1String("text")) {
        QVERIFY(test::writeFile(db.path(), "Courses : lait\n"));
    } else if (file == QLatin1String("access")) {
        QFile access(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
        QVERIFY(access.open(QIODevice::ReadOnly));
        QVERIFY(test::writeFile(db.path(), access.readAll()));
    }

    test::Console console;
    // The command is given the folder, not the file, and finds Morvane.mdb in it.
    QCOMPARE(test::runTool({QStringLiteral("check"), db.dir()}, console), status);
    QVERIFY2(console.outText().contains(onOut), qPrintable(console.outText()));
    QVERIFY2(console.errText().contains(onErr), qPrintable(console.errText()));
    if (status == 0)
        QCOMPARE(console.errText(), QString());
}

// The window opens such a file, but the memo pad would have nowhere to keep its texts.
void TestCheck::emptyMemoPadIsAWarning()
{
    test::TestDatabase db;
    db.exec(QStringLiteral(R"(DELETE FROM "Tableau_Mémo")"));
    test::Console console;
    // Status 0 with words on standard error: a warning does not make the check fail. This is why
    // the case stands apart from reports(), where status 0 demands an empty error stream.
    QCOMPARE(test::runTool({QStringLiteral("check"), db.dir()}, console), 0);
    QVERIFY2(console.errText().contains(QStringLiteral("« Tableau_Mémo » est vide")),
             qPrintable(console.errText()));
}

// SQLite reports up to a hundred problems in a single row, one a line: the listing still stops
// at twenty lines and says how many more there are.
void TestCheck::integrityListingCapped()
{
    test::TestDatabase db;
    // Far more rows than in reports(), so that the damaged pages yield more problems than the
    // listing may show.
    for (int i = 0; i < 3000; ++i)
        db.exec(QStringLiteral(R"(INSERT INTO "personne" ("Nom_pers") VALUES (?))"),
                {QStringLiteral("Personne numéro %1 ").arg(i).repeated(8)});
    QFile content(db.path());
    QVERIFY(content.open(QIODevice::ReadWrite));
    for (qint64 page = 3; page * 4096 < content.size(); page += 2) {
        QVERIFY(content.seek(page * 4096 + 8));
        content.write(QByteArray(64, '\x5a'));
    }
    // Needed here because the file object outlives the loop: the writes must be on disk before the
    // check opens the file.
    content.close();
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("check"), db.dir()}, console), 1);
    const QStringList lines = console.errText().split(u'\n');
    // Counts the lines indented by two spaces, except one that goes on with a parenthesis: that
    // one tells how many were left out and is not a problem itself.
    const qsizetype listed = std::count_if(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith(QLatin1String("  ")) && !line.startsWith(QLatin1String("  ("));
    });
    QCOMPARE(listed, 20);
    QVERIFY2(console.errText().contains(QStringLiteral("autres lignes)")),
             qPrintable(console.errText()));
}

// Nothing is wrong with the file: the check says what is short, and says nothing of the file's
// kind or integrity, which it could not look at.
void TestCheck::outOfDescriptors_data()
{
    QTest::addColumn<int>("spare");
    QTest::addColumn<bool>("wal");
    QTest::newRow("none left") << 0 << false;
    // A database in WAL mode needs its -wal and -shm files besides the main one, so a single
    // descriptor opens the file but cannot get it read.
    QTest::newRow("one left, a file in WAL mode") << 1 << true;
}

void TestCheck::outOfDescriptors()
{
    QFETCH(int, spare);
    QFETCH(bool, wal);
    // Created, and switched to WAL, before the famine begins, since both need descriptors.
    const test::TestDatabase db;
    if (wal)
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA journal_mode = WAL")).toString(), "wal");
    test::Console console;
    int status = 0;
    {
        // The inner block bounds the famine: the comparisons and the second run below need
        // descriptors again. Only the status is carried out of it.
        const test::DescriptorFamine famine(spare);
        QVERIFY(famine.holds());
        status = test::runTool({QStringLiteral("check"), db.dir()}, console);
    }
    QCOMPARE(status, 1);
    const QString err = console.errText();
    QVERIFY2(err.contains(QStringLiteral("ne peut pas être vérifié maintenant")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("« %1 » n'a pas pu être ouvert : trop de fichiers ouverts")
                              .arg(QDir::toNativeSeparators(db.path()))),
             qPrintable(err));
    // Each of these would blame the file, its rights or its contents for what is only a shortage
    // in the process.
    for (const QString &wrong : {QStringLiteral("n'existe pas"),
                                 QStringLiteral("droits d'accès"),
                                 QStringLiteral("Intégrité"),
                                 QStringLiteral("refuserait")})
        QVERIFY2(!err.contains(wrong), qPrintable(err));
    // With descriptors back, the same file passes, which shows that nothing was wrong with it. A
    // new console keeps the first run's messages apart.
    test::Console again;
    QCOMPARE(test::runTool({QStringLiteral("check"), db.dir()}, again), 0);
}

QTEST_GUILESS_MAIN(TestCheck)
#include "tst_check.moc"
