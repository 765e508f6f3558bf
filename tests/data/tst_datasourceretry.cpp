#include "data/dataerror.h"
#include "data/datasource.h"
#include "tests/data/datasourcetest.h"
#include "tests/support/locker.h"

#include <QSignalSpy>
#include <QtTest>

using namespace morvane;
using data::DataError;
using data::DataSource;
using test::FakeControl;
using test::WeeklyBook;

// Stores that fail while another program holds the lock: tried again in place, the user told
// once they have lasted and once they succeed, and nothing tried while the window asks at close.
class TestDataSourceRetry : public test::DataSourceTest
{
    Q_OBJECT

private Q_SLOTS:
    void refusedIdleStoreLeavesWarning();
    void failedStoreTriedAgainUntilItSucceeds_data();
    void failedStoreTriedAgainUntilItSucceeds();
    void failedCloseLeavesTheUserToDecide();
};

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

void TestDataSourceRetry::refusedIdleStoreLeavesWarning()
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

void TestDataSourceRetry::failedStoreTriedAgainUntilItSucceeds_data()
{
    QTest::addColumn<bool>("afterMove");
    QTest::newRow("after a pause in typing") << false;
    QTest::newRow("after a move that failed") << true;
}

// Another program holds the lock past several tries: the change stays pending and is stored
// once the lock is gone, without a move; the user hears of it once, and once more when it is
// stored.
void TestDataSourceRetry::failedStoreTriedAgainUntilItSucceeds()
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
void TestDataSourceRetry::failedCloseLeavesTheUserToDecide()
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

QTEST_GUILESS_MAIN(TestDataSourceRetry)
#include "tst_datasourceretry.moc"
