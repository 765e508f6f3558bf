/*
 * Checks how the data layer judges a database file before use and how it words a refusal in
 * French. Most tests put a prepared file, folder or special node at a temporary path, pass the
 * path to inspectDatabaseFile, and compare the OpenProblem that comes back, then often the text
 * describeProblem makes of it. Others fill an OpenProblem by hand or feed in bare SQLite result
 * codes, so wording and sorting are tested without a real failure. Where a test has a _data twin,
 * QtTest runs that first and repeats the test for each row it adds. Conditions such as a lock, a
 * lack of descriptors or a read-only folder must hold during the call under test.
 */
#include "data/database.h"
#include "tests/support/connection.h"
#include "tests/support/descriptors.h"
#include "tests/support/locker.h"
#include "tests/support/testdatabase.h"

#include <QFile>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace morvane;
using Kind = data::OpenProblem::Kind;

// What the window checks before it opens: each kind of file it must refuse, and why.
class TestDatabase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refuses_data();
    void refuses();
    void missingFileIsNotCreated();
    void readOnlyFileRefused();
    void namesMatchWithoutCase();
    void messagesSayWhatToDo_data();
    void messagesSayWhatToDo();
    void failuresNamedForWhatTheyAre_data();
    void failuresNamedForWhatTheyAre();
    void initAdvisedOnlyWhereItWorks();
    void outOfDescriptors_data();
    void outOfDescriptors();
    void sqliteCodesSorted_data();
    void sqliteCodesSorted();
};

void TestDatabase::refuses_data()
{
    QTest::addColumn<QByteArray>("content"); // raw bytes, or empty to build from SQL
    QTest::addColumn<QStringList>("statements");
    // Kinds go through the data table as int and are cast back or compared as int, so a mismatch
    // prints numbers rather than names.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("field");

    // Both headers are 64 bytes: four lead bytes, a 15-character name at offset 4, then zeros. The
    // lead bytes need their explicit length because they begin with a NUL, and the two names are
    // equally long, so replacing one by the other shifts nothing.
    QByteArray access(64, '\0');
    access.replace(0, 4, QByteArray("\x00\x01\x00\x00", 4));
    access.replace(4, 15, "Standard Jet DB");
    QByteArray ace = access;
    ace.replace(4, 15, "Standard ACE DB");

    QTest::newRow("an Access file") << access << QStringList() << int(Kind::AccessFile) << ""
                                    << "";
    QTest::newRow("an Access 2007 file") << ace << QStringList() << int(Kind::AccessFile) << ""
                                         << "";
    QTest::newRow("a text file") << QByteArray("Courses : lait\n") << QStringList()
                                 << int(Kind::NotDatabase) << ""
                                 << "";
    // With neither bytes nor statements, refuses() takes its raw-bytes branch and writes a file of
    // length zero, which must be refused like any other file that is no database.
    QTest::newRow("an empty file") << QByteArray() << QStringList() << int(Kind::NotDatabase) << ""
                                   << "";
    // The length 40 is given because the text holds a NUL after its first 15 characters, where the
    // array would otherwise end. The file thus starts with SQLite's full 16-byte signature, so
    // matching that signature is not enough to accept it.
    QTest::newRow("damaged SQLite")
        << QByteArray("SQLite format 3\0garbage garbage garbage", 40).leftJustified(4096, 'x')
        << QStringList() << int(Kind::NotDatabase) << ""
        << "";
    QTest::newRow("no table personne")
        << QByteArray()
        << QStringList{"CREATE TABLE Tableau_Mémo (mémo1, Mémo2, Mémo3, Mémo4)",
                       "CREATE TABLE mémo (Semaine, Commentaire)"}
        << int(Kind::MissingTable) << "personne"
        << "";
    QTest::newRow("no field Commentaire")
        << QByteArray()
        << QStringList{"CREATE TABLE Tableau_Mémo (mémo1, Mémo2, Mémo3, Mémo4)",
                       "CREATE TABLE mémo (Semaine)",
                       "CREATE TABLE personne (Nom_pers, Tph, E_mail, Fax, Portable)"}
        << int(Kind::MissingField) << "mémo"
        << "Commentaire";
    // The tables mémo and personne are absent here too, yet the expected answer is the field
    // missing from Tableau_Mémo. The row therefore also fixes which problem is reported when there
    // are several.
    QTest::newRow("no field Mémo4")
        << QByteArray() << QStringList{"CREATE TABLE Tableau_Mémo (mémo1, Mémo2, Mémo3)"}
        << int(Kind::MissingField) << "Tableau_Mémo"
        << "Mémo4";
}

