/*
 * Exchanges one line for another over a Unix stream socket, even when the socket's path is too
 * long for sun_path. askSocket() connects to a SocketAddress, sends through sendAll() and reads up
 * to the first newline. The SocketAddress must live until connect() returns, since a shortened
 * path leads through the folder descriptor it holds open.
 */
#include "peers/unixsocket.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvane::peers {

SocketAddress::SocketAddress(const QByteArray &path)
{
    m_address.sun_family = AF_UNIX;
    if (path.isEmpty())
        return;
    if (fits(path)) {
        set(path);
        return;
    }
    // With descriptor 7, a long /folder/a.socket becomes /proc/self/fd/7/a.socket, so only the
    // file's name still weighs on the limit.
    const QFileInfo info(QFile::decodeName(path));
    m_folder = ::open(QFile::encodeName(info.absolutePath()).constData(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0)
        return;
    const QByteArray shorter = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(m_folder)
                               + '/' + QFile::encodeName(info.fileName());
    if (fits(shorter))
        set(shorter);
}

SocketAddress::~SocketAddress()
{
    if (m_folder >= 0)
        ::close(m_folder);
}

bool SocketAddress::fits(const QByteArray &path) const
{
    // Strictly less, to leave room for the terminating zero.
    return std::size_t(path.size()) < sizeof(m_address.sun_path);
}

void SocketAddress::set(const QByteArray &path)
{
    std::memcpy(m_address.sun_path, path.constData(), std::size_t(path.size()));
    m_valid = true;
}

bool sendAll(int descriptor, const QByteArray &bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a partial
        // send goes on from `at`.
        const ssize_t sent = ::send(descriptor,
                                    bytes.constData() + at,
                                    std::size_t(bytes.size() - at),
                                    MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
    }
    return true;
}

QByteArray askSocket(const QString &path,
                     const QByteArray &line,
                     int timeoutMs,
                     bool *reached,
                     qsizetype longestAnswer)
{
    if (reached)
        *reached = false;
    const SocketAddress address(QFile::encodeName(path));
    if (!address.isValid())
        return {};
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return {};
    // 2500 ms gives 2 s and 500000 µs. The limit holds for each send or receive, not for the whole
    // exchange.
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    QByteArray answer;
    if (::connect(descriptor, address.get(), SocketAddress::size()) == 0) {
        if (reached)
            *reached = true;
        if (sendAll(descriptor, line)) {
            char buffer[512];
            // The size is checked between reads, so the answer can pass longestAnswer by up to 511
            // bytes.
            while (!answer.contains('\n') && answer.size() < longestAnswer) {
                const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                answer.append(buffer, got);
            }
        }
    }
    ::close(descriptor);
    // An answer without its newline counts as none; bytes after the newline are dropped.
    const qsizetype end = answer.indexOf('\n');
    return end < 0 ? QByteArray() : answer.left(end);
}

} // namespace morvane::peers
