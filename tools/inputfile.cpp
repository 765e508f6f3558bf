#include "tools/inputfile.h"

#include "data/filefailure.h"
#include "newfile/messages.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::tools {

namespace {

QString refusal(const QString &path, data::FileFailure failure, int systemError)
{
    const QString cause
        = failure == data::FileFailure::Other
              ? QStringLiteral("le système l'a refusé (erreur système n° %1)").arg(systemError)
              : data::fileFailureCause(failure);
    return QStringLiteral("impossible de lire « %1 » : %2").arg(newfile::shownPath(path), cause);
}

// A descriptor of the plain file at `path`, or -1 with *error.
int openPlainFile(const QString &path, QString *error)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer before fstat() could tell.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        *error = refusal(path, data::fileFailureOfErrno(cause), cause);
        return -1;
    }
    struct stat status
    {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *error = refusal(path, data::FileFailure::NotAFile, 0);
        return -1;
    }
    return fd;
}

} // namespace

bool openInputFile(const QString &path, QFile *file, QString *error)
{
    const int fd = openPlainFile(path, error);
    if (fd < 0)
        return false;
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = refusal(path, data::FileFailure::Other, 0);
        return false;
    }
    return true;
}

bool readInputFile(const QString &path, qint64 limit, QByteArray *bytes, QString *error)
{
    const int fd = openPlainFile(path, error);
    if (fd < 0)
        return false;
    bytes->clear();
    char buffer[65536];
    while (bytes->size() <= limit) {
        const qint64 wanted = qMin<qint64>(sizeof buffer, limit + 1 - bytes->size());
        const ssize_t got = ::read(fd, buffer, size_t(wanted));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int cause = errno;
            ::close(fd);
            *error = refusal(path, data::fileFailureOfErrno(cause), cause);
            return false;
        }
        if (got == 0)
            break;
        bytes->append(buffer, qsizetype(got));
    }
    ::close(fd);
    return true;
}

} // namespace morvane::tools
