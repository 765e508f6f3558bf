#include "data/dataerror.h"
#include "data/datasource.h"
#include "tests/support/fakecontrol.h"
#include "tests/support/locker.h"
#include "tests/support/testdatabase.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace morvane;
using data::DataError;
using data::DataSource;
using test::FakeControl;

// The weekly memo book's data source with its two bound boxes, on a small book of memos.
struct WeeklyBook
{
    explicit WeeklyBook(const test::TestDatabase &database)
        : source({QStringLiteral("Data2"),
                  QStringLiteral("Morvane"),
                  QStringLiteral("select * from mémo order by semaine")})
    {
        source.bind(&semaine, QStringLiteral("Semaine"));
        source.bind(&commentaire, QStringLiteral("Commentaire"));
        problem = source.open(QDir(database.dir()));
    }

    DataSource source;
    FakeControl semaine{&source};
    FakeControl commentaire{&source};
    data::OpenProblem problem;
};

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

class TestDataSource : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void pendingChangesStoredBy_data();
    void pendingChangesStoredBy();
    void storesOnlyChangedFields();
    void begunRecordStoredOnlyWhenChanged();
    void emptiedTextStoredAsNull();
    void numberFieldRefusesLetters();
    void boxesFollowTheCurrentRecord();
    void idleStoreKeepsPlaceAndLooks();
    void idleStoreOfBegunRecord();
    void idleStoreLeavesRefusedTextPending();
    void steadyTypingStoredWhileItGoesOn();
    void inPlaceStoresLeaveWhatTheMoveAloneWould_data();
    void inPlaceStoresLeaveWhatTheMoveAloneWould();
    void viewingWritesNothing_data();
    void viewingWritesNothing();
    void typingWithoutRecordBeginsOne();
    void displayHoldShowsOnceAtTheEnd();
    void sourcesShareTheFilesConnection();
    void boxesBoundAfterOpening();
    void walkInOneCall_data();
    void walkInOneCall();
    void walkInOneCallLeavesPendingChangesToMoves();
    void walkInOneCallStopsOnUnreadableRecord();
    void recordsReadAtFirstUse_data();
    void recordsReadAtFirstUse();
    void waitsForAnotherProgramsLock();
    void lockHeldTooLongKeepsChangesPending();
    void refusedIdleStoreLeavesWarning();
    void failedStoreTriedAgainUntilItSucceeds_data();
    void failedStoreTriedAgainUntilItSucceeds();
    void failedCloseLeavesTheUserToDecide();
    void fileMadeImmutableIsReadOnly();
    void changeToRecordDeletedMeanwhileKept_data();
    void changeToRecordDeletedMeanwhileKept();
    void binaryFieldNotEditable();
    void weekNumberOfSpacesIsNull();
    void pendingTextsNameTheirRecord();

private:
    std::unique_ptr<test::TestDatabase> m_db;
};

static void fillBook(const test::TestDatabase &database)
{
    for (const auto &[week, text] : {std::pair{10, "dix"}, {2, "deux"}, {44, "Toussaint"}})
        database.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
                      {week, QString::fromUtf8(text)});
}

void TestDataSource::init()
{
    m_db = std::make_unique<test::TestDatabase>();
    fillBook(*m_db);
}

void TestDataSource::pendingChangesStoredBy_data()
{
    QTest::addColumn<QString>("operation");
    for (const char *op :
         {"moveFirst", "moveLast", "moveNext", "movePrevious", "findFirst", "addNew", "close"})
        QTest::newRow(op) << QString::fromLatin1(op);
}

void TestDataSource::pendingChangesStoredBy()
{
    QFETCH(QString, operation);
    WeeklyBook book(*m_db);
    QVERIFY(book.problem.ok());
    QCOMPARE(book.commentaire.text(), QStringLiteral("deux"));
    book.commentaire.type(QStringLiteral("Impôts\nà déclarer"));

    if (operation == QLatin1String("moveFirst"))
        book.source.moveFirst();
    else if (operation == QLatin1String("moveLast"))
        book.source.moveLast();
    else if (operation == QLatin1String("moveNext"))
        book.source.moveNext();
    else if (operation == QLatin1String("movePrevious"))
        book.source.movePrevious();
    else if (operation == QLatin1String("findFirst"))
        book.source.findFirst(QStringLiteral("semaine"), 44);
    else if (operation == QLatin1String("addNew"))
        book.source.addNew();
    else
        book.source.close();

    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("Impôts\nà déclarer"));
}

