#include "window/singlewindow.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace morvane {

namespace {

// One line each way: "raise <wayland token> <x11 startup id>\n" (a "-" for an empty one), then
// "ok\n" once the window has been brought forward.
const QByteArray raiseWord = QByteArrayLiteral("raise");
const QByteArray none = QByteArrayLiteral("-");
constexpr qsizetype longestRequest = 4096;

QByteArray field(const QByteArray &value)
{
    // Tokens and ids are printable and without blanks; anything else is not passed on.
    for (const char c : value) {
        if (c <= ' ' || c > '~')
            return none;
    }
    return value.isEmpty() ? none : value;
}

QByteArray unfield(const QByteArray &value)
{
    return value == none ? QByteArray() : value;
}

bool socketAddress(const QByteArray &path, sockaddr_un *address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof(address->sun_path))
        return false;
    std::memcpy(address->sun_path, path.constData(), std::size_t(path.size()));
    return true;
}

bool writeAll(int descriptor, const QByteArray &bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t written = ::send(descriptor,
                                       bytes.constData() + at,
                                       std::size_t(bytes.size() - at),
                                       MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
    }
    return true;
}

} // namespace

ActivationRequest ActivationRequest::fromEnvironment()
{
    return {qgetenv("XDG_ACTIVATION_TOKEN"), qgetenv("DESKTOP_STARTUP_ID")};
}

WindowServer::WindowServer(QObject *parent)
    : QObject(parent)
{}

WindowServer::~WindowServer()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        ::close(it.key());
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        ::unlink(m_path.constData());
    }
}

bool WindowServer::listen(const QString &socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address;
    if (m_descriptor >= 0 || !socketAddress(path, &address))
        return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return false;
    // The file's lock is ours: a socket found there is a killed window's.
    ::unlink(path.constData());
    const mode_t mask = ::umask(0077);
    const bool bound
        = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::umask(mask);
    if (!bound || ::listen(descriptor, 4) != 0) {
        ::close(descriptor);
        return false;
    }
    m_descriptor = descriptor;
    m_path = path;
    m_listening = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_listening, &QSocketNotifier::activated, this, &WindowServer::takeConnection);
    return true;
}

void WindowServer::handle(const QByteArray &word, const Handler &handler)
{
    m_handlers.insert(word, handler);
}

void WindowServer::takeConnection()
{
    for (;;) {
        const int descriptor
            = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0)
            return;
        auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        m_connections.insert(descriptor, {notifier, {}});
        connect(notifier, &QSocketNotifier::activated, this, [this, descriptor] {
            readFrom(descriptor);
        });
    }
}

void WindowServer::readFrom(int descriptor)
{
    const auto found = m_connections.find(descriptor);
    if (found == m_connections.end())
        return;
    Connection &connection = *found;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            drop(descriptor);
            return;
        }
        connection.received.append(buffer, got);
        if (connection.received.size() > longestRequest) {
            drop(descriptor);
            return;
        }
    }
    const qsizetype end = connection.received.indexOf('\n');
    if (end < 0)
        return;
    const QList<QByteArray> words = connection.received.left(end).trimmed().split(' ');
    if (words.size() == 3 && words.at(0) == raiseWord) {
        Q_EMIT raiseRequested({unfield(words.at(1)), unfield(words.at(2))});
        writeAll(descriptor, QByteArrayLiteral("ok\n"));
    } else if (const auto handler = m_handlers.constFind(words.at(0));
               handler != m_handlers.constEnd()) {
        found->notifier->setEnabled(false);
        found->notifier->deleteLater();
        m_connections.erase(found);
        (*handler)(descriptor, words);
        return;
    }
    drop(descriptor);
}

void WindowServer::drop(int descriptor)
{
    const auto found = m_connections.find(descriptor);
    if (found == m_connections.end())
        return;
    found->notifier->setEnabled(false);
    found->notifier->deleteLater();
    m_connections.erase(found);
    ::close(descriptor);
}

bool askToRaise(const QString &socketPath, const ActivationRequest &request, int timeoutMs)
{
    sockaddr_un address;
    if (!socketAddress(QFile::encodeName(socketPath), &address))
        return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    QByteArray answer;
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0
        && writeAll(descriptor,
                    raiseWord + ' ' + field(request.waylandToken) + ' '
                        + field(request.x11StartupId) + '\n')) {
        char buffer[16];
        while (!answer.contains('\n') && answer.size() < 16) {
            const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            answer.append(buffer, got);
        }
    }
    ::close(descriptor);
    return answer == "ok\n";
}

} // namespace morvane
