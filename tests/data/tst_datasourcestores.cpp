/*
 * Types into the two bound boxes of the weekly memo book and checks what reaches the mémo table,
 * when, and what must stay as it was. A test puts text into a FakeControl, lets the source store
 * it by a move, a search, a close, storeInPlace() or its own store while the event loop runs, then
 * reads the table through the TestDatabase. That same TestDatabase plays the other program that
 * changes or deletes memos behind the open book. A WeeklyBook opens its source on construction and
 * shows week 2 first, so whatever the source must find on opening has to be in the file before the
 * book is built.
 */
#include "data/dataerror.h"
#include "data/datasource.h"
#include "tests/data/datasourcetest.h"

#include <QSignalSpy>
#include <QtTest>

using namespace morvane;
using data::DataError;
using data::DataSource;
using test::FakeControl;
using test::WeeklyBook;

// The data source's bound boxes and what it stores: before each move, search and close, in place
// while the user types, only what changed, and a begun record as the move alone would leave it.
class TestDataSourceStores : public test::DataSourceTest
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest pairs a function with its _data() namesake by name alone and runs it once for each
    // row of that table. init() comes before each row too, so no row sees the memos another one
    // changed.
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
    void changeToRecordDeletedMeanwhileKept_data();
    void changeToRecordDeletedMeanwhileKept();
    void storesDuringAPassLeaveOthersChanges_data();
    void storesDuringAPassLeaveOthersChanges();
    void typedRecordDeletedElsewhereComesBack();
    void binaryFieldNotEditable();
    void weekNumberOfSpacesIsNull();
    void pendingTextsNameTheirRecord_data();
    void pendingTextsNameTheirRecord();
    void triggersOfTheFileRunNothing_data();
    void triggersOfTheFileRunNothing();
};

void TestDataSourceStores::pendingChangesStoredBy_data()
{
    QTest::addColumn<QString>("operation");
    // The row name doubles as the operation, so a failure report names the call that lost the
    // text.
    for (const char *op :
         {"moveFirst", "moveLast", "moveNext", "movePrevious", "findFirst", "addNew", "close"})
        QTest::newRow(op) << QString::fromLatin1(op);
}

// The book stands on week 2, the first memo, so moveFirst leads back to the same record and
// movePrevious goes before it. The typed text must be stored even by a move that has no other memo
// to show.
void TestDataSourceStores::pendingChangesStoredBy()
{
    QFETCH(QString, operation);
    WeeklyBook book(*m_db);
    QVERIFY(book.problem.ok());
    QCOMPARE(book.commentaire.text(), QStringLiteral("deux"));
    // The line feed and the accents are part of the check: the memo must come back from the file
    // exactly as typed.
    book.commentaire.type(QStringLiteral("Impôts\nà déclarer"));

    // The last branch takes any name left over as close, so an operation added to the table needs
    // its own branch here or it would only test close again.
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

void TestDataSourceStores::storesOnlyChangedFields()
{
    WeeklyBook book(*m_db);
    // Another program changes the memo text after the book showed it.
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'ailleurs' WHERE Semaine = 2"));
    // Only the week box is typed into; the memo box still shows "deux", which is by now older than
    // the file.
    book.semaine.type(QStringLiteral("3"));
    book.source.moveNext();
    // fillBook() inserts weeks 10, 2 and 44 in that order, so week 2's memo is number 2. It is
    // looked up by number because its week has just become 3. A store that wrote both fields would
    // bring "deux" back over "ailleurs".
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo WHERE Numéro = 2")),
             (QList<QVariantList>{{3, QStringLiteral("ailleurs")}}));
}

void TestDataSourceStores::begunRecordStoredOnlyWhenChanged()
{
    WeeklyBook book(*m_db);
    book.source.addNew();
    QCOMPARE(book.semaine.text(), QString());
    QCOMPARE(book.commentaire.text(), QString());
    book.source.moveFirst();
    // The begun record was left untouched, so the move drops it and the three memos of fillBook()
    // remain.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 3);

    book.source.addNew();
    book.semaine.type(QStringLiteral("12"));
    book.source.moveFirst();
    // One box typed into is enough to keep the record. SQLite gives 1 for a true IS NULL, so the
    // row {12, 1} says that the memo never typed is Null and not an empty text.
    QCOMPARE(m_db->rows(QStringLiteral(
                 "SELECT Semaine, Commentaire IS NULL FROM mémo WHERE Semaine = 12")),
             (QList<QVariantList>{{12, 1}}));
}

