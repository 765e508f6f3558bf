/*
 * Runs the `init` command through test::runTool, which gives back the exit status, 0 when the file
 * was made and 1 when the command refused, while a Console collects the output and error text.
 * What is left on disk is then checked with data::inspectDatabaseFile and with SQL queries on the
 * file. Each test works in its own QTemporaryDir, so none relies on what another left. Qt Test
 * calls a `_data` method first and then runs the test of the same name once per row. The current
 * directory is the one process-wide state touched, and it is put back.
 */
#include "data/database.h"
#include "tests/tools/toolstest.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace morvane;

// `morvane-db init`: a file the window opens as it is, never in place of another one.
class TestInit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void createsWhatTheWindowOpens();
    void defaultsToTheCurrentDirectory();
    void neverReplaces_data();
    void neverReplaces();
    void missingFolder();
    void sample_data();
    void sample();
};

void TestInit::createsWhatTheWindowOpens()
{
    QTemporaryDir dir;
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("init"), dir.path()}, console), 0);
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    QVERIFY2(console.outText().contains(path), qPrintable(console.outText()));
    // An exact list, not a search for the name, so a journal or temporary file left beside the
    // database fails too.
    QCOMPARE(test::entries(dir.path()), QStringList{QStringLiteral("Morvane.mdb")});

    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    QVERIFY2(problem.ok(), qPrintable(data::describeProblem(problem)));
    // The one memo pad record, empty; no memo, no person.
    const QList<QVariantList> pad
        = test::rows(path,
                     QStringLiteral(
                         R"(SELECT "mémo1", "Mémo2", "Mémo3", "Mémo4" FROM "Tableau_Mémo")"));
    // A failed QCOMPARE returns from the test, so pad.first() below is never reached with an empty
    // list.
    QCOMPARE(pad.size(), 1);
    // The columns must hold SQL NULL; comparing their text with an empty string would not tell the
    // two apart.
    for (const QVariant &text : pad.first())
        QVERIFY(text.isNull());
    QCOMPARE(test::scalar(path, QStringLiteral(R"(SELECT count(*) FROM "mémo")")).toInt(), 0);
    QCOMPARE(test::scalar(path, QStringLiteral(R"(SELECT count(*) FROM "personne")")).toInt(), 0);
    // SQLite gives the indexes it makes itself for UNIQUE or PRIMARY KEY a NULL sql column, so the
    // count covers only those made by CREATE INDEX.
    QCOMPARE(test::scalar(path,
                          QStringLiteral("SELECT count(*) FROM sqlite_master "
                                         "WHERE type = 'index' AND sql IS NOT NULL"))
                 .toInt(),
             2);
}

void TestInit::defaultsToTheCurrentDirectory()
{
    QTemporaryDir dir;
    // The status is kept and the directory restored before anything is compared: a failing
    // QCOMPARE returns at once and would leave later tests running inside a temporary folder that
    // is being deleted.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    test::Console console;
    const int status = test::runTool({QStringLiteral("init")}, console);
    QDir::setCurrent(previous);
    QCOMPARE(status, 0);
    QVERIFY(data::inspectDatabaseFile(dir.filePath(QStringLiteral("Morvane.mdb"))).ok());
}

void TestInit::neverReplaces_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("a Morvane.mdb with data") << "database" << QStringList();
    // Asking for sample data must not turn a refusal into an overwrite.
    QTest::newRow("a Morvane.mdb with data, --sample")
        << "database" << QStringList{QStringLiteral("--sample")};
    QTest::newRow("a text file of that name") << "text" << QStringList();
    QTest::newRow("a folder of that name") << "folder" << QStringList();
}

void TestInit::neverReplaces()
{
    QFETCH(QString, existing);
    QFETCH(QStringList, options);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    test::Console first;
    // The existing database is made with --sample so that it has rows to lose. The check macros
    // expand to single statements, which is why they can stand unbraced between if and else.
    if (existing == QLatin1String("database"))
        QCOMPARE(test::runTool({QStringLiteral("init"), dir.path(), QStringLiteral("--sample")},
                               first),
                 0);
    else if (existing == QLatin1String("text"))
        QVERIFY(test::writeFile(path, "mes notes\n"));
    else
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Morvane.mdb")));
    // Both are taken before the second run: the hash shows a changed content, the list shows an
    // entry added or removed, hidden names included.
    const QByteArray before = test::fileHash(path);
    const QStringList entriesBefore = test::entries(dir.path());

    test::Console console;
    QCOMPARE(test::runTool(QStringList{QStringLiteral("init"), dir.path()} + options, console), 1);
    QVERIFY2(console.errText().contains(QStringLiteral("existe déjà")),
             qPrintable(console.errText()));
    QCOMPARE(test::fileHash(path), before);
    QCOMPARE(test::entries(dir.path()), entriesBefore);
}