void TestDataSource::storesOnlyChangedFields()
{
    WeeklyBook book(*m_db);
    // Another program changes the memo text after the book showed it.
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'ailleurs' WHERE Semaine = 2"));
    book.semaine.type(QStringLiteral("3"));
    book.source.moveNext();
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo WHERE Numéro = 2")),
             (QList<QVariantList>{{3, QStringLiteral("ailleurs")}}));
}

void TestDataSource::begunRecordStoredOnlyWhenChanged()
{
    WeeklyBook book(*m_db);
    book.source.addNew();
    QCOMPARE(book.semaine.text(), QString());
    QCOMPARE(book.commentaire.text(), QString());
    book.source.moveFirst();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 3);

    book.source.addNew();
    book.semaine.type(QStringLiteral("12"));
    book.source.moveFirst();
    QCOMPARE(m_db->rows(QStringLiteral(
                 "SELECT Semaine, Commentaire IS NULL FROM mémo WHERE Semaine = 12")),
             (QList<QVariantList>{{12, 1}}));
}

void TestDataSource::emptiedTextStoredAsNull()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QString());
    book.source.moveNext();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire IS NULL FROM mémo WHERE Semaine = 2"))
                 .toInt(),
             1);
}

void TestDataSource::numberFieldRefusesLetters()
{
    WeeklyBook book(*m_db);
    QSignalSpy refused(&book.source, &DataSource::valueRejected);
    book.semaine.type(QStringLiteral("douze"));
    book.commentaire.type(QStringLiteral("gardé"));
    book.source.moveNext();
    QCOMPARE(refused.count(), 1);
    QVERIFY(refused.first().first().toString().contains(QStringLiteral("douze")));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo WHERE Numéro = 2")),
             (QList<QVariantList>{{2, QStringLiteral("gardé")}}));
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
}

void TestDataSource::boxesFollowTheCurrentRecord()
{
    WeeklyBook book(*m_db);
    QCOMPARE(book.semaine.text(), QStringLiteral("2"));
    book.source.moveLast();
    QCOMPARE(book.semaine.text(), QStringLiteral("44"));
    QCOMPARE(book.commentaire.text(), QStringLiteral("Toussaint"));
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QString());
    QCOMPARE(book.commentaire.text(), QString());
    QVERIFY(book.source.eof());
    QVERIFY_THROWS_EXCEPTION(DataError, book.source.moveNext());
    book.source.moveLast();
    QCOMPARE(book.commentaire.text(), QStringLiteral("Toussaint"));
    // Closed, the source can store nothing more: its boxes show nothing.
    book.source.discardAndClose();
    QCOMPARE(book.commentaire.text(), QString());
    QVERIFY_THROWS_EXCEPTION(DataError, book.source.moveFirst());
}

void TestDataSource::idleStoreKeepsPlaceAndLooks()
{
    WeeklyBook book(*m_db);
    book.source.moveNext();
    book.commentaire.type(QStringLiteral("tapé"));
    QTRY_COMPARE_WITH_TIMEOUT(m_db->scalar(QStringLiteral(
                                               "SELECT Commentaire FROM mémo WHERE Semaine = 10"))
                                  .toString(),
                              QStringLiteral("tapé"),
                              3000);
    QCOMPARE(book.commentaire.text(), QStringLiteral("tapé"));
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    QVERIFY(!book.source.hasPendingChanges());
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("44"));
}

void TestDataSource::idleStoreOfBegunRecord()
{
    WeeklyBook book(*m_db);
    book.source.addNew();
    book.semaine.type(QStringLiteral("5"));
    book.commentaire.type(QStringLiteral("nouveau"));
    QTRY_COMPARE_WITH_TIMEOUT(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(),
                              4,
                              3000);
    // Stored in its place between 2 and 10: the next move goes on from it.
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    book.source.close();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 4);
}