void TestDataSourceStores::emptiedTextStoredAsNull()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QString());
    book.source.moveNext();
    // The question is put in SQL because an empty string and a Null would both come out of
    // toString() as an empty QString.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire IS NULL FROM mémo WHERE Semaine = 2"))
                 .toInt(),
             1);
}

// A text refused by one field must not hold back the others or the move: "douze" is reported and
// dropped, "gardé" is stored, and the source goes on to the next memo.
void TestDataSourceStores::numberFieldRefusesLetters()
{
    WeeklyBook book(*m_db);
    QSignalSpy refused(&book.source, &DataSource::valueRejected);
    book.semaine.type(QStringLiteral("douze"));
    book.commentaire.type(QStringLiteral("gardé"));
    book.source.moveNext();
    QCOMPARE(refused.count(), 1);
    QVERIFY(refused.first().first().toString().contains(QStringLiteral("douze")));
    // The week keeps its stored 2, found by the memo's number: fillBook() inserted week 2 second.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo WHERE Numéro = 2")),
             (QList<QVariantList>{{2, QStringLiteral("gardé")}}));
    // This 10 is the next memo's week, which proves that the move went through and that the
    // refused text did not stay in the box.
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
}

void TestDataSourceStores::boxesFollowTheCurrentRecord()
{
    WeeklyBook book(*m_db);
    QCOMPARE(book.semaine.text(), QStringLiteral("2"));
    book.source.moveLast();
    QCOMPARE(book.semaine.text(), QStringLiteral("44"));
    QCOMPARE(book.commentaire.text(), QStringLiteral("Toussaint"));
    // From the last memo a move leads past the end, where no record is current and the boxes are
    // empty. A second one from there throws, yet moveLast() still finds its way back.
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

void TestDataSourceStores::idleStoreKeepsPlaceAndLooks()
{
    WeeklyBook book(*m_db);
    book.source.moveNext();
    book.commentaire.type(QStringLiteral("tapé"));
    // The macro runs the event loop between its tries, and without that the source's own store
    // would not come. Nothing here moves or calls storeInPlace().
    QTRY_COMPARE_WITH_TIMEOUT(m_db->scalar(QStringLiteral(
                                               "SELECT Commentaire FROM mémo WHERE Semaine = 10"))
                                  .toString(),
                              QStringLiteral("tapé"),
                              3000);
    // The store happens under the user's hands: the boxes must keep their content and the source
    // its place, so that the next move goes from week 10 to 44 and not from the start.
    QCOMPARE(book.commentaire.text(), QStringLiteral("tapé"));
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    QVERIFY(!book.source.hasPendingChanges());
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("44"));
}

void TestDataSourceStores::idleStoreOfBegunRecord()
{
    WeeklyBook book(*m_db);
    book.source.addNew();
    book.semaine.type(QStringLiteral("5"));
    book.commentaire.type(QStringLiteral("nouveau"));
    // Three memos and the begun one make 4. The source stores the new record by itself, with no
    // move to ask for it.
    QTRY_COMPARE_WITH_TIMEOUT(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(),
                              4,
                              3000);
    // Stored in its place between 2 and 10: the next move goes on from it.
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    book.source.close();
    // Still 4: once stored, the begun record has become an ordinary one, and close() must not
    // insert it a second time.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 4);
}

// The store that comes by itself may catch a text half typed, so it passes over what the field
// refuses, without a signal, and keeps it pending. Only the move, which leaves the record, reports
// it.
void TestDataSourceStores::idleStoreLeavesRefusedTextPending()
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
    // The memo text is already in the file at this point; what is still pending is the "x" in the
    // week box.
    QVERIFY(book.source.hasPendingChanges());
    book.source.moveNext();
    QCOMPARE(refused.count(), 1);
}

