#include "data/storeretry.h"

#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <optional>

using namespace morvane;
using data::DataError;
using data::FileFailure;
using data::StoreRetry;

// The moments of the stores in place and of the notices, on a clock the test moves itself: each
// row is a script of what the user and the data source do, at given milliseconds, against a
// file another program holds locked from one moment until another, and the events it must bring, in order:
// "800 stored" (a store in place took the changes), "800 refused" (it met the lock),
// "10800 notice", "31800 recovered", and for the moves of the script "400 moved" or
// "400 move refused".
//
// Script steps: "T edit" (a key typed), "T move" (a move, which stores first), "T stop" (a close
// that failed: the window asks the user).
class TestStoreRetry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void moments_data();
    void moments();
    void onlySQLitesRefusalsAreTriedAgain();
    void timerWakesAtTheMomentDue();
};

namespace {

// The data source's side of a run: it stores when asked, and fails while the file is locked.
struct Run
{
    // `locks` as "0-1500 2500-3500": from, until.
    Run(const QString &lockTimes, const StoreRetry::Settings &settings)
        : retry([this] { return now; })
    {
        for (const QString &lock : lockTimes.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            locks.append({lock.section(QLatin1Char('-'), 0, 0).toLongLong(),
                          lock.section(QLatin1Char('-'), 1).toLongLong()});
        retry.setSettings(settings);
        QObject::connect(&retry, &StoreRetry::storeDue, [this] { store("stored", "refused"); });
        QObject::connect(&retry,
                         &StoreRetry::storesFailing,
                         [this](FileFailure failure, const QString &cause) {
                             QCOMPARE(failure, FileFailure::Locked);
                             QVERIFY2(cause.contains(QStringLiteral("verrouillé")),
                                      qPrintable(cause));
                             events << at(QStringLiteral("notice"));
                         });
        QObject::connect(&retry, &StoreRetry::storesRecovered, [this] {
            events << at(QStringLiteral("recovered"));
        });
    }

    QString at(const QString &what) const { return QString::number(now) + QLatin1Char(' ') + what; }
    bool locked() const
    {
        return std::any_of(locks.begin(), locks.end(), [this](const auto &lock) {
            return now >= lock.first && now < lock.second;
        });
    }

    // True when stored.
    bool store(const char *stored, const char *refused)
    {
        if (locked()) {
            events << at(QString::fromLatin1(refused));
            retry.storeFailed(DataError(FileFailure::Locked, 5));
            return false;
        }
        events << at(QString::fromLatin1(stored));
        retry.storeSucceeded();
        return true;
    }

    // Moves the clock to `moment`, waking the unit at each moment due before it.
    void advance(qint64 moment)
    {
        for (int wakes = 0; wakes < 1000; ++wakes) {
            std::optional<qint64> next = retry.storeAt();
            if (retry.noticeAt() && (!next || *retry.noticeAt() < *next))
                next = retry.noticeAt();
            if (!next || *next > moment)
                break;
            QVERIFY2(*next >= now, "a moment due in the past");
            now = *next;
            retry.wake();
        }
        now = moment;
    }

    qint64 now = 0;
    StoreRetry retry;
    QList<std::pair<qint64, qint64>> locks;
    QStringList events;
};

} // namespace

void TestStoreRetry::moments_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("locks");
    QTest::addColumn<StoreRetry::Settings>("settings");
    QTest::addColumn<QStringList>("events");

    using L = QStringList;
    const StoreRetry::Settings program;
    QStringList steady;
    for (int key = 0; key * 143 <= 3000; ++key)
        steady << QStringLiteral("%1 edit").arg(key * 143);

    QTest::newRow("one key") << L{"0 edit"} << QString() << program << L{"800 stored"};
    QTest::newRow("a second key before the store: one store")
        << L{"0 edit", "500 edit"} << QString() << program << L{"800 stored"};
    QTest::newRow("a key after the store: a store of its own")
        << L{"0 edit", "900 edit"} << QString() << program << L{"800 stored", "1700 stored"};
    // Each store comes 800 ms after the first key it takes: 0, then 858, 1716, 2574.
    QTest::newRow("steady typing, 7 keys a second for 3 s, never a pause")
        << steady << QString() << program
        << L{"800 stored", "1658 stored", "2516 stored", "3374 stored"};
    QTest::newRow("a move stores first: no store in place after it")
        << L{"0 edit", "400 move"} << QString() << program << L{"400 moved"};

