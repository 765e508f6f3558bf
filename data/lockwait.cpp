/*
 * Waits for SQLite's locks in slices of at most 10 ms. On the application's thread install()
 * registers onBusy(), which SQLite calls again as long as it answers non-zero; each call spends
 * one slice, in the given function or asleep, until the connection's limit or the shared budget
 * runs out. pause() takes the same slices outside SQLite. The slice, its depth and the budget are
 * unlocked statics, so they must be touched on that one thread.
 */
#include "data/lockwait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace morvane::data {

namespace {

struct Wait
{
    int longestMs = 0;
    QElapsedTimer since;
};

// The slice and the budget belong to the window's thread, the only one that runs slices.
LockWait::Slice &slice()
{
    static LockWait::Slice given;
    return given;
}

int &slicing()
{
    static int depth = 0;
    return depth;
}

std::optional<QElapsedTimer> &budgetSince()
{
    static std::optional<QElapsedTimer> since;
    return since;
}

int &budgetMs()
{
    static int milliseconds = 0;
    return milliseconds;
}

bool onWindowThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// With a limit of 25 ms and slices that end on time, the calls wait 10, 10 and 5 ms; the next
// finds nothing left and returns 0, which makes SQLite give up with SQLITE_BUSY.
int onBusy(void *context, int count)
{
    auto *wait = static_cast<Wait *>(context);
    if (count == 0)
        wait->since.start();
    const qint64 waited = wait->since.elapsed();
    qint64 left = wait->longestMs - waited;
    const bool windowThread = onWindowThread();
    if (windowThread && budgetSince())
        left = std::min(left, budgetMs() - budgetSince()->elapsed());
    if (left <= 0)
        return 0;
    const int now = int(std::min<qint64>(left, LockWait::sliceMs));
    // A wait met inside a running slice sleeps instead, so the event loop is not entered a second
    // time.
    if (windowThread && slice() && slicing() == 0) {
        ++slicing();
        slice()(now, int(waited));
        --slicing();
    } else {
        QThread::msleep(ulong(now));
    }
    return 1;
}

// One wait's state per connection, kept as long as the program: a handful of connections.
Wait *waitOf(sqlite3 *connection)
{
    // SQLite keeps the bare pointer, so each Wait stands on the heap: when the hash grows, the
    // shared_ptr moves and the Wait does not.
    static QHash<sqlite3 *, std::shared_ptr<Wait>> waits;
    std::shared_ptr<Wait> &wait = waits[connection];
    if (!wait)
        wait = std::make_shared<Wait>();
    return wait.get();
}

} // namespace

void LockWait::setSlice(Slice given)
{
    slice() = std::move(given);
}

bool LockWait::active()
{
    return slicing() > 0;
}

void LockWait::pause(int milliseconds)
{
    if (!onWindowThread() || !slice() || slicing() > 0) {
        QThread::msleep(ulong(milliseconds));
        return;
    }
    QElapsedTimer since;
    since.start();
    // What is left is taken from the clock, as a slice may run longer than asked.
    for (qint64 left = milliseconds; left > 0; left = milliseconds - since.elapsed()) {
        ++slicing();
        slice()(int(std::min<qint64>(left, sliceMs)), int(since.elapsed()));
        --slicing();
    }
}

void LockWait::install(sqlite3 *connection, int milliseconds)
{
    if (!onWindowThread()) {
        sqlite3_busy_timeout(connection, milliseconds);
        return;
    }
    Wait *wait = waitOf(connection);
    wait->longestMs = milliseconds;
    sqlite3_busy_handler(connection, onBusy, wait);
}

LockWait::Budget::Budget(int milliseconds)
    : m_outer(!budgetSince())
{
    if (!m_outer)
        return;
    budgetSince().emplace();
    budgetSince()->start();
    budgetMs() = milliseconds;
}

LockWait::Budget::~Budget()
{
    if (m_outer)
        budgetSince().reset();
}

} // namespace morvane::data