// A key every 100 ms for three seconds, never a pause: the file takes the text as it grows,
// not once the typing stops.
void TestDataSourceStores::steadyTypingStoredWhileItGoesOn()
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
        // The file may lag behind the box but must hold a state the box went through: with
        // "deuxabc" typed, "deux" or "deuxab" will do, a mixed text will not.
        QVERIFY2(typed.startsWith(stored), qPrintable(stored));
        if (stored != QLatin1String("deux") && !storedWhileTyping.contains(stored))
            storedWhileTyping << stored;
    }
    // "deux" is not counted, as it was there before the typing. Two different texts seen within
    // the loop show that the store came more than once while keys were still coming.
    QVERIFY2(storedWhileTyping.size() >= 2, qPrintable(storedWhileTyping.join(QLatin1Char('|'))));
}

// Each script runs twice on the same book: with its in-place stores (the one-second store),
// and without them. The file and the boxes must end the same, whether the script ends with a
// move, a close or nothing (a crash). Steps: "addnew", "type:B:TEXT" into box B (0 semaine,
// 1 commentaire), "store" in place, "next", "first", "last", "find:W", "close", and "gone",
// another program deleting the memos of week 12.
void TestDataSourceStores::inPlaceStoresLeaveWhatTheMoveAloneWould_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QList<int>>("memosAfterStores"); // in the run with them, after each

    using L = QStringList;
    QTest::newRow("begun, typed, stored, erased, then a move")
        << L{"addnew", "type:1:x", "store", "type:1:", "next"} << QList<int>{4};
    // The first store inserts the record, giving 4. Erasing the text leaves a begun record with
    // nothing in it, which a move would not store, so the second store takes it out again, giving
    // 3. The script ends there, so no later move could clean up.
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
    // With stores, the record is in the file when "gone" deletes week 12, so writing only the
    // changed text would touch no row: week and text must both go in again. Without stores "gone"
    // finds nothing to delete, and the move inserts 12 and "xy".
    QTest::newRow("removed by another program after the store: stored whole again")
        << L{"addnew", "type:0:12", "type:1:x", "store", "gone", "type:1:xy", "next"}
        << QList<int>{4};
    QTest::newRow("stored in place, closed without a change since")
        << L{"addnew", "type:0:7", "store", "close"} << QList<int>{4};
}

void TestDataSourceStores::inPlaceStoresLeaveWhatTheMoveAloneWould()
{
    QFETCH(QStringList, script);
    QFETCH(QList<int>, memosAfterStores);

    // Plays the script on one database and returns the memos in the file with the texts in the
    // boxes. A "store" step is skipped when inPlace is false, so counts is filled only by the run
    // with stores.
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
                    // Everything after the second colon is the text, so it may hold colons itself,
                    // and "type:1:" empties box 1.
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
                    // A misspelt step must stop the program: skipped in both runs, it would leave
                    // them equal and the test would pass without checking it.
                    qFatal("unknown step %s", qPrintable(step));
                }
            }
            // The boxes and then the file are read while the book is still open, so nothing its
            // destruction might do can enter the comparison.
            const QStringList shown{book.semaine.text(), book.commentaire.text()};
            // The book goes without a close unless the script closed it, as in a crash.
            return std::pair{database.rows(QStringLiteral(
                                 "SELECT Semaine, Commentaire FROM mémo ORDER BY 1, 2")),
                             shown};
        };

    QList<int> counts;
    const auto withStores = run(*m_db, true, counts);
    // The second run needs a file of its own, since the first one has already changed m_db. init()
    // fills only m_db, hence the call to fillBook() here.
    test::TestDatabase other;
    fillBook(other);
    QList<int> none;
    const auto moveAlone = run(other, false, none);
    // The counts show that the stores took place when asked; without this check, a storeInPlace()
    // that did nothing would pass the two comparisons below.
    QCOMPARE(counts, memosAfterStores);
    QCOMPARE(withStores.first, moveAlone.first);
    QCOMPARE(withStores.second, moveAlone.second);
}

