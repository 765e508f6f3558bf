#include "data/dataerror.h"
#include "data/datasource.h"
#include "tests/data/datasourcetest.h"
#include "tests/support/locker.h"

#include <QSqlDatabase>
#include <QtTest>

using namespace morvane;
using data::DataError;
using data::DataSource;
using test::FakeControl;
using test::WeeklyBook;

// The directory's data source with its five bound boxes.
struct Directory
{
    explicit Directory(const test::TestDatabase &database)
        : source({QStringLiteral("Data3"),
                  QStringLiteral("Morvane"),
                  QStringLiteral("select * from personne order by nom_pers")})
    {
        const char *fields[] = {"Nom_pers", "Tph", "E_mail", "Fax", "Portable"};
        for (int i = 0; i < 5; ++i)
            source.bind(&boxes[i], QString::fromLatin1(fields[i]));
        problem = source.open(QDir(database.dir()));
    }

    // The field of every record from the current one on, as a handler's walk reads it.
    QVariantList walk(const QString &field)
    {
        QVariantList values;
        while (!source.eof()) {
            values << source.value(field);
            source.moveNext();
        }
        return values;
    }

    DataSource source;
    FakeControl boxes[5]{FakeControl{&source},
                         FakeControl{&source},
                         FakeControl{&source},
                         FakeControl{&source},
                         FakeControl{&source}};
    data::OpenProblem problem;
};

// The data source's opening and reading: the file's one connection, boxes bound after the
// opening, records read at first use, and walks over a directory of 600 persons.
class TestDataSourceWalks : public test::DataSourceTest
{
    Q_OBJECT

private Q_SLOTS:
    void sourcesShareTheFilesConnection();
    void boxesBoundAfterOpening();
    void walkInOneCall_data();
    void walkInOneCall();
    void walkInOneCallLeavesPendingChangesToMoves();
    void walkInOneCallStopsOnUnreadableRecord();
    void recordsReadAtFirstUse_data();
    void recordsReadAtFirstUse();
};

// 600 persons, a block and a half of reads past the first: names out of table order, some
// Null, and a telephone number that tells each row.
static void fillDirectory(const test::TestDatabase &database)
{
    database.exec(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO personne (Nom_pers, Tph) SELECT CASE WHEN i % 50 = 0 THEN NULL "
        "ELSE CASE i % 3 WHEN 0 THEN 'Émile ' WHEN 1 THEN 'dupont ' ELSE 'Zoé ' END "
        "|| ((i * 7919) % 600) END, 'tph ' || i FROM n"));
}

void TestDataSourceWalks::sourcesShareTheFilesConnection()
{
    const auto connections = [] {
        QStringList names = QSqlDatabase::connectionNames();
        names.sort();
        return names;
    };
    const QStringList before = connections();
    {
        WeeklyBook first(*m_db);
        WeeklyBook second(*m_db);
        QVERIFY(first.problem.ok());
        QVERIFY(second.problem.ok());
        QCOMPARE(connections().size(), before.size() + 1);
        // One source closing leaves the other its connection.
        first.source.close();
        QCOMPARE(connections().size(), before.size() + 1);
        second.commentaire.type(QStringLiteral("après la fermeture de l'autre"));
        second.source.moveNext();
        QCOMPARE(second.commentaire.text(), QStringLiteral("dix"));
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                     .toString(),
                 QStringLiteral("après la fermeture de l'autre"));
        // A source that fails to open gives its share back.
        DataSource broken({QStringLiteral("Data9"),
                           QStringLiteral("Morvane"),
                           QStringLiteral("select * from absente")});
        QCOMPARE(broken.open(QDir(m_db->dir())).kind, data::OpenProblem::Kind::MissingTable);
        QCOMPARE(connections().size(), before.size() + 1);
    }
    // The last one closes it.
    QCOMPARE(connections(), before);
}

void TestDataSourceWalks::boxesBoundAfterOpening()
{
    // The opening checks the fields of boxes to come as it checks those of bound boxes.
    {
        test::TestDatabase noFax(test::TestDatabase::Content::Empty);
        noFax.exec(QStringLiteral("CREATE TABLE personne (Nom_pers TEXT, Tph TEXT)"));
        DataSource source({QStringLiteral("Data3"),
                           QStringLiteral("Morvane"),
                           QStringLiteral("select * from personne order by nom_pers")});
        source.expectBindings({QStringLiteral("Nom_pers"), QStringLiteral("Fax")});
        const data::OpenProblem problem = source.open(QDir(noFax.dir()));
        QCOMPARE(problem.kind, data::OpenProblem::Kind::MissingField);
        QCOMPARE(problem.field, QStringLiteral("Fax"));
        QVERIFY(!source.isOpen());
    }
    // Bound later, a box shows the current record at once and its edits are stored by moves.
    DataSource source({QStringLiteral("Data2"),
                       QStringLiteral("Morvane"),
                       QStringLiteral("select * from mémo order by semaine")});
    source.expectBindings({QStringLiteral("Commentaire")});
    QVERIFY(source.open(QDir(m_db->dir())).ok());
    FakeControl commentaire(&source);
    source.bind(&commentaire, QStringLiteral("commentaire"));
    QCOMPARE(commentaire.text(), QStringLiteral("deux"));
    commentaire.type(QStringLiteral("plus tard"));
    source.moveNext();
    QCOMPARE(commentaire.text(), QStringLiteral("dix"));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("plus tard"));
    FakeControl nowhere(&source);
    QVERIFY_THROWS_EXCEPTION(DataError, source.bind(&nowhere, QStringLiteral("Nulle_part")));
}

