// How long the window's thread stalls while another program holds the lock on Morvane.mdb and
// the user goes on typing: the weekly memo's box is typed into in bursts for 8 s under the
// lock, and a 10 ms tick measures the longest gap of the event loop and the time lost in gaps.
// The baseline waits for the lock at each store in place as a move does (the wait of the
// stores before they were tried again); the program's own store waits briefly. Prints both and
// their ratio; it never fails on timing.

#include "bench/benchsupport.h"
#include "data/database.h"
#include "data/datasource.h"
#include "tests/support/fakecontrol.h"
#include "tests/support/locker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr double lockSeconds = 8;
constexpr int tickMs = 10;

struct Stalls
{
    double longestMs = 0;
    double lostMs = 0; // beyond the tick, summed
    int stores = 0;    // tries that met the lock
};

Stalls typeUnderLock(int lockWaitMs)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("fill"));
        db.setDatabaseName(path);
        db.open();
        QSqlQuery query(db);
        createSchema(query);
        check(query.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (1, '')")),
              query);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));

    data::DataSource source({QStringLiteral("Data2"),
                             QStringLiteral("Morvane"),
                             QStringLiteral("select * from mémo order by semaine")});
    test::FakeControl semaine(&source);
    test::FakeControl commentaire(&source);
    source.bind(&semaine, QStringLiteral("Semaine"));
    source.bind(&commentaire, QStringLiteral("Commentaire"));
    if (!source.open(QDir(dir.path())).ok()) {
        std::fprintf(stderr, "cannot open the book\n");
        std::exit(1);
    }
    data::DataSource::StoreRetry retry;
    retry.lockWaitMs = lockWaitMs;
    source.setStoreRetry(retry);

    test::Locker locker(path, lockSeconds);
    Stalls stalls;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const double gap = double(now - last);
        stalls.longestMs = std::max(stalls.longestMs, gap);
        stalls.lostMs += std::max(0.0, gap - tickMs);
        last = now;
    });
    tick.start(tickMs);
    // Ten keys 120 ms apart, then a pause long enough for a store in place, over and over.
    int key = 0;
    QTimer typing;
    QObject::connect(&typing, &QTimer::timeout, [&] {
        if (key++ % 22 < 10)
            commentaire.type(commentaire.text() + QLatin1Char('x'));
    });
    typing.start(120);
    QObject::connect(&source, &data::DataSource::storesFailing, [&] { ++stalls.stores; });
    QEventLoop loop;
    QTimer::singleShot(int(lockSeconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    locker.release();
    return stalls;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const Stalls baseline = typeUnderLock(data::busyTimeoutMs);
    const Stalls program = typeUnderLock(data::DataSource::StoreRetry().lockWaitMs);
    std::printf("typing for %.0f s under another program's lock, event loop stalls:\n", lockSeconds);
    std::printf("  store in place waiting as a move does: longest %7.0f ms, lost %7.0f ms\n",
                baseline.longestMs,
                baseline.lostMs);
    std::printf("  store in place waiting briefly:        longest %7.0f ms, lost %7.0f ms\n",
                program.longestMs,
                program.lostMs);
    std::printf("  ratio (brief / as a move): longest %.3f, lost %.3f\n",
                program.longestMs / baseline.longestMs,
                program.lostMs / baseline.lostMs);
    return 0;
}