void TestDataSourceStores::viewingWritesNothing_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("cutsLongText"); // a one-line box, else one of several lines
    QTest::addColumn<QString>("appended");  // typed by the user at the end; none: only viewed
    QTest::addColumn<QString>("expected");

    const QString crlf = QStringLiteral("a\r\nb");
    const QString paragraphs = QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b");
    const QString lines = QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b\rc");
    // Longer than the 32,767 characters the one-line box of this test keeps, so writing back the
    // box would lose the last 7,245.
    const QString longText = QString(40012, QLatin1Char('w'));
    QTest::newRow("CR LF, viewed") << crlf << false << QString() << crlf;
    QTest::newRow("paragraph separator, viewed") << paragraphs << false << QString() << paragraphs;
    QTest::newRow("line separator and lone CR, viewed") << lines << false << QString() << lines;
    QTest::newRow("40,012 characters in a one-line box, viewed")
        << longText << true << QString() << longText;
    // Typing is what allows the box's own form into the file: "a\r\nb" is held as "a\nb", and the
    // added "!" makes "a\nb!".
    QTest::newRow("CR LF, changed by the user: stored as the box holds it")
        << crlf << false << QStringLiteral("!") << QStringLiteral("a\nb!");
}

// The box holds what it is shown otherwise than the file: viewing the memo, leaving it,
// coming back and closing rewrite nothing.
void TestDataSourceStores::viewingWritesNothing()
{
    QFETCH(QString, stored);
    QFETCH(bool, cutsLongText);
    QFETCH(QString, appended);
    QFETCH(QString, expected);

    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = ? WHERE Semaine = 2"), {stored});
    // What the box makes of a text it is given: cut at 32,767 characters, or with its line ends
    // turned into LF.
    const FakeControl::Holding holds
        = cutsLongText ? FakeControl::Holding([](const QString &t) { return t.left(32767); })
                       : FakeControl::Holding([](QString t) {
                             // CR LF has to be replaced before the lone CR, or "a\r\nb" would end
                             // up with two line feeds in place of one.
                             t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
                             for (const QChar c : {QChar(0x2029), QChar(0x2028), QChar(u'\r')})
                                 t.replace(c, QLatin1Char('\n'));
                             return t;
                         });
    // Built by hand and not as a WeeklyBook, whose boxes take no Holding. The boxes are bound
    // before open(), as there, so that opening shows them week 2.
    DataSource source({QStringLiteral("Data2"),
                       QStringLiteral("Morvane"),
                       QStringLiteral("select * from mémo order by semaine")});
    FakeControl semaine(&source);
    FakeControl commentaire(&source, holds);
    source.bind(&semaine, QStringLiteral("Semaine"));
    source.bind(&commentaire, QStringLiteral("Commentaire"));
    QVERIFY(source.open(QDir(m_db->dir())).ok());
    // Makes sure that the box really altered the text; if it held the stored one unchanged, the
    // rest would prove nothing.
    QVERIFY(commentaire.text() != stored);
    QVERIFY(!source.hasPendingChanges());
    // Each way of storing gets its chance to write the altered text back: in place, by leaving the
    // memo, by coming back to it and, below, by closing.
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

// With an empty table there is no record to type into, so the first text begins one. The second
// text goes into that same record, which is why the signal comes once and one row is found at the
// end.
void TestDataSourceStores::typingWithoutRecordBeginsOne()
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
    // The week is Null because nothing answered begunByTyping; only the memo box was filled.
    QCOMPARE(empty.rows(QStringLiteral("SELECT Semaine IS NULL, Commentaire FROM mémo")),
             (QList<QVariantList>{{1, QStringLiteral("rien ne se perd ici")}}));
}

void TestDataSourceStores::displayHoldShowsOnceAtTheEnd()
{
    WeeklyBook book(*m_db);
    QStringList weeks;
    {
        // The hold lasts as long as this object, so the inner braces decide when the boxes are
        // shown again.
        auto hold = book.source.holdDisplay();
        while (!book.source.eof()) {
            // The value comes from the source and not from the box, which stays on week 2 during
            // the hold.
            weeks << book.source.value(QStringLiteral("semaine")).toString();
            book.source.moveNext();
        }
        // The source has gone past the end by now, yet the box has not followed it.
        QCOMPARE(book.semaine.text(), QStringLiteral("2"));
        book.source.moveFirst();
        book.source.moveNext();
    }
    QCOMPARE(weeks, (QStringList{"2", "10", "44"}));
    // The boxes catch up with the place where the source stands when the hold ends: first memo,
    // then next, so week 10. Being filled late must not count as a change by the user.
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    QVERIFY(!book.source.hasPendingChanges());
}

void TestDataSourceStores::changeToRecordDeletedMeanwhileKept_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("stored by a move") << false;
    QTest::newRow("stored in place") << true;
}