void TestDataSource::idleStoreLeavesRefusedTextPending()
{
    WeeklyBook book(*m_db);
    QSignalSpy refused(&book.source, &DataSource::valueRejected);
    book.semaine.type(QStringLiteral("x"));
    book.commentaire.type(QStringLiteral("stocké"));
    QTRY_COMPARE_WITH_TIMEOUT(m_db->scalar(QStringLiteral(
                                               "SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                                  .toString(),
                              QStringLiteral("stocké"),
                              3000);
    QCOMPARE(refused.count(), 0);
    QVERIFY(book.source.hasPendingChanges());
    book.source.moveNext();
    QCOMPARE(refused.count(), 1);
}

// A key every 100 ms for three seconds, never a pause: the file takes the text as it grows,
// not once the typing stops.
void TestDataSource::steadyTypingStoredWhileItGoesOn()
{
    WeeklyBook book(*m_db);
    const QString week2 = QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2");
    QString typed = book.commentaire.text();
    QStringList storedWhileTyping;
    for (int key = 0; key < 30; ++key) {
        typed += QLatin1Char('a' + key % 26);
        book.commentaire.type(typed);
        QTest::qWait(100);
        const QString stored = m_db->scalar(week2).toString();
        QVERIFY2(typed.startsWith(stored), qPrintable(stored));
        if (stored != QLatin1String("deux") && !storedWhileTyping.contains(stored))
            storedWhileTyping << stored;
    }
    QVERIFY2(storedWhileTyping.size() >= 2, qPrintable(storedWhileTyping.join(QLatin1Char('|'))));
}

// Each script runs twice on the same book: with its in-place stores (the one-second store),
// and without them. The file and the boxes must end the same, whether the script ends with a
// move, a close or nothing (a crash). Steps: "addnew", "type:B:TEXT" into box B (0 semaine,
// 1 commentaire), "store" in place, "next", "first", "last", "find:W", "close", and "gone",
// another program deleting the memos of week 12.
void TestDataSource::inPlaceStoresLeaveWhatTheMoveAloneWould_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QList<int>>("memosAfterStores"); // in the run with them, after each

    using L = QStringList;
    QTest::newRow("begun, typed, stored, erased, then a move")
        << L{"addnew", "type:1:x", "store", "type:1:", "next"} << QList<int>{4};
    QTest::newRow("begun, typed, stored, erased, stored again, then a crash")
        << L{"addnew", "type:1:x", "store", "type:1:", "store"} << QList<int>{4, 3};
    QTest::newRow("week written by a handler, text typed and erased: a Null memo")
        << L{"addnew", "type:0:12", "type:1:x", "store", "type:1:", "next"} << QList<int>{4};
    QTest::newRow("week and text both erased, then a move")
        << L{"addnew", "type:0:12", "type:1:x", "store", "type:0:", "type:1:", "first"}
        << QList<int>{4};
    QTest::newRow("typed where no record is current, erased, then a close")
        << L{"last", "next", "type:1:x", "store", "type:1:", "close"} << QList<int>{4};
    QTest::newRow("a field stored in place and emptied is stored empty")
        << L{"addnew", "type:1:x", "type:0:5", "store", "type:0:", "next"} << QList<int>{4};
    QTest::newRow("changed again after the store, then a search")
        << L{"addnew", "type:0:12", "type:1:x", "store", "type:1:xy", "find:44"} << QList<int>{4};
    QTest::newRow("removed by another program after the store: stored whole again")
        << L{"addnew", "type:0:12", "type:1:x", "store", "gone", "type:1:xy", "next"}
        << QList<int>{4};
    QTest::newRow("stored in place, closed without a change since")
        << L{"addnew", "type:0:7", "store", "close"} << QList<int>{4};
}

void TestDataSource::inPlaceStoresLeaveWhatTheMoveAloneWould()
{
    QFETCH(QStringList, script);
    QFETCH(QList<int>, memosAfterStores);

    const auto run =
        [&script](const test::TestDatabase &database, bool inPlace, QList<int> &counts) {
            const auto memoCount = [&database] {
                return database.scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt();
            };
            WeeklyBook book(database);
            FakeControl *boxes[] = {&book.semaine, &book.commentaire};
            for (const QString &step : script) {
                const QString verb = step.section(QLatin1Char(':'), 0, 0);
                if (verb == QLatin1String("addnew")) {
                    book.source.addNew();
                } else if (verb == QLatin1String("type")) {
                    boxes[step.section(QLatin1Char(':'), 1, 1).toInt()]->type(
                        step.section(QLatin1Char(':'), 2));
                } else if (verb == QLatin1String("store")) {
                    if (inPlace) {
                        book.source.storeInPlace();
                        counts << memoCount();
                    }
                } else if (verb == QLatin1String("next")) {
                    book.source.moveNext();
                } else if (verb == QLatin1String("first")) {
                    book.source.moveFirst();
                } else if (verb == QLatin1String("last")) {
                    book.source.moveLast();
                } else if (verb == QLatin1String("find")) {
                    book.source.findFirst(QStringLiteral("semaine"),
                                          step.section(QLatin1Char(':'), 1).toInt());
                } else if (verb == QLatin1String("close")) {
                    book.source.close();
                } else if (verb == QLatin1String("gone")) {
                    database.exec(QStringLiteral("DELETE FROM mémo WHERE Semaine = 12"));
                } else {
                    qFatal("unknown step %s", qPrintable(step));
                }
            }
            const QStringList shown{book.semaine.text(), book.commentaire.text()};
            // The book goes without a close unless the script closed it, as in a crash.
            return std::pair{database.rows(QStringLiteral(
                                 "SELECT Semaine, Commentaire FROM mémo ORDER BY 1, 2")),
                             shown};
        };

    QList<int> counts;
    const auto withStores = run(*m_db, true, counts);
    test::TestDatabase other;
    fillBook(other);
    QList<int> none;
    const auto moveAlone = run(other, false, none);
    QCOMPARE(counts, memosAfterStores);
    QCOMPARE(withStores.first, moveAlone.first);
    QCOMPARE(withStores.second, moveAlone.second);
}

void TestDataSource::viewingWritesNothing_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("cutsLongText"); // a one-line box, else one of several lines
    QTest::addColumn<QString>("appended");  // typed by the user at the end; none: only viewed
    QTest::addColumn<QString>("expected");

    const QString crlf = QStringLiteral("a\r\nb");
    const QString paragraphs = QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b");
    const QString lines = QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b\rc");
    const QString longText = QString(40012, QLatin1Char('w'));
    QTest::newRow("CR LF, viewed") << crlf << false << QString() << crlf;
    QTest::newRow("paragraph separator, viewed") << paragraphs << false << QString() << paragraphs;
    QTest::newRow("line separator and lone CR, viewed") << lines << false << QString() << lines;
    QTest::newRow("40,012 characters in a one-line box, viewed")
        << longText << true << QString() << longText;
    QTest::newRow("CR LF, changed by the user: stored as the box holds it")
        << crlf << false << QStringLiteral("!") << QStringLiteral("a\nb!");
}

