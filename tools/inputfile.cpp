/*
 * Opens a regular file for a caller, or reads it into memory up to a limit, and explains a refusal
 * in French. Both ways in start with openPlainFile(), which gives a descriptor or an InputFailure;
 * whoever receives the descriptor must see it closed. An empty optional means success.
 */
#include "tools/inputfile.h"

#include "data/filefailure.h"
#include "newfile/messages.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace morvane::tools {

namespace {

InputFailure failed(const QString &path, data::FileFailure kind, int systemError)
{
    return {path, kind, systemError};
}

// A descriptor of the plain file at `path`, or why there is none.
std::variant<int, InputFailure> openPlainFile(const QString &path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer before fstat() could tell.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because later calls may change errno.
        const int cause = errno;
        return failed(path, data::fileFailureOfErrno(cause), cause);
    }
    struct stat status
    {};
    // The check is made on the open descriptor, so it holds for the very file that is read even if
    // the path changes meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return failed(path, data::FileFailure::NotAFile, 0);
    }
    return fd;
}

} // namespace

QString describeInputFailure(const InputFailure &failure)
{
    const QString cause = failure.kind == data::FileFailure::Other
                              ? QStringLiteral("le système l'a refusé (erreur système n° %1)")
                                    .arg(failure.systemError)
                              : data::fileFailureCause(failure.kind);
    return QStringLiteral("impossible de lire « %1 » : %2")
        .arg(newfile::shownPath(failure.path), cause);
}

std::optional<InputFailure> openInputFile(const QString &path, QFile *file)
{
    const auto opened = openPlainFile(path);
    if (const auto *refused = std::get_if<InputFailure>(&opened))
        return *refused;
    const int fd = std::get<int>(opened);
    // Once opened, the QFile closes the descriptor itself; if it refuses, the descriptor is closed
    // here.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(path, data::FileFailure::Other, 0);
    }
    return std::nullopt;
}

std::optional<InputFailure> readInputFile(const QString &path, qint64 limit, QByteArray *bytes)
{
    const auto opened = openPlainFile(path);
    if (const auto *refused = std::get_if<InputFailure>(&opened))
        return *refused;
    const int fd = std::get<int>(opened);
    bytes->clear();
    char buffer[65536];
    while (bytes->size() <= limit) {
        // Reads at most one byte past the limit, so the caller can tell a longer file from one
        // that just fits: with a limit of 10, a 25-byte file yields 11 bytes and a 10-byte file
        // yields 10.
        const qint64 wanted = qMin<qint64>(sizeof buffer, limit + 1 - bytes->size());
        const ssize_t got = ::read(fd, buffer, size_t(wanted));
        // A signal interrupted the read before any byte came, so it is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int cause = errno;
            ::close(fd);
            return failed(path, data::fileFailureOfErrno(cause), cause);
        }
        if (got == 0)
            break;
        bytes->append(buffer, qsizetype(got));
    }
    ::close(fd);
    return std::nullopt;
}

} // namespace morvane::tools
