#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// One pass at a time for a file and for an account: the timer's pass, one started by hand and
// the window's own each take the file's lock and the account's, in that order, in the state
// folder (beside what the last pass saw). The second waits for the first, then makes its own
// pass, which finds the first one's work done: nothing is sent twice and no collection made
// twice. A lock is an flock(2) on a file of its own, let go by the kernel however its process
// ends.
namespace morvane::sync {

class PassLock
{
public:
    PassLock() = default;
    PassLock(const PassLock &) = delete;
    PassLock &operator=(const PassLock &) = delete;
    ~PassLock();

    // Takes both locks, waiting up to waitMs for a pass that holds one; `waiting` is called
    // once, with the other pass's process id, if it must wait. False with *error in French
    // when the wait ran out or a lock file cannot be made.
    bool take(const QString &databasePath,
              const QUrl &url,
              const QString &user,
              int waitMs,
              const std::function<void(qint64 pid)> &waiting,
              QString *error);
    void release();

    // How long a pass waits for another by default: longer than a first pass of a thousand
    // persons takes.
    static constexpr int defaultWaitMs = 10 * 60 * 1000;

private:
    int m_fileLock = -1;
    int m_accountLock = -1;
};

} // namespace morvane::sync