void TestDatabase::refuses()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, statements);
    QFETCH(int, kind);
    QFETCH(QString, table);
    QFETCH(QString, field);

    // The qualified name is the helper that owns the temporary database; the bare TestDatabase is
    // this test class.
    test::TestDatabase database(test::TestDatabase::Content::Empty);
    if (statements.isEmpty()) {
        // The file object lives only in this branch: its destructor flushes and closes it, so the
        // bytes are on disk before the inspection reads them.
        QFile file(database.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    } else {
        for (const QString &statement : statements)
            database.exec(statement);
    }
    const data::OpenProblem problem = data::inspectDatabaseFile(database.path());
    QCOMPARE(int(problem.kind), kind);
    // Rows that expect no table or field hold empty strings, so this also checks that other kinds
    // of problem leave both names empty.
    QCOMPARE(problem.table, table);
    QCOMPARE(problem.field, field);
    QCOMPARE(data::problemHeadline(problem), QStringLiteral("Impossible d'ouvrir Morvane.mdb"));
}

void TestDatabase::missingFileIsNotCreated()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    QCOMPARE(problem.kind, Kind::Missing);
    QCOMPARE(data::problemHeadline(problem), QStringLiteral("Il manque le fichier Morvane.mdb"));
    QVERIFY(!QFile::exists(path));

    // Past the file check, SQLite itself is told never to create it either.
    test::TestDatabase database;
    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    // Copies of a QSqlDatabase share one connection, so the later open() runs with the settings
    // this connection already has. Closing before the removal forces that open() to look for the
    // file anew.
    QSqlDatabase db = connection.db();
    db.close();
    QVERIFY(QFile::remove(database.path()));
    QVERIFY(!db.open());
    QVERIFY(!QFile::exists(database.path()));
}

void TestDatabase::readOnlyFileRefused()
{
    if (geteuid() == 0)
        QSKIP("root may write to any file; the read-only check cannot be seen as root");
    test::TestDatabase database;
    // The content is left as it was, so the lost write permission is the one reason to refuse the
    // file.
    QVERIFY(QFile::setPermissions(database.path(), QFile::ReadOwner));
    const data::OpenProblem problem = data::inspectDatabaseFile(database.path());
    QCOMPARE(problem.kind, Kind::ReadOnly);
}

void TestDatabase::namesMatchWithoutCase()
{
    test::TestDatabase database(test::TestDatabase::Content::Empty);
    // The accented letters change case as well. SQLite folds case for ASCII letters only, so É and
    // é match only if the comparison is made with Unicode rules.
    database.exec(QStringLiteral("CREATE TABLE TABLEAU_MÉMO (MÉMO1, mémo2, MÉMO3, mÉmO4)"));
    database.exec(QStringLiteral("CREATE TABLE MÉMO (SEMAINE, commentaire)"));
    database.exec(QStringLiteral("CREATE TABLE Personne (NOM_PERS, tph, E_MAIL, fax, PORTABLE)"));
    QCOMPARE(data::inspectDatabaseFile(database.path()).kind, Kind::None);
}

void TestDatabase::messagesSayWhatToDo_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("missing") << int(Kind::Missing) << "morvane-db init";
    QTest::newRow("access") << int(Kind::AccessFile) << "morvane-db import";
    QTest::newRow("read-only") << int(Kind::ReadOnly) << "lecture seule";
    QTest::newRow("table") << int(Kind::MissingTable) << "la table « personne »";
    QTest::newRow("field") << int(Kind::MissingField) << "le champ « Fax »";
}

void TestDatabase::messagesSayWhatToDo()
{
    QFETCH(int, kind);
    QFETCH(QString, mentions);
    // The folder is a real, writable one because the advice for a missing file depends on it: the
    // "missing" row expects « morvane-db init », which initAdvisedOnlyWhereItWorks() shows is
    // withheld for a folder that cannot be written to.
    QTemporaryDir dir;
    data::OpenProblem problem;
    problem.kind = Kind(kind);
    problem.path = dir.filePath(QStringLiteral("Morvane.mdb"));
    problem.table = QStringLiteral("personne");
    problem.field = QStringLiteral("Fax");
    QVERIFY2(data::describeProblem(problem).contains(mentions),
             qPrintable(data::describeProblem(problem)));
}

// Words of SQLite, Qt or the C library that a French message must not carry.
const QStringList englishWords = {QStringLiteral("database"),
                                  QStringLiteral("locked"),
                                  QStringLiteral("Unable"),
                                  QStringLiteral("file is not"),
                                  QStringLiteral("disk"),
                                  QStringLiteral("error")};