    QTest::newRow("locked 5 s: tried again after 1, 2, 4 s, no notice")
        << L{"0 edit"} << QStringLiteral("0-5000") << program
        << L{"800 refused", "1800 refused", "3800 refused", "7800 stored"};
    QTest::newRow("locked 20 s: told after 10 s, and told again once stored")
        << L{"0 edit"} << QStringLiteral("0-20000") << program
        << L{"800 refused",
             "1800 refused",
             "3800 refused",
             "7800 refused",
             "10800 notice",
             "15800 refused",
             "31800 stored",
             "31800 recovered"};
    QTest::newRow("pauses no longer than the longest")
        << L{"0 edit"} << QStringLiteral("0-3000") << StoreRetry::Settings{100, 400, 800, 50}
        << L{"800 refused",
             "900 refused",
             "1100 refused",
             "1500 refused",
             "1600 notice",
             "1900 refused",
             "2300 refused",
             "2700 refused",
             "3100 stored",
             "3100 recovered"};
    QTest::newRow("typing while stores fail does not bring the next try closer")
        << L{"0 edit", "900 edit", "1000 edit", "1700 edit"} << QStringLiteral("0-2500") << program
        << L{"800 refused", "1800 refused", "3800 stored"};
    QTest::newRow("a move that failed: tried again in place")
        << L{"0 edit", "400 move"} << QStringLiteral("0-1000") << program
        << L{"400 move refused", "1400 stored"};
    QTest::newRow("a new spell of failures after a success begins at the first pause")
        << L{"0 edit", "2000 edit"} << QStringLiteral("0-1500 2500-3500") << program
        << L{"800 refused", "1800 stored", "2800 refused", "3800 stored"};
    // The close that failed asks the user: no try and no notice comes meanwhile, and the next
    // key goes on from the pause reached, without a notice for that spell.
    QTest::newRow("stopped by a failed close, then a key")
        << L{"0 edit", "2000 stop", "12000 edit"} << QStringLiteral("0-20000") << program
        << L{"800 refused", "1800 refused", "14000 refused", "18000 refused", "26000 stored"};
}

void TestStoreRetry::moments()
{
    QFETCH(QStringList, script);
    QFETCH(QString, locks);
    QFETCH(StoreRetry::Settings, settings);
    QFETCH(QStringList, events);

    Run run(locks, settings);
    for (const QString &step : std::as_const(script)) {
        const qint64 moment = step.section(QLatin1Char(' '), 0, 0).toLongLong();
        const QString verb = step.section(QLatin1Char(' '), 1);
        run.advance(moment);
        if (verb == QLatin1String("edit")) {
            run.retry.edited();
        } else if (verb == QLatin1String("move")) {
            if (run.store("moved", "move refused"))
                run.retry.cancelStore();
        } else if (verb == QLatin1String("stop")) {
            run.retry.stop();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
    run.advance(run.now + 100000);
    QCOMPARE(run.events, events);
    QVERIFY(!run.retry.isFailing());
    QCOMPARE(run.retry.storeAt(), std::nullopt);
}

// A change with nowhere to go (no record current, a field gone) would fail at every try.
void TestStoreRetry::onlySQLitesRefusalsAreTriedAgain()
{
    qint64 now = 0;
    StoreRetry retry([&now] { return now; });
    retry.storeFailed(DataError(DataError::Kind::NoCurrentRecord, QStringLiteral("Aucun.")));
    QVERIFY(!retry.isFailing());
    QCOMPARE(retry.storeAt(), std::nullopt);
    QCOMPARE(retry.noticeAt(), std::nullopt);
    retry.storeFailed(DataError(FileFailure::DiskFull, 13));
    QVERIFY(retry.isFailing());
    QCOMPARE(retry.storeAt(), std::optional<qint64>(1000));
    QCOMPARE(retry.noticeAt(), std::optional<qint64>(10000));
}

// Without a test's hand on the clock, the unit's own timer wakes it for the store.
void TestStoreRetry::timerWakesAtTheMomentDue()
{
    StoreRetry retry;
    retry.setSettings({10, 10, 20, 50});
    QSignalSpy due(&retry, &StoreRetry::storeDue);
    QSignalSpy failing(&retry, &StoreRetry::storesFailing);
    retry.storeFailed(DataError(FileFailure::Locked, 5));
    QVERIFY(due.wait(5000));
    QCOMPARE(retry.storeAt(), std::nullopt);
    retry.storeFailed(DataError(FileFailure::Locked, 5));
    QTRY_COMPARE_WITH_TIMEOUT(failing.count(), 1, 5000);
}

QTEST_GUILESS_MAIN(TestStoreRetry)
#include "tst_storeretry.moc"