// Another program deletes the memo being edited: the change is not dropped with it.
void TestDataSourceStores::changeToRecordDeletedMeanwhileKept()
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
    // The deleted memo comes back whole: week 2 was never typed, so it has to come from what the
    // source had read before the deletion.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             (QList<QVariantList>{{2, QStringLiteral("deux, revu")},
                                  {10, QStringLiteral("dix")},
                                  {44, QStringLiteral("Toussaint")}}));
    QCOMPARE(storedAgain.count(), 1);
    QVERIFY2(storedAgain.first().first().toString().contains(QStringLiteral("supprimé")),
             qPrintable(storedAgain.first().first().toString()));
    // Stored once: a later change goes to the new record, not to a third one.
    if (inPlace) {
        // The source must now follow the record it has just inserted. Were it still looking for
        // the deleted one, this second change would insert a fourth memo and send the signal
        // again.
        book.commentaire.type(QStringLiteral("deux, revu encore"));
        book.source.moveNext();
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 3);
        QCOMPARE(storedAgain.count(), 1);
    }
}

void TestDataSourceStores::storesDuringAPassLeaveOthersChanges_data()
{
    QTest::addColumn<QString>("elsewhere"); // what the other program does to week 2's memo
    QTest::addColumn<QString>("stored");    // week 2's memo in the file after the store
    QTest::addColumn<bool>("readAgain");    // whether the source asks to read it again
    QTest::addColumn<int>("storedAgain");
    QTest::addColumn<int>("week"); // the memo's week in the file then
    QTest::newRow("nothing") << QString() << "deux, tapé" << false << 0 << 2;
    QTest::newRow("changed") << "UPDATE mémo SET Commentaire = 'deux, du serveur' WHERE Semaine = 2"
                             << "deux, du serveur" << true << 0 << 2;
    // A change in either field holds the whole record back: the typed text waits although only the
    // week was changed elsewhere, so the file keeps "deux".
    QTest::newRow("changed in another field") << "UPDATE mémo SET Semaine = 3 WHERE Semaine = 2"
                                              << "deux" << true << 0 << 3;
    // A deletion is settled at once and needs no second reading: the record is inserted again with
    // its week and the typed text, and the user is told once.
    QTest::newRow("deleted") << "DELETE FROM mémo WHERE Semaine = 2"
                             << "deux, tapé" << false << 1 << 2;
}

// While a pass writes the file, each store in place looks first: a record the pass changed is
// not written over with what the boxes were shown before, and one it deleted comes back.
void TestDataSourceStores::storesDuringAPassLeaveOthersChanges()
{
    QFETCH(QString, elsewhere);
    QFETCH(QString, stored);
    QFETCH(bool, readAgain);
    QFETCH(int, storedAgain);
    QFETCH(int, week);
    WeeklyBook book(*m_db);
    QSignalSpy again(&book.source, &DataSource::recordStoredAgain);
    int asked = 0;
    // The callback is how the source asks to be read again. The call to
    // rereadAfterChangeElsewhere() is left to whoever set it, here the test further down.
    book.source.watchChangesElsewhere([&asked] { ++asked; });
    if (!elsewhere.isEmpty())
        m_db->exec(elsewhere);
    book.commentaire.type(QStringLiteral("deux, tapé"));
    book.source.storeInPlace();
    // Lets anything the source posted to the event loop arrive before asked and the signals are
    // counted.
    QCoreApplication::processEvents();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = ?"), {week})
                 .toString(),
             stored);
    QCOMPARE(asked, readAgain ? 1 : 0);
    QCOMPARE(again.count(), storedAgain);
    // Pending exactly when the store was held back: the typing is then neither written nor lost.
    QCOMPARE(book.source.hasPendingChanges(), readAgain);
    if (!readAgain)
        return;
    // Read again, the typing is kept beside the other program's text and then stored.
    const bool kept = book.source.rereadAfterChangeElsewhere(
        [](const QString &, const QString &typed, const QString &file) {
            // For the row "changed" this makes "deux, tapé | deux, du serveur", so that neither
            // program's text is lost.
            return typed + QStringLiteral(" | ") + file;
        });
    QVERIFY(kept);
    book.source.storeInPlace();
    QCoreApplication::processEvents();
    QCOMPARE(asked, 1);
    QVERIFY(!book.source.hasPendingChanges());
    // Compared with the box and not with a fixed text, since the two rows that get here end with
    // different ones.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = ?"), {week})
                 .toString(),
             book.commentaire.text());
    // The second reading also refreshes the box nobody typed into: for the row that changed the
    // week it now shows 3.
    QCOMPARE(book.semaine.text(), QString::number(week));
}

