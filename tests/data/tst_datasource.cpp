/*
 * Drives a data source with two bound boxes over a small memo file and checks with SQL of its own
 * what has reached that file. Qt Test calls init() before each test function and each data row, so
 * a test starts from the three memos of weeks 2, 10 and 44. A test then builds a WeeklyBook, which
 * stands on week 2 once open, types into the fake boxes, and moves, closes or waits. Typed text
 * stays pending in the source until one of these stores it. Tests of the timed store must let the
 * event loop run, and the lock tests hold the file through a Locker.
 */
#include "data/dataerror.h"
#include "data/datasource.h"
#include "tests/support/fakecontrol.h"
#include "tests/support/locker.h"
#include "tests/support/testdatabase.h"

#include <QSignalSpy>
#include <QtTest>

using namespace morvane;
using data::DataError;
using data::DataSource;
using test::FakeControl;

// The weekly memo book's data source with its two bound boxes, on a small book of memos.
struct WeeklyBook
{
    // The result of the open is kept in problem for the test to look at; nothing here stops on a
    // failure.
    explicit WeeklyBook(const test::TestDatabase &database)
        : source({QStringLiteral("Data2"), QStringLiteral("Morvane"),
                  QStringLiteral("select * from mémo order by semaine")})
    {
        // Both boxes are bound before the open, so the first memo in week order is already in them
        // when the constructor returns.
        source.bind(&semaine, QStringLiteral("Semaine"));
        source.bind(&commentaire, QStringLiteral("Commentaire"));
        problem = source.open(QDir(database.dir()));
    }

    // Declared before the boxes because they are built with its address, and because members are
    // destroyed in reverse order, so the boxes go first.
    DataSource source;
    FakeControl semaine{&source};
    FakeControl commentaire{&source};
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
    void typingWithoutRecordBeginsOne();
    void displayHoldShowsOnceAtTheEnd();
    void recordsReadAtFirstUse();
    void waitsForAnotherProgramsLock();
    void lockHeldTooLongKeepsChangesPending();

private:
    // Replaced by init(), so nothing one test stores can be seen by the next.
    std::unique_ptr<test::TestDatabase> m_db;
};

// The memos go in out of week order on purpose: week 2 is the second one inserted and has Numéro
// 2, yet it comes first in the book's query. Tests that change the week find the memo again by
// that number.
void TestDataSource::init()
{
    m_db = std::make_unique<test::TestDatabase>();
    for (const auto &[week, text] : {std::pair{10, "dix"}, {2, "deux"}, {44, "Toussaint"}})
        m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
                   {week, QString::fromUtf8(text)});
}

// Each row names one call that leaves the current memo, or may leave it, and has to store the
// typed text first.
void TestDataSource::pendingChangesStoredBy_data()
{
    QTest::addColumn<QString>("operation");
    for (const char *op : {"moveFirst", "moveLast", "moveNext", "movePrevious", "findFirst",
                           "addNew", "close"})
        QTest::newRow(op) << QString::fromLatin1(op);
}

// The book stands on the first memo, so moveFirst has nowhere to go and movePrevious steps off the
// start; both must store all the same. The typed text has a line break and accents, which must
// come back from the file unchanged.
void TestDataSource::pendingChangesStoredBy()
{
    QFETCH(QString, operation);
    WeeklyBook book(*m_db);
    QVERIFY(book.problem.ok());
    QCOMPARE(book.commentaire.text(), QStringLiteral("deux"));
    book.commentaire.type(QStringLiteral("Impôts\nà déclarer"));

    // The last branch takes whatever name is left, so a new data row needs its own branch here or
    // it would run as a close.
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

    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")).toString(),
             QStringLiteral("Impôts\nà déclarer"));
}

// The text box still holds "deux" while the file already says "ailleurs". A store of the whole
// record would put "deux" back; writing the week alone gives 3 with "ailleurs".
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

// A record begun and left untouched adds nothing, so the count stays at 3. One typed field is
// enough to have it stored, and the field left alone goes in as Null.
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
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire IS NULL FROM mémo WHERE Semaine = 12")),
             (QList<QVariantList>{{12, 1}}));
}

// An emptied box is stored as Null and not as an empty string, which IS NULL would tell apart with
// 0.
void TestDataSource::emptiedTextStoredAsNull()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QString());
    book.source.moveNext();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire IS NULL FROM mémo WHERE Semaine = 2")).toInt(), 1);
}

// One refused text stops neither the move nor the other field: "douze" is reported once and week 2
// stays in the file, while the text typed beside it is stored.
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
    // The move went through, so the box shows the next week and no longer the refused text.
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
}

// Follows the boxes past the last memo and back. The move that reaches the end empties them
// without an error; a further one from there throws, and moveLast still finds its way back.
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