void TestDataSourceWalks::walkInOneCall_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("from");

    QTest::newRow("order field, from the first") << QStringLiteral("nom_pers") << 0;
    QTest::newRow("order field, from the middle") << QStringLiteral("Nom_pers") << 333;
    QTest::newRow("order field, from the last") << QStringLiteral("Nom_pers") << 599;
    QTest::newRow("another field, over block ends") << QStringLiteral("TPH") << 100;
}

void TestDataSourceWalks::walkInOneCall()
{
    QFETCH(QString, field);
    QFETCH(int, from);
    fillDirectory(*m_db);
    Directory byCall(*m_db);
    Directory byMoves(*m_db);
    QVERIFY(byCall.problem.ok());
    QVERIFY(byMoves.problem.ok());
    for (int i = 0; i < from; ++i) {
        byCall.source.moveNext();
        byMoves.source.moveNext();
    }
    QVariantList values;
    QVERIFY(byCall.source.appendValuesOnward(field, values));
    const QVariantList expected = byMoves.walk(field);
    QCOMPARE(expected.size(), 600 - from);
    QCOMPARE(values, expected);
    QVERIFY(byCall.source.eof());
    for (const FakeControl &box : byCall.boxes)
        QCOMPARE(box.text(), QString());
    // From past the last record, the set goes on as after moves.
    for (Directory *directory : {&byCall, &byMoves}) {
        QVERIFY_THROWS_EXCEPTION(DataError, directory->source.moveNext());
        directory->source.movePrevious();
    }
    QVERIFY(!byCall.boxes[1].text().isEmpty());
    QCOMPARE(byCall.boxes[1].text(), byMoves.boxes[1].text());
}

void TestDataSourceWalks::walkInOneCallLeavesPendingChangesToMoves()
{
    fillDirectory(*m_db);
    Directory directory(*m_db);
    directory.boxes[1].type(QStringLiteral("06 00 00 00 00"));
    QVariantList values;
    QVERIFY(!directory.source.appendValuesOnward(QStringLiteral("Nom_pers"), values));
    QVERIFY(values.isEmpty());
    QVERIFY(directory.source.hasPendingChanges());
    QCOMPARE(directory.boxes[1].text(), QStringLiteral("06 00 00 00 00"));
    // Under a hold, after the move that stored the change, the rest goes in one call.
    auto hold = directory.source.holdDisplay();
    directory.source.moveNext();
    QVERIFY(directory.source.appendValuesOnward(QStringLiteral("Nom_pers"), values));
    QCOMPARE(values.size(), 599);
    QCOMPARE(m_db->scalar(
                     QStringLiteral("SELECT count(*) FROM personne WHERE Tph = '06 00 00 00 00'"))
                 .toInt(),
             1);
}

void TestDataSourceWalks::walkInOneCallStopsOnUnreadableRecord()
{
    fillDirectory(*m_db);
    Directory directory(*m_db);
    QVariantList values;
    {
        // The first block of records is read; the next one cannot be while the lock lasts.
        auto hold = directory.source.holdDisplay();
        test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0 + 2);
        QVERIFY(locker.isLocked());
        try {
            directory.source.appendValuesOnward(QStringLiteral("Tph"), values);
            QFAIL("the walk should have stopped on the record it could not read");
        } catch (const DataError &error) {
            QCOMPARE(error.kind(), DataError::Kind::Engine);
        }
        QVERIFY(locker.release());
    }
    QCOMPARE(values.size(), 256);
    // The unreadable record is current: once the lock is gone, the walk takes it up again.
    Directory byMoves(*m_db);
    for (int i = 0; i < 256; ++i)
        byMoves.source.moveNext();
    QVERIFY(directory.source.appendValuesOnward(QStringLiteral("Tph"), values));
    QCOMPARE(values.mid(256), byMoves.walk(QStringLiteral("Tph")));
}

void TestDataSourceWalks::recordsReadAtFirstUse_data()
{
    QTest::addColumn<bool>("readInBackground");
    QTest::newRow("by the first operation") << false;
    QTest::newRow("in the background before it") << true;
}

void TestDataSourceWalks::recordsReadAtFirstUse()
{
    QFETCH(bool, readInBackground);
    DataSource source({QStringLiteral("Data2"),
                       QStringLiteral("Morvane"),
                       QStringLiteral("select * from mémo order by semaine")});
    FakeControl semaine(&source);
    FakeControl commentaire(&source);
    semaine.showText(QStringLiteral("Text1"));
    commentaire.showText(QStringLiteral("Text1"));
    source.bind(&semaine, QStringLiteral("Semaine"));
    source.bind(&commentaire, QStringLiteral("Commentaire"));
    QVERIFY(source.open(QDir(m_db->dir()), DataSource::Showing::AtFirstUse).ok());
    // The boxes keep their texts at creation, which are no edits of the first memo.
    QCOMPARE(commentaire.text(), QStringLiteral("Text1"));
    QVERIFY(!source.hasPendingChanges());
    if (readInBackground) {
        source.readInBackground();
        QCOMPARE(commentaire.text(), QStringLiteral("Text1"));
    }
    source.moveNext();
    QCOMPARE(semaine.text(), QStringLiteral("10"));
    source.close();
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             (QList<QVariantList>{{2, QStringLiteral("deux")},
                                  {10, QStringLiteral("dix")},
                                  {44, QStringLiteral("Toussaint")}}));
}

QTEST_GUILESS_MAIN(TestDataSourceWalks)
#include "tst_datasourcewalks.moc"
