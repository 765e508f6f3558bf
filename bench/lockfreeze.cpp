// How long the window's thread stalls while the user types into the weekly memo's box, for 8 s,
// a 10 ms tick measuring the longest gap of the event loop and the time lost in gaps.
//
// Under another program's lock, typed in bursts: the baseline waits for the lock at each store
// in place as a move does (the wait of the stores before they were tried again); the program's
// own store waits briefly. Without a lock, typed steadily at 7 keys a second: the program
// stores in place as the typing goes on; the baseline is the same typing into a box whose
// edits reach no data source, so that nothing is stored. Then one click on the memo book's ">"
// in the real window, offscreen, with a memo typed into and another program's lock held all
// along: how long the click lasts and the longest gap of the event loop meanwhile, the window
// waiting in slices of its event loop against the same wait sleeping, as SQLite's own does.
// Prints each pair and its ratio; it never fails on timing.

#include "bench/benchsupport.h"
#include "data/database.h"
#include "data/datasource.h"
#include "data/lockwait.h"
#include "tests/support/fakecontrol.h"
#include "tests/support/locker.h"
#include "tests/support/scripteddialogs.h"
#include "window/morvane.h"
#include "window/systemclock.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr double typingSeconds = 8;
constexpr int tickMs = 10;

struct Stalls
{
    double longestMs = 0;
    double lostMs = 0; // beyond the tick, summed
    int stores = 0;    // tries that met the lock
    int keys = 0;      // typed
    int stored = 0;    // of those, in the file when the typing ends
};

enum class Typing {
    InBurstsUnderLock, // ten keys 120 ms apart, then a pause long enough for a store in place
    Steadily,          // a key every 143 ms, never a pause
    SteadilyUnstored,  // as Steadily, the edits told to no data source
};

Stalls type(Typing typing, int lockWaitMs)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    makeDatabase(path, [](QSqlQuery &query) {
        check(query.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (1, '')")),
              query);
    });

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
    data::StoreRetry::Settings retry;
    retry.lockWaitMs = lockWaitMs;
    source.setStoreRetry(retry);

    std::optional<test::Locker> locker;
    if (typing == Typing::InBurstsUnderLock)
        locker.emplace(path, typingSeconds);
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
    int key = 0;
    QTimer keys;
    QObject::connect(&keys, &QTimer::timeout, [&] {
        const QString text = commentaire.text() + QLatin1Char('x');
        if (typing == Typing::SteadilyUnstored)
            commentaire.showText(text);
        else if (typing == Typing::Steadily || key++ % 22 < 10)
            commentaire.type(text);
        else
            return;
        ++stalls.keys;
    });
    keys.start(typing == Typing::InBurstsUnderLock ? 120 : 143);
    QObject::connect(&source, &data::DataSource::storesFailing, [&] { ++stalls.stores; });
    QEventLoop loop;
    QTimer::singleShot(int(typingSeconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    if (locker)
        locker->release();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("read"));
        db.setDatabaseName(path);
        bench::checkOpen(db);
        QSqlQuery query(db);
        check(query.exec(QStringLiteral("SELECT length(Commentaire) FROM mémo")), query);
        stalls.stored = query.next() ? query.value(0).toInt() : 0;
    }
    QSqlDatabase::removeDatabase(QStringLiteral("read"));
    return stalls;
}

struct Click
{
    double lastedMs = 0;
    double longestGapMs = 0;
    int notices = 0;
};

Click clickUnderLock(bool slices)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    makeDatabase(path, [](QSqlQuery &query) {
        for (const int week : {2, 10, 44})
            check(query.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (%1, "
                                            "'texte')")
                                 .arg(week)),
                  query);
    });
    QDir::setCurrent(dir.path());
    test::ScriptedDialogs dialogs;
    window::SystemClock clock;
    Click click;
    {
        window::Morvane window(dialogs, clock);
        window.load();
        if (!window.openDataSources()) {
            std::fprintf(stderr, "cannot open the window's file\n");
            std::exit(1);
        }
        window.show();
        QElapsedTimer started;
        started.start();
        while (!window.hasActivated() && started.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!slices)
            data::LockWait::setSlice({});
        window.findChild<QPlainTextEdit *>(QStringLiteral("commentaire"))
            ->appendPlainText(QStringLiteral("tapé"));
        test::Locker locker(path);
        QElapsedTimer clockOfGaps;
        clockOfGaps.start();
        qint64 last = clockOfGaps.elapsed();
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clockOfGaps.elapsed();
            click.longestGapMs = std::max(click.longestGapMs, double(now - last));
            last = now;
        });
        tick.start(tickMs);
        QEventLoop loop;
        QTimer::singleShot(50, &window, [&] {
            QElapsedTimer lasted;
            lasted.start();
            window.findChild<QPushButton *>(QStringLiteral("suivant"))->click();
            click.lastedMs = double(lasted.elapsed());
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
        });
        loop.exec();
        click.notices = int(dialogs.notices.size());
        locker.release();
    }
    QDir::setCurrent(QDir::tempPath());
    return click;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int brief = data::StoreRetry::Settings().lockWaitMs;
    const Stalls baseline = type(Typing::InBurstsUnderLock, data::busyTimeoutMs);
    const Stalls program = type(Typing::InBurstsUnderLock, brief);
    std::printf("typing for %.0f s under another program's lock, event loop stalls:\n",
                typingSeconds);
    std::printf("  store in place waiting as a move does: longest %7.0f ms, lost %7.0f ms\n",
                baseline.longestMs,
                baseline.lostMs);
    std::printf("  store in place waiting briefly:        longest %7.0f ms, lost %7.0f ms\n",
                program.longestMs,
                program.lostMs);
    std::printf("  ratio (brief / as a move): longest %.3f, lost %.3f\n",
                program.longestMs / baseline.longestMs,
                program.lostMs / baseline.lostMs);
    const Stalls unstored = type(Typing::SteadilyUnstored, brief);
    const Stalls stored = type(Typing::Steadily, brief);
    std::printf("typing steadily for %.0f s without a lock, event loop stalls:\n", typingSeconds);
    std::printf("  nothing stored:                        longest %7.0f ms, lost %7.0f ms\n",
                unstored.longestMs,
                unstored.lostMs);
    std::printf("  stored in place as the typing goes on: longest %7.0f ms, lost %7.0f ms "
                "(%d of %d keys in the file at the end)\n",
                stored.longestMs,
                stored.lostMs,
                stored.stored,
                stored.keys);
    std::printf("  ratio (stored / nothing stored): longest %.3f, lost %.3f\n",
                stored.longestMs / unstored.longestMs,
                stored.lostMs / std::max(unstored.lostMs, 1.0));
    const Click sleeping = clickUnderLock(false);
    const Click slicing = clickUnderLock(true);
    std::printf("one click on \">\" under another program's lock, a memo typed into:\n");
    std::printf("  the wait sleeping:                     click %7.0f ms, longest gap %7.0f ms\n",
                sleeping.lastedMs,
                sleeping.longestGapMs);
    std::printf("  the wait in slices of the event loop:  click %7.0f ms, longest gap %7.0f ms "
                "(%d notice)\n",
                slicing.lastedMs,
                slicing.longestGapMs,
                slicing.notices);
    std::printf("  ratio (slices / sleeping): longest gap %.3f; goal: click at most %d ms\n",
                slicing.longestGapMs / std::max(sleeping.longestGapMs, 1.0),
                data::busyTimeoutMs);
    return 0;
}
