#include "data/database.h"
#include "tests/support/connection.h"
#include "tests/support/testdatabase.h"

#include <QFile>
#include <QtTest>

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
};

void TestDatabase::refuses_data()
{
    QTest::addColumn<QByteArray>("content");   // raw bytes, or empty to build from SQL
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("field");

    QByteArray access(64, '\0');
    access.replace(0, 4, QByteArray("\x00\x01\x00\x00", 4));
    access.replace(4, 15, "Standard Jet DB");
    QByteArray ace = access;
    ace.replace(4, 15, "Standard ACE DB");

    QTest::newRow("an Access file") << access << QStringList() << int(Kind::AccessFile) << "" << "";
    QTest::newRow("an Access 2007 file") << ace << QStringList() << int(Kind::AccessFile) << "" << "";
    QTest::newRow("a text file") << QByteArray("Courses : lait\n") << QStringList()
                                 << int(Kind::NotDatabase) << "" << "";
    QTest::newRow("an empty file") << QByteArray() << QStringList() << int(Kind::NotDatabase) << ""
                                   << "";
    QTest::newRow("damaged SQLite") << QByteArray("SQLite format 3\0garbage garbage garbage", 40)
                                              .leftJustified(4096, 'x')
                                    << QStringList() << int(Kind::NotDatabase) << "" << "";
    QTest::newRow("no table personne")
        << QByteArray() << QStringList{"CREATE TABLE Tableau_Mémo (mémo1, Mémo2, Mémo3, Mémo4)",
                                       "CREATE TABLE mémo (Semaine, Commentaire)"}
        << int(Kind::MissingTable) << "personne" << "";
    QTest::newRow("no field Commentaire")
        << QByteArray() << QStringList{"CREATE TABLE Tableau_Mémo (mémo1, Mémo2, Mémo3, Mémo4)",
                                       "CREATE TABLE mémo (Semaine)",
                                       "CREATE TABLE personne (Nom_pers, Tph, E_mail, Fax, Portable)"}
        << int(Kind::MissingField) << "mémo" << "Commentaire";
    QTest::newRow("no field Mémo4")
        << QByteArray() << QStringList{"CREATE TABLE Tableau_Mémo (mémo1, Mémo2, Mémo3)"}
        << int(Kind::MissingField) << "Tableau_Mémo" << "Mémo4";
}

void TestDatabase::refuses()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, statements);
    QFETCH(int, kind);
    QFETCH(QString, table);
    QFETCH(QString, field);

    test::TestDatabase database(test::TestDatabase::Content::Empty);
    if (statements.isEmpty()) {
        QFile file(database.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    } else {
        for (const QString &statement : statements)
            database.exec(statement);
    }
    const data::OpenProblem problem = data::inspectDatabaseFile(database.path());
    QCOMPARE(int(problem.kind), kind);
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
    QVERIFY(QFile::setPermissions(database.path(), QFile::ReadOwner));
    const data::OpenProblem problem = data::inspectDatabaseFile(database.path());
    QCOMPARE(problem.kind, Kind::ReadOnly);
}

void TestDatabase::namesMatchWithoutCase()
{
    test::TestDatabase database(test::TestDatabase::Content::Empty);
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
    data::OpenProblem problem;
    problem.kind = Kind(kind);
    problem.table = QStringLiteral("personne");
    problem.field = QStringLiteral("Fax");
    QVERIFY2(data::describeProblem(problem).contains(mentions),
             qPrintable(data::describeProblem(problem)));
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