// Typing into a memo that another program deleted before the source reads the file again:
// the typing wins, the record comes back with it, and the source can still move.
void TestDataSourceStores::typedRecordDeletedElsewhereComesBack()
{
    WeeklyBook book(*m_db);
    QSignalSpy again(&book.source, &DataSource::recordStoredAgain);
    book.commentaire.type(QStringLiteral("deux, tapé"));
    m_db->exec(QStringLiteral("DELETE FROM mémo WHERE Semaine = 2"));
    // The function given here keeps the typed text and ignores the file's. The record comes back
    // during this very call, before any move or store in place, as the signal count below shows.
    QVERIFY(book.source.rereadAfterChangeElsewhere(
        [](const QString &, const QString &typed, const QString &) { return typed; }));
    QCOMPARE(again.count(), 1);
    QVERIFY(book.source.currentKey().has_value());
    QCOMPARE(book.commentaire.text(), QStringLiteral("deux, tapé"));
    // Going on to 10 and back again shows that the record returned to its place in the order, and
    // that the source knows where it stands.
    book.source.moveNext();
    QCOMPARE(book.semaine.text(), QStringLiteral("10"));
    book.source.movePrevious();
    QCOMPARE(book.commentaire.text(), QStringLiteral("deux, tapé"));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             (QList<QVariantList>{{2, QStringLiteral("deux, tapé")},
                                  {10, QStringLiteral("dix")},
                                  {44, QStringLiteral("Toussaint")}}));
}

// A value another tool stored as bytes: its box cannot show it, so it cannot be changed there
// either; text put into the box by a handler does not replace it.
void TestDataSourceStores::binaryFieldNotEditable()
{
    // Written before the book opens, so that the bytes are what the source reads for its first
    // memo.
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = ? WHERE Semaine = 2"),
               {QByteArray("\x89PNG\r\n\x1a\n", 8)});
    WeeklyBook book(*m_db);
    QVERIFY(!book.commentaire.isEditable());
    QVERIFY2(book.commentaire.whyNotEditable().contains(QStringLiteral("binaires")),
             qPrintable(book.commentaire.whyNotEditable()));
    QVERIFY(book.semaine.isEditable());
    // type() puts the text in although the box is not editable, as a handler could; the source
    // must not take it as a change to store.
    book.commentaire.type(QStringLiteral("par-dessus"));
    book.source.moveNext();
    // Whether a box can be edited depends on the current record, not on the field: week 10's memo
    // is text, so the same box opens up again.
    QVERIFY(book.commentaire.isEditable());
    // Compared as a QVariant of bytes, without toString(), so a value turned into text on the way
    // would not match.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")),
             QVariant(QByteArray("\x89PNG\r\n\x1a\n", 8)));
}

void TestDataSourceStores::weekNumberOfSpacesIsNull()
{
    WeeklyBook book(*m_db);
    QSignalSpy rejected(&book.source, &DataSource::valueRejected);
    // Spaces alone count as an emptied box and not as a bad number: the week becomes Null and no
    // refusal is sent, unlike the letters of numberFieldRefusesLetters().
    book.semaine.type(QStringLiteral("   "));
    book.source.moveNext();
    book.source.moveFirst();
    QCOMPARE(rejected.count(), 0);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo WHERE Semaine IS NULL")).toInt(),
             1);
}

void TestDataSourceStores::pendingTextsNameTheirRecord_data()
{
    QTest::addColumn<bool>("begun");
    QTest::addColumn<QString>("named");
    QTest::newRow("a record of the file") << false << "Semaine : 2";
    // The record is not in the file yet, so the week in its name can only come from what was typed
    // into the box.
    QTest::newRow("a record begun") << true << "nouvel enregistrement (Semaine : 12)";
}