// The box holds what it is shown otherwise than the file: viewing the memo, leaving it,
// coming back and closing rewrite nothing.
void TestDataSource::viewingWritesNothing()
{
    QFETCH(QString, stored);
    QFETCH(bool, cutsLongText);
    QFETCH(QString, appended);
    QFETCH(QString, expected);

    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = ? WHERE Semaine = 2"), {stored});
    const FakeControl::Holding holds
        = cutsLongText ? FakeControl::Holding([](const QString &t) { return t.left(32767); })
                       : FakeControl::Holding([](QString t) {
                             t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
                             for (const QChar c : {QChar(0x2029), QChar(0x2028), QChar(u'\r')})
                                 t.replace(c, QLatin1Char('\n'));
                             return t;
                         });
    DataSource source({QStringLiteral("Data2"),
                       QStringLiteral("Morvane"),
                       QStringLiteral("select * from mémo order by semaine")});
    FakeControl semaine(&source);
    FakeControl commentaire(&source, holds);
    source.bind(&semaine, QStringLiteral("Semaine"));
    source.bind(&commentaire, QStringLiteral("Commentaire"));
    QVERIFY(source.open(QDir(m_db->dir())).ok());
    QVERIFY(commentaire.text() != stored);
    QVERIFY(!source.hasPendingChanges());
    source.storeInPlace();
    source.moveNext();
    source.movePrevious();
    if (!appended.isEmpty())
        commentaire.type(commentaire.text() + appended);
    source.close();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             expected);
}

