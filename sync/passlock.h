#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// One pass at a time for a file and for an account: the timer's pass, one started by hand and
// the window's own each take the file's lock and the account's, in that order, in the state
// folder (beside what the last pass saw). The second waits for the first as long as it runs,
// then makes its own pass, which finds the first one's work done: nothing is sent twice and no
// collection made twice; or, for the timer's, leaves the work to the first at once. A lock is an flock(2) on a file of its own, let go by the kernel however its process
// ends.
namespace morvane::sync {

class PassLock
{
public:
    PassLock() = default;
    PassLock(const PassLock &) = delete;
    PassLock &operator=(const PassLock &) = delete;
    ~PassLock();

    enum class Wait {
        // As long as the other pass runs: it ends by itself when its server has answered
        // nothing for a while, and its lock goes with its process however that ends.
        UntilFree,
        NotAtAll, // the other pass does this one's work
    };
    enum class Taken { Yes, Busy, Failed };

    // Takes both locks; `waiting` is called once, with the other pass's process id, if it
    // holds one and this pass waits for it. Busy (with holder()) when another pass holds one
    // and `wait` is NotAtAll; Failed with *error in French when a lock file cannot be made.
    [[nodiscard]] Taken take(const QString &databasePath,
                             const QUrl &url,
                             const QString &user,
                             Wait wait,
                             const std::function<void(qint64 pid)> &waiting,
                             QString *error);
    void release();
    // The process of the pass that made take() answer Busy.
    qint64 holder() const { return m_holder; }

private:
    int m_fileLock = -1;
    int m_accountLock = -1;
    qint64 m_holder = 0;
};

} // namespace morvane::sync