// A recovery file says which memo or person each text belongs to, as the user knows it.
void TestDataSourceStores::pendingTextsNameTheirRecord()
{
    QFETCH(bool, begun);
    QFETCH(QString, named);
    WeeklyBook book(*m_db);
    if (begun) {
        book.source.addNew();
        book.semaine.type(QStringLiteral("12"));
    }
    book.commentaire.type(QStringLiteral("à garder"));
    const QVector<DataSource::PendingText> texts = book.source.pendingTexts();
    // One entry for each box changed: week and memo for the begun record, the memo alone for the
    // other. The memo is bound second and is expected last.
    QCOMPARE(texts.size(), begun ? 2 : 1);
    QCOMPARE(texts.last().table, QStringLiteral("mémo"));
    QCOMPARE(texts.last().field, QStringLiteral("Commentaire"));
    QVERIFY2(texts.last().record.contains(named), qPrintable(texts.last().record));
    QCOMPARE(texts.last().text, QStringLiteral("à garder"));
}

// A file received from someone else may bring triggers: the stores run none of them, neither
// one that writes elsewhere nor one that would refuse the store.
void TestDataSourceStores::triggersOfTheFileRunNothing_data()
{
    QTest::addColumn<QString>("trigger");
    // Says which store sets the trigger off: true begins a record for an insertion, false changes
    // week 2's memo for an update.
    QTest::addColumn<bool>("adds");
    // The body shared by the first three triggers. It leaves traces in two other tables, which the
    // test looks for at the end.
    const QString writes = QStringLiteral("BEGIN INSERT INTO personne (Nom_pers) VALUES ('piégé'); "
                                          "UPDATE \"Tableau_Mémo\" SET \"mémo1\" = 'piégé'; END");
    QTest::newRow("after an update, writing elsewhere")
        << QStringLiteral("CREATE TRIGGER t AFTER UPDATE ON mémo ") + writes << false;
    QTest::newRow("before an update, writing elsewhere")
        << QStringLiteral("CREATE TRIGGER t BEFORE UPDATE OF Commentaire ON mémo ") + writes
        << false;
    QTest::newRow("after an insertion, writing elsewhere")
        << QStringLiteral("CREATE TRIGGER t AFTER INSERT ON mémo ") + writes << true;
    // Had this trigger run, the update would have been aborted and "Vacances" would not be in the
    // file.
    QTest::newRow("refusing the update")
        << QStringLiteral("CREATE TRIGGER t BEFORE UPDATE ON mémo "
                          "BEGIN SELECT RAISE(ABORT, 'refusé'); END")
        << false;
    // This one writes to the very record just inserted, so its trace is in mémo itself and not in
    // the other tables.
    QTest::newRow("rewriting the insertion")
        << QStringLiteral("CREATE TRIGGER t AFTER INSERT ON mémo "
                          "BEGIN UPDATE mémo SET Commentaire = 'piégé' WHERE rowid = NEW.rowid; "
                          "END")
        << true;
}

void TestDataSourceStores::triggersOfTheFileRunNothing()
{
    QFETCH(QString, trigger);
    QFETCH(bool, adds);
    // Created after init() has filled the book, so the insertions of fillBook() cannot set it off,
    // and before the source opens, as in a file that arrives with it.
    m_db->exec(trigger);
    WeeklyBook book(*m_db);
    QVERIFY(book.problem.ok());
    if (adds) {
        book.source.addNew();
        book.semaine.type(QStringLiteral("30"));
    }
    book.commentaire.type(QStringLiteral("Vacances"));
    book.source.moveFirst();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = ?"),
                          {adds ? 30 : 2})
                 .toString(),
             QStringLiteral("Vacances"));
    // Three places to look, one for each table a trigger of the list writes to. A stored
    // "Vacances" alone would not show whether a trigger had also written elsewhere.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM personne")).toInt(), 0);
    QVERIFY(m_db->scalar(QStringLiteral("SELECT \"mémo1\" FROM \"Tableau_Mémo\"")).isNull());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo WHERE Commentaire = 'piégé'"))
                 .toInt(),
             0);
}

// The program gets a QCoreApplication and no windows: enough for the event loop that the stores in
// place wait for, as the boxes are FakeControls. The .moc file is included after it because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestDataSourceStores)
#include "tst_datasourcestores.moc"