void TestDataSource::typingWithoutRecordBeginsOne()
{
    test::TestDatabase empty;
    WeeklyBook book(empty);
    QSignalSpy begun(&book.source, &DataSource::begunByTyping);
    QVERIFY(book.source.eof());
    book.commentaire.type(QStringLiteral("rien ne se perd"));
    book.commentaire.type(QStringLiteral("rien ne se perd ici"));
    // The weekly memo book answers this with the week shown; here nobody does.
    QCOMPARE(begun.count(), 1);
    book.source.close();
    QCOMPARE(empty.rows(QStringLiteral("SELECT Semaine IS NULL, Commentaire FROM mémo")),
             (QList<QVariantList>{{1, QStringLiteral("rien ne se perd ici")}}));
}

void TestDataSource::displayHoldShowsOnceAtTheEnd()
{
    WeeklyBook book(*m_db);
    QStringList weeks;
    {
        auto hold = book.source.holdDisplay();
        while (!book.source.eof()) {
            weeks << book.source.value(QStringLiteral("semaine")).toString();
            book.source.moveNext();
        }
        QCOMPARE(book.semaine.text(), QStringLiteral("2"));
        book.source.moveFirst();
        book.source.moveNext();
    }
    QCOMPARE(weeks, (QStringList{"2", "10", "44"}));
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    QVERIFY(!book.source.hasPendingChanges());
}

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

void TestDataSource::sourcesShareTheFilesConnection()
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

void TestDataSource::boxesBoundAfterOpening()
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

void TestDataSource::walkInOneCall_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("from");

    QTest::newRow("order field, from the first") << QStringLiteral("nom_pers") << 0;
    QTest::newRow("order field, from the middle") << QStringLiteral("Nom_pers") << 333;
    QTest::newRow("order field, from the last") << QStringLiteral("Nom_pers") << 599;
    QTest::newRow("another field, over block ends") << QStringLiteral("TPH") << 100;
}

void TestDataSource::walkInOneCall()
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

void TestDataSource::walkInOneCallLeavesPendingChangesToMoves()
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

void TestDataSource::walkInOneCallStopsOnUnreadableRecord()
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

void TestDataSource::recordsReadAtFirstUse_data()
{
    QTest::addColumn<bool>("readInBackground");
    QTest::newRow("by the first operation") << false;
    QTest::newRow("in the background before it") << true;
}

void TestDataSource::recordsReadAtFirstUse()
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

void TestDataSource::waitsForAnotherProgramsLock()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("après le verrou"));
    test::Locker locker(m_db->path(), 1.0);
    QVERIFY(locker.isLocked());
    book.source.moveNext();
    QVERIFY(locker.release());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("après le verrou"));
}

void TestDataSource::lockHeldTooLongKeepsChangesPending()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("en attente"));
    test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0 + 2);
    QVERIFY(locker.isLocked());
    try {
        book.source.close();
        QFAIL("the store should have failed while the file was locked");
    } catch (const DataError &error) {
        QCOMPARE(error.kind(), DataError::Kind::Engine);
    }
    QVERIFY(book.source.isOpen());
    QVERIFY(book.source.hasPendingChanges());
    QVERIFY(locker.release());
    book.source.close();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("en attente"));
}

namespace {

struct LogLine
{
    QtMsgType type;
    QString category;
    QString message;
};
QList<LogLine> logLines;

// Keeps the program's own lines; Qt's are not what the tests look for.
void keepLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString category = QString::fromUtf8(context.category);
    if (category.startsWith(QLatin1String("morvane.")))
        logLines.append({type, category, message});
}

} // namespace

