#include "sync/passlock.h"

#include "sync/syncstate.h"

#include "data/filefailure.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace morvane::sync {

namespace {

qint64 holderOf(int descriptor)
{
    char buffer[32] = {};
    const ssize_t got = ::pread(descriptor, buffer, sizeof(buffer) - 1, 0);
    return got > 0 ? QByteArray(buffer, int(got)).trimmed().toLongLong() : 0;
}

// Opens and locks `path`; -1 with *error when the wait ran out or the file cannot be made.
int lockFile(const QString &path,
             const QString &what,
             const QDeadlineTimer &deadline,
             const std::function<void(qint64)> &waiting,
             bool *told,
             QString *error)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                  0600);
    if (descriptor < 0) {
        *error = QStringLiteral("impossible de créer le verrou de synchronisation « %1 » : %2")
                     .arg(path, data::errnoCause(errno));
        return -1;
    }
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = QStringLiteral("impossible de poser le verrou de synchronisation « %1 » : %2")
                         .arg(path, data::errnoCause(errno));
            ::close(descriptor);
            return -1;
        }
        if (deadline.hasExpired()) {
            *error = QStringLiteral("une autre synchronisation %1 est en cours (processus %2) "
                                    "et n'a pas fini à temps ; relancez quand elle sera finie")
                         .arg(what)
                         .arg(holderOf(descriptor));
            ::close(descriptor);
            return -1;
        }
        if (!*told && waiting) {
            *told = true;
            waiting(holderOf(descriptor));
        }
        QThread::msleep(50);
    }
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

bool PassLock::take(const QString &databasePath,
                    const QUrl &url,
                    const QString &user,
                    int waitMs,
                    const std::function<void(qint64)> &waiting,
                    QString *error)
{
    release();
    const QString folder = SyncState::directory();
    if (!SyncState::prepareDirectory(error))
        return false;
    const QString account
        = user + QLatin1Char('@')
          + url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash).toString();
    const QString accountPath
        = folder + QStringLiteral("/compte-")
          + QString::fromLatin1(
              QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256).toHex().left(16))
          + QStringLiteral(".lock");
    const QDeadlineTimer deadline(waitMs);
    bool told = false;
    m_fileLock = lockFile(SyncState::pathFor(databasePath) + QStringLiteral(".lock"),
                          QStringLiteral("de « %1 »").arg(QDir::toNativeSeparators(databasePath)),
                          deadline,
                          waiting,
                          &told,
                          error);
    if (m_fileLock < 0)
        return false;
    m_accountLock = lockFile(accountPath,
                             QStringLiteral("du compte %1").arg(account),
                             deadline,
                             waiting,
                             &told,
                             error);
    if (m_accountLock < 0) {
        release();
        return false;
    }
    return true;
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