void TestDatabase::failuresNamedForWhatTheyAre_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("mentions");
    QTest::newRow("locked by another program")
        << "lock" << int(Kind::Engine)
        << QStringList{"est verrouillé par un autre programme", "Fermez le programme", "réessayez"};
    QTest::newRow("a folder") << "folder" << int(Kind::NotAFile)
                              << QStringList{"n'est pas un fichier", "dossier"};
    QTest::newRow("a FIFO") << "fifo" << int(Kind::NotAFile)
                            << QStringList{"n'est pas un fichier", "tube"};
    QTest::newRow("a device") << "device" << int(Kind::NotAFile)
                              << QStringList{"n'est pas un fichier", "périphérique"};
    QTest::newRow("damaged schema")
        << "damaged" << int(Kind::Engine)
        << QStringList{"est abîmé", "morvane-db backup", "morvane-db check"};
}

void TestDatabase::failuresNamedForWhatTheyAre()
{
    QFETCH(QString, setup);
    QFETCH(int, kind);
    QFETCH(QStringList, mentions);
    // A lock or damage needs a file that already has tables. The other setups need the name free,
    // since mkdir, mkfifo and link all fail on one that is taken.
    test::TestDatabase database(setup == QLatin1String("lock") || setup == QLatin1String("damaged")
                                    ? test::TestDatabase::Content::Schema
                                    : test::TestDatabase::Content::Empty);
    // Declared outside the branches so that the lock lasts through the inspection below; inside
    // the if it would be released too early.
    std::unique_ptr<test::Locker> locker;
    if (setup == QLatin1String("lock")) {
        locker = std::make_unique<test::Locker>(database.path());
        QVERIFY(locker->isLocked());
    } else if (setup == QLatin1String("folder")) {
        QVERIFY(QDir(database.dir()).mkdir(QStringLiteral("Morvane.mdb")));
    } else if (setup == QLatin1String("fifo")) {
        // Opening a FIFO for reading blocks while nobody writes to it, so an inspection that
        // opened the path before looking at its type could hang here.
        QCOMPARE(::mkfifo(QFile::encodeName(database.path()).constData(), 0600), 0);
    } else if (setup == QLatin1String("device")) {
        // The name is a symbolic link, and the message must speak of the device it leads to.
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), database.path()));
    } else if (setup == QLatin1String("damaged")) {
        // The schema's own page scribbled over: SQLite cannot read the tables at all.
        QFile file(database.path());
        // ReadWrite keeps the existing content, where WriteOnly alone would truncate it. Writing
        // starts after SQLite's 100-byte file header, so bytes 100 to 499 are spoilt while the
        // signature stays, and the expected kind is Engine rather than NotDatabase.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(100));
        file.write(QByteArray(400, '\x5a'));
    }
    const data::OpenProblem problem = data::inspectDatabaseFile(database.path());
    QCOMPARE(int(problem.kind), kind);
    const QString message = data::describeProblem(problem);
    QVERIFY2(message.contains(QDir::toNativeSeparators(database.path())), qPrintable(message));
    for (const QString &mention : mentions)
        QVERIFY2(message.contains(mention), qPrintable(message));
    // The path is taken out first, since a folder name could itself contain one of the English
    // words. The removal works on a copy because it changes the string in place.
    const QString words = QString(message).remove(QDir::toNativeSeparators(database.path()));
    for (const QString &word : englishWords)
        QVERIFY2(!words.contains(word, Qt::CaseInsensitive), qPrintable(message));
    // Making an empty file is no answer to a lock or damage, and init would refuse anyway.
    if (kind == int(Kind::Engine))
        QVERIFY2(!message.contains(QStringLiteral("morvane-db init")), qPrintable(message));
}

// init never replaces what stands at the name, and needs a folder it can write to.
void TestDatabase::initAdvisedOnlyWhereItWorks()
{
    QTemporaryDir dir;
    data::OpenProblem missing;
    missing.kind = Kind::Missing;
    missing.path = dir.filePath(QStringLiteral("Morvane.mdb"));
    QVERIFY(data::describeProblem(missing).contains(QStringLiteral("« morvane-db init » en crée")));

    // Permission bits do not stop root from writing, so the folder would still count as writable.
    if (geteuid() != 0) {
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        const QString text = data::describeProblem(missing);
        // Write access is restored before the check, because a failing QVERIFY2 returns at once
        // and would leave the folder read-only.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY2(!text.contains(QStringLiteral("morvane-db init")), qPrintable(text));
    }

    // Where a file stands in the way, it is to be renamed first.
    for (const Kind kind :
         {Kind::NotDatabase, Kind::MissingTable, Kind::MissingField, Kind::NotAFile}) {
        data::OpenProblem problem;
        problem.kind = kind;
        problem.path = missing.path;
        const QString text = data::describeProblem(problem);
        QVERIFY2(text.contains(QStringLiteral("Renommez-le")), qPrintable(text));
        // This also requires "init" to be present: indexOf gives -1 for a word not found, and no
        // position is below -1.
        QVERIFY2(text.indexOf(QStringLiteral("Renommez-le")) < text.indexOf(QStringLiteral("init")),
                 qPrintable(text));
    }
}