void TestDataSource::refusedIdleStoreLeavesWarning()
{
    WeeklyBook book(*m_db);
    test::Locker locker(m_db->path());
    QVERIFY(locker.isLocked());
    logLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepLogLine);
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    book.commentaire.type(QStringLiteral("en attente"));
    // The store in place meets the lock and gives up without a word to the user.
    QTRY_VERIFY_WITH_TIMEOUT(!logLines.isEmpty(),
                             DataSource::inPlaceStoreMs + data::busyTimeoutMs + 5000);
    QCOMPARE(logLines.size(), 1);
    QCOMPARE(logLines.first().type, QtWarningMsg);
    QCOMPARE(logLines.first().category, QStringLiteral("morvane.data"));
    QVERIFY2(logLines.first().message.contains(QStringLiteral("verrouillé")),
             qPrintable(logLines.first().message));
    QVERIFY(book.source.hasPendingChanges());
}

void TestDataSource::failedStoreTriedAgainUntilItSucceeds_data()
{
    QTest::addColumn<bool>("afterMove");
    QTest::newRow("after a pause in typing") << false;
    QTest::newRow("after a move that failed") << true;
}

// Another program holds the lock past several tries: the change stays pending and is stored
// once the lock is gone, without a move; the user hears of it once, and once more when it is
// stored.
void TestDataSource::failedStoreTriedAgainUntilItSucceeds()
{
    QFETCH(bool, afterMove);
    WeeklyBook book(*m_db);
    book.source.setStoreRetry({100, 400, 800, 50});
    QSignalSpy failing(&book.source, &DataSource::storesFailing);
    QSignalSpy recovered(&book.source, &DataSource::storesRecovered);
    test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0 + 3);
    QVERIFY(locker.isLocked());
    book.commentaire.type(QStringLiteral("tapé pendant le verrou"));
    if (afterMove)
        QVERIFY_THROWS_EXCEPTION(DataError, book.source.moveNext());
    QTRY_COMPARE_WITH_TIMEOUT(failing.count(), 1, 15000);
    QCOMPARE(failing.first().at(0).value<data::FileFailure>(), data::FileFailure::Locked);
    QVERIFY2(failing.first().at(1).toString().contains(QStringLiteral("verrouillé")),
             qPrintable(failing.first().at(1).toString()));
    QVERIFY(book.source.isStoreFailing());
    QTRY_COMPARE_WITH_TIMEOUT(recovered.count(), 1, 15000);
    QCOMPARE(failing.count(), 1);
    QVERIFY(locker.release());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("tapé pendant le verrou"));
    QVERIFY(!book.source.hasPendingChanges());
    QVERIFY(!book.source.isStoreFailing());
}

// A close that cannot store leaves the window to ask the user: while it asks, no notice of
// failing stores pops up and no try of the source's own comes.
void TestDataSource::failedCloseLeavesTheUserToDecide()
{
    WeeklyBook book(*m_db);
    book.source.setStoreRetry({50, 50, 300, 50});
    QSignalSpy failing(&book.source, &DataSource::storesFailing);
    QSignalSpy recovered(&book.source, &DataSource::storesRecovered);
    const QString week2 = QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2");
    const QVariant before = m_db->scalar(week2);
    test::Locker locker(m_db->path());
    QVERIFY(locker.isLocked());
    book.commentaire.type(QStringLiteral("tapé avant de fermer"));
    QVERIFY_THROWS_EXCEPTION(DataError, book.source.close());
    QTest::qWait(1000);
    QCOMPARE(failing.count(), 0);
    QVERIFY(locker.release());
    QTest::qWait(500);
    QCOMPARE(recovered.count(), 0);
    QVERIFY(book.source.hasPendingChanges());
    QCOMPARE(m_db->scalar(week2), before);
}

