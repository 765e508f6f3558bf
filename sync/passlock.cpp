/*
 * Serialises passes with two flock(2) locks, one named after the database and one after the
 * account. take() drops what the object still holds, locks the file's lock and then the account's,
 * and ends with both or neither. Each lock file carries its holder's process id as text, for a
 * pass that finds it locked to report.
 */
#include "sync/passlock.h"

#include "sync/syncstate.h"

#include "data/filefailure.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace morvane::sync {

namespace {

// 0 when the file is empty or holds no number, as when its holder has the lock but has not written
// its id yet.
qint64 holderOf(int descriptor)
{
    char buffer[32] = {};
    const ssize_t got = ::pread(descriptor, buffer, sizeof(buffer) - 1, 0);
    return got > 0 ? QByteArray(buffer, int(got)).trimmed().toLongLong() : 0;
}

// Opens and locks `path`, waiting for its holder as `wait` says; -1 with *busy set to the
// holder's process when it may not wait, -1 with *error when the file cannot be made or locked.
int lockFile(const QString &path,
             PassLock::Wait wait,
             const std::function<void(qint64)> &waiting,
             bool *told,
             qint64 *busy,
             QString *error)
{
    // Close-on-exec keeps a program started during the pass from inheriting the descriptor, and
    // the lock with it.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                  0600);
    if (descriptor < 0) {
        *error = QStringLiteral("impossible de créer le verrou de synchronisation « %1 » : %2")
                     .arg(path, data::errnoCause(errno));
        return -1;
    }
    int operation = LOCK_EX | LOCK_NB;
    while (::flock(descriptor, operation) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            *error = QStringLiteral("impossible de poser le verrou de synchronisation « %1 » : %2")
                         .arg(path, data::errnoCause(errno));
            ::close(descriptor);
            return -1;
        }
        // The holder is reported as at least 1, because take() tells Busy from Failed by a holder
        // other than 0.
        if (wait == PassLock::Wait::NotAtAll) {
            *busy = std::max<qint64>(holderOf(descriptor), 1);
            ::close(descriptor);
            return -1;
        }
        if (!*told && waiting) {
            *told = true;
            waiting(holderOf(descriptor));
        }
        // Then the kernel wakes this pass once the other has let go, however it ends.
        operation = LOCK_EX;
    }
    // Emptied before writing: "812" and its line end over "40317" would leave a stray 7 on a
    // second line, and holderOf() would read 0. A failed write is ignored, since the lock holds
    // without the id.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(descriptor, 0) == 0)
        (void) !::pwrite(descriptor, pid.constData(), std::size_t(pid.size()), 0);
    return descriptor;
}

} // namespace

PassLock::~PassLock()
{
    release();
}

PassLock::Taken PassLock::take(const QString &databasePath,
                               const QUrl &url,
                               const QString &user,
                               Wait wait,
                               const std::function<void(qint64)> &waiting,
                               QString *error)
{
    release();
    m_holder = 0;
    const QString folder = SyncState::directory();
    if (!SyncState::prepareDirectory(error))
        return Taken::Failed;
    // The same address with or without its trailing slash, or with a user name inside it, gives
    // the same lock.
    const QString account
        = user + QLatin1Char('@')
          + url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash).toString();
    const QString accountPath
        = folder + QStringLiteral("/compte-")
          + QString::fromLatin1(
              QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256).toHex().left(16))
          + QStringLiteral(".lock");
    bool told = false;
    m_fileLock = lockFile(SyncState::pathFor(databasePath) + QStringLiteral(".lock"),
                          wait,
                          waiting,
                          &told,
                          &m_holder,
                          error);
    if (m_fileLock >= 0)
        m_accountLock = lockFile(accountPath, wait, waiting, &told, &m_holder, error);
    // Also catches a failed file lock: release() above left the account's descriptor at -1 and the
    // second lockFile() was skipped.
    if (m_accountLock < 0) {
        release();
        return m_holder != 0 ? Taken::Busy : Taken::Failed;
    }
    return Taken::Yes;
}

void PassLock::release()
{
    for (int *descriptor : {&m_accountLock, &m_fileLock}) {
        if (*descriptor >= 0)
            ::close(*descriptor);
        *descriptor = -1;
    }
}

} // namespace morvane::sync