// The folder is not created on the way: the command fails with status 1, names the absent path in
// its error text and leaves it absent.
void TestInit::missingFolder()
{
    QTemporaryDir dir;
    const QString absent = dir.filePath(QStringLiteral("absent"));
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("init"), absent}, console), 1);
    QVERIFY2(console.errText().contains(absent), qPrintable(console.errText()));
    QVERIFY(!QFileInfo::exists(absent));
}

// The rows fit weeks that start on Sunday, with 1 January always in week 1. In 2000 that day was a
// Saturday, so week 1 had one day and week 2 began on 2 January; 52 weeks later, Sunday 31
// December opens week 54. Weeks starting on Monday would give 53 there, and ISO numbering would
// give 52 for 1 January 2023 and 1 for 31 December 2024.
void TestInit::sample_data()
{
    QTest::addColumn<QDate>("today");
    QTest::addColumn<int>("week");
    QTest::newRow("14 March 2024, week 11") << QDate(2024, 3, 14) << 11;
    QTest::newRow("1 January 2023, a Sunday, week 1") << QDate(2023, 1, 1) << 1;
    QTest::newRow("31 December 2024, week 53") << QDate(2024, 12, 31) << 53;
    QTest::newRow("31 December 2000, alone in week 54") << QDate(2000, 12, 31) << 54;
}

void TestInit::sample()
{
    QFETCH(QDate, today);
    QFETCH(int, week);
    QTemporaryDir dir;
    test::Console console;
    // The date is passed in, so the expected week does not depend on the day the test runs. The
    // option comes before the folder here and after it in neverReplaces, so both orders are
    // covered.
    QCOMPARE(test::runTool({QStringLiteral("init"), QStringLiteral("--sample"), dir.path()},
                           console,
                           today),
             0);
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    QVERIFY(data::inspectDatabaseFile(path).ok());

    // SQLite can store text in a column whatever its declared type, and toInt() below would read
    // the text "11" as 11 all the same; typeof shows what was really stored.
    const QList<QVariantList> memos
        = test::rows(path,
                     QStringLiteral(
                         R"(SELECT "Semaine", typeof("Semaine"), "Commentaire" FROM "mémo")"));
    QVERIFY(memos.size() >= 4);
    // Weeks already met, to catch a second memo for the same one. As duplicates fail in the loop,
    // ofThisWeek can end only as 0 or 1, and the check after it catches the 0.
    QSet<int> weeks;
    int ofThisWeek = 0;
    bool lineBreak = false;
    for (const QVariantList &memo : memos) {
        QCOMPARE(memo.at(1).toString(), QStringLiteral("integer"));
        QVERIFY2(!weeks.contains(memo.at(0).toInt()), "two memos for one week");
        weeks.insert(memo.at(0).toInt());
        QVERIFY(!memo.at(2).toString().isEmpty());
        // One memo with a line break among them all is enough, hence the flag carried through the
        // loop.
        lineBreak = lineBreak || memo.at(2).toString().contains(QLatin1Char('\n'));
        if (memo.at(0).toInt() == week)
            ++ofThisWeek;
    }
    QCOMPARE(ofThisWeek, 1);
    QVERIFY(lineBreak);

    const QStringList names = [&] {
        QStringList found;
        for (const QVariantList &row :
             test::rows(path, QStringLiteral(R"(SELECT "Nom_pers" FROM "personne")")))
            found << row.at(0).toString();
        return found;
    }();
    // The apostrophe would end a plain SQL literal, so finding this name whole shows that it was
    // stored intact.
    QVERIFY2(names.contains(QStringLiteral("d'Artagnan Charles")), qPrintable(names.join(u'|')));
    // At least one name must hold a character outside ASCII, such as é, whose code is 233.
    QVERIFY(std::any_of(names.cbegin(), names.cend(), [](const QString &name) {
        return std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() > 127; });
    }));

    // value(0) gives an empty list when the table has no row, so the size check fails cleanly and
    // at(0) further down is not reached. The line break inside the raw string is plain white space
    // to SQL.
    const QVariantList pad = test::rows(path, QStringLiteral(R"(SELECT "mémo1", "Mémo2", "Mémo3",
                                                                "Mémo4" FROM "Tableau_Mémo")"))
                                 .value(0);
    QCOMPARE(pad.size(), 4);
    for (const QVariant &text : pad)
        QVERIFY(!text.toString().isEmpty());
    QVERIFY(pad.at(0).toString().contains(QLatin1Char('\n')));
}

// Starts a QCoreApplication, so no display is needed. The moc output is included below because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestInit)
#include "tst_init.moc"