namespace {

// Sets or clears the immutable attribute, as chattr does; false where the file system or the
// user's rights do not allow it.
bool setImmutable(const QString &path, bool immutable)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

// A file made immutable while it is open refuses the write with EPERM, which SQLite reports
// as an input/output error: the user must hear that the file cannot be modified, not that the
// disk fails.
void TestDataSource::fileMadeImmutableIsReadOnly()
{
    WeeklyBook book(*m_db);
    book.source.moveFirst();
    book.commentaire.type(QStringLiteral("tapé sur un fichier figé"));
    if (!setImmutable(m_db->path(), true))
        QSKIP("the immutable attribute needs root and a file system that has it");
    const auto thaw = qScopeGuard([this] { setImmutable(m_db->path(), false); });
    try {
        book.source.moveNext();
        QFAIL("the store should have failed on an immutable file");
    } catch (const DataError &error) {
        QCOMPARE(error.failure(), data::FileFailure::ReadOnly);
        QVERIFY2(error.message().contains(QStringLiteral("lecture seule")),
                 qPrintable(error.message()));
    }
    QVERIFY(book.source.hasPendingChanges());
    QVERIFY(setImmutable(m_db->path(), false));
    book.source.moveNext();
    QVERIFY(!book.source.hasPendingChanges());
}

void TestDataSource::changeToRecordDeletedMeanwhileKept_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("stored by a move") << false;
    QTest::newRow("stored in place") << true;
}

// Another program deletes the memo being edited: the change is not dropped with it.
void TestDataSource::changeToRecordDeletedMeanwhileKept()
{
    QFETCH(bool, inPlace);
    WeeklyBook book(*m_db);
    QSignalSpy storedAgain(&book.source, &DataSource::recordStoredAgain);
    QCOMPARE(book.commentaire.text(), QStringLiteral("deux"));
    m_db->exec(QStringLiteral("DELETE FROM mémo WHERE Semaine = 2"));
    book.commentaire.type(QStringLiteral("deux, revu"));
    if (inPlace)
        book.source.storeInPlace();
    else
        book.source.moveNext();
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             (QList<QVariantList>{{2, QStringLiteral("deux, revu")},
                                  {10, QStringLiteral("dix")},
                                  {44, QStringLiteral("Toussaint")}}));
    QCOMPARE(storedAgain.count(), 1);
    QVERIFY2(storedAgain.first().first().toString().contains(QStringLiteral("supprimé")),
             qPrintable(storedAgain.first().first().toString()));
    // Stored once: a later change goes to the new record, not to a third one.
    if (inPlace) {
        book.commentaire.type(QStringLiteral("deux, revu encore"));
        book.source.moveNext();
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 3);
        QCOMPARE(storedAgain.count(), 1);
    }
}

// A value another tool stored as bytes: its box cannot show it, so it cannot be changed there
// either; text put into the box by a handler does not replace it.
void TestDataSource::binaryFieldNotEditable()
{
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = ? WHERE Semaine = 2"),
               {QByteArray("\x89PNG\r\n\x1a\n", 8)});
    WeeklyBook book(*m_db);
    QVERIFY(!book.commentaire.isEditable());
    QVERIFY2(book.commentaire.whyNotEditable().contains(QStringLiteral("binaires")),
             qPrintable(book.commentaire.whyNotEditable()));
    QVERIFY(book.semaine.isEditable());
    book.commentaire.type(QStringLiteral("par-dessus"));
    book.source.moveNext();
    QVERIFY(book.commentaire.isEditable());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")),
             QVariant(QByteArray("\x89PNG\r\n\x1a\n", 8)));
}

void TestDataSource::weekNumberOfSpacesIsNull()
{
    WeeklyBook book(*m_db);
    QSignalSpy rejected(&book.source, &DataSource::valueRejected);
    book.semaine.type(QStringLiteral("   "));
    book.source.moveNext();
    book.source.moveFirst();
    QCOMPARE(rejected.count(), 0);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo WHERE Semaine IS NULL")).toInt(),
             1);
}

void TestDataSource::pendingTextsNameTheirRecord()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("à garder"));
    const QVector<DataSource::PendingText> texts = book.source.pendingTexts();
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts.first().table, QStringLiteral("mémo"));
    QCOMPARE(texts.first().field, QStringLiteral("Commentaire"));
    QVERIFY2(texts.first().record.contains(QStringLiteral("Semaine : 2")),
             qPrintable(texts.first().record));
    QCOMPARE(texts.first().text, QStringLiteral("à garder"));
}

QTEST_GUILESS_MAIN(TestDataSource)
#include "tst_datasourcestores.moc"