// The text is stored without a move. QTRY runs the event loop between its looks at the file, which
// a store set off by a timer needs; a plain comparison would fail at once.
void TestDataSource::idleStoreKeepsPlaceAndLooks()
{
    WeeklyBook book(*m_db);
    book.source.moveNext();
    book.commentaire.type(QStringLiteral("tapé"));
    QTRY_COMPARE_WITH_TIMEOUT(
        m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 10")).toString(),
        QStringLiteral("tapé"), 3000);
    // The store must not disturb the user: the boxes keep their texts and the source stays on week
    // 10, so the next move reaches 44.
    QCOMPARE(book.commentaire.text(), QStringLiteral("tapé"));
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    QVERIFY(!book.source.hasPendingChanges());
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("44"));
}

// Both fields are typed before the event loop runs again, so the timed store finds them together
// and adds one memo to the three.
void TestDataSource::idleStoreOfBegunRecord()
{
    WeeklyBook book(*m_db);
    book.source.addNew();
    book.semaine.type(QStringLiteral("5"));
    book.commentaire.type(QStringLiteral("nouveau"));
    QTRY_COMPARE_WITH_TIMEOUT(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 4,
                              3000);
    // Stored in its place between 2 and 10: the next move goes on from it.
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    book.source.close();
    // Still 4: the close must not insert a second time the record already stored in place.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 4);
}

// Text refused by its field may be half typed, so the store in place passes over it without a
// signal and leaves it pending, while the other field is stored. The move that follows is what
// reports it.
void TestDataSource::idleStoreLeavesRefusedTextPending()
{
    WeeklyBook book(*m_db);
    QSignalSpy refused(&book.source, &DataSource::valueRejected);
    book.semaine.type(QStringLiteral("x"));
    book.commentaire.type(QStringLiteral("stocké"));
    QTRY_COMPARE_WITH_TIMEOUT(
        m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")).toString(),
        QStringLiteral("stocké"), 3000);
    QCOMPARE(refused.count(), 0);
    QVERIFY(book.source.hasPendingChanges());
    book.source.moveNext();
    QCOMPARE(refused.count(), 1);
}

// Uses a database without memos instead of m_db. The source opens at its end, typing begins a
// record there, and the close stores it with a Null week.
void TestDataSource::typingWithoutRecordBeginsOne()
{
    test::TestDatabase empty;
    WeeklyBook book(empty);
    QVERIFY(book.source.eof());
    book.commentaire.type(QStringLiteral("rien ne se perd"));
    book.source.close();
    QCOMPARE(empty.rows(QStringLiteral("SELECT Semaine IS NULL, Commentaire FROM mémo")),
             (QList<QVariantList>{{1, QStringLiteral("rien ne se perd")}}));
}

// Walks the whole book while the boxes stand still. The values come from the record through
// value(), since the boxes go on showing week 2 until the hold ends with its block.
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
    // Filling the boxes when the hold ends must not count as typing, or the next move would write.
    QVERIFY(!book.source.hasPendingChanges());
}

// Opens without reading the memos, so the boxes keep what they held until the source is first
// used.
void TestDataSource::recordsReadAtFirstUse()
{
    DataSource source({QStringLiteral("Data2"), QStringLiteral("Morvane"),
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
    // The first use must both read the memos, which starts at week 2, and carry out the move,
    // hence 10 and not 2.
    source.moveNext();
    QCOMPARE(semaine.text(), QStringLiteral("10"));
    source.close();
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             (QList<QVariantList>{{2, QStringLiteral("deux")},
                                  {10, QStringLiteral("dix")},
                                  {44, QStringLiteral("Toussaint")}}));
}

// The typing comes before the lock, so the move is what meets it. The lock of one second ends
// within the time the store is ready to wait, and the move then succeeds without an error.
void TestDataSource::waitsForAnotherProgramsLock()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("après le verrou"));
    test::Locker locker(m_db->path(), 1.0);
    QVERIFY(locker.isLocked());
    book.source.moveNext();
    QVERIFY(locker.release());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")).toString(),
             QStringLiteral("après le verrou"));
}

void TestDataSource::lockHeldTooLongKeepsChangesPending()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("en attente"));
    // The lock lasts two seconds longer than the store waits, so the close is sure to give up
    // first. The sum follows busyTimeoutMs if that changes.
    test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0 + 2);
    QVERIFY(locker.isLocked());
    try {
        book.source.close();
        QFAIL("the store should have failed while the file was locked");
    } catch (const DataError &error) {
        QCOMPARE(error.kind(), DataError::Kind::Engine);
    }
    // A failed close leaves the source open with the change still pending, so the same close can
    // be called again once the lock is gone.
    QVERIFY(book.source.isOpen());
    QVERIFY(book.source.hasPendingChanges());
    QVERIFY(locker.release());
    book.source.close();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")).toString(),
             QStringLiteral("en attente"));
}

// Runs with a QCoreApplication and no windows, which is enough because the boxes are fakes; its
// event dispatcher still serves the timers.
QTEST_GUILESS_MAIN(TestDataSource)
#include "tst_datasource.moc"