// A process that has used up its file descriptors meets a file that is there all the same: it
// must hear what is short, not that the file is unreadable or missing. A file in WAL mode
// needs two more beside it, which SQLite refuses as if they could not be found.
void TestDatabase::outOfDescriptors_data()
{
    QTest::addColumn<bool>("window"); // the data sources' shared opening, else a command's look
    QTest::addColumn<int>("spare");
    QTest::addColumn<bool>("wal");
    const struct
    {
        const char *name;
        int spare;
        bool wal;
    } cases[] = {{"none left", 0, false},
                 {"one left, a file in WAL mode", 1, true},
                 {"two left, a file in WAL mode", 2, true}};
    // Three cases by two ways of opening make six rows. In WAL mode the file and its two
    // companions need three descriptors, so even two spare ones fall one short.
    for (const auto &row : cases) {
        QTest::addRow("the window's opening, %s", row.name) << true << row.spare << row.wal;
        QTest::addRow("morvane-db check's look, %s", row.name) << false << row.spare << row.wal;
    }
}

void TestDatabase::outOfDescriptors()
{
    QFETCH(bool, window);
    QFETCH(int, spare);
    QFETCH(bool, wal);
    const test::TestDatabase database;
    if (wal)
        QCOMPARE(database.scalar(QStringLiteral("PRAGMA journal_mode = WAL")).toString(), "wal");
    data::OpenProblem problem;
    QString opened;
    {
        // The shortage is confined to this block, so that the messages and the final inspection
        // below run with descriptors available again.
        const test::DescriptorFamine famine(spare);
        QVERIFY(famine.holds());
        if (window)
            opened = data::openSharedDatabase(database.path(), &problem);
        else
            problem = data::inspectDatabaseFile(database.path());
    }
    // Released before the checks, since a failing QVERIFY returns at once and would leave an
    // unexpected opening behind.
    if (!opened.isEmpty())
        data::releaseSharedDatabase(opened);
    QVERIFY(opened.isEmpty());
    QCOMPARE(int(problem.kind), int(Kind::Engine));
    QCOMPARE(int(problem.failure), int(data::FileFailure::TooManyFiles));
    const QString message = data::describeProblem(problem);
    QVERIFY2(message.contains(QDir::toNativeSeparators(database.path())), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("trop de fichiers ouverts")), qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("n'existe pas")), qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("droits d'accès")), qPrintable(message));
    // Once descriptors are free again, the same file opens: nothing was wrong with it.
    QVERIFY(data::inspectDatabaseFile(database.path()).ok());
}

void TestDatabase::sqliteCodesSorted_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("failure");
    using F = data::FileFailure;
    QTest::newRow("busy") << 5 << int(F::Locked);
    // An extended code keeps its primary code in the low eight bits: 5 | (2 << 8) is 517, and 517
    // & 255 is 5, so it sorts like plain busy.
    QTest::newRow("busy, extended") << (5 | (2 << 8)) << int(F::Locked);
    QTest::newRow("full") << 13 << int(F::DiskFull);
    QTest::newRow("read-only") << 8 << int(F::ReadOnly);
    // Here the upper bits matter: 1032 has the primary code 8 but must not sort as read-only. The
    // extended code has to be looked at before it is reduced to its primary one.
    QTest::newRow("moved away while open") << (8 | (4 << 8)) << int(F::Replaced);
    QTest::newRow("I/O error, short read") << (10 | (2 << 8)) << int(F::InputOutput);
    QTest::newRow("not a database") << 26 << int(F::NotDatabase);
    QTest::newRow("corrupt") << 11 << int(F::Damaged);
    // Reducing 999 to its low eight bits gives 231, which is no SQLite primary code either, so it
    // falls to Other both ways.
    QTest::newRow("an unknown code") << 999 << int(F::Other);
}

void TestDatabase::sqliteCodesSorted()
{
    QFETCH(int, code);
    QFETCH(int, failure);
    QCOMPARE(int(data::fileFailureOfSqlite(code)), failure);
    // No file is needed at this path; the text is built from the code and the name alone.
    const QString text = data::describeSqliteFailure(code, QStringLiteral("/tmp/Morvane.mdb"));
    QVERIFY2(text.contains(QStringLiteral("« /tmp/Morvane.mdb »")), qPrintable(text));
    for (const QString &word : englishWords)
        QVERIFY2(!text.contains(word, Qt::CaseInsensitive), qPrintable(text));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it
// supplies the meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
