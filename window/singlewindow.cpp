/*
 * Exchanges one-line requests and answers over a Unix socket, with both the serving and the asking
 * side here. takeConnections() gives each accepted connection a notifier and an idle timer;
 * readFrom() collects bytes up to a newline, finds the handler registered for the first word
 * through answer(), sends its reply and closes, so a connection carries one request.
 * WindowRequest::line() and fromLine() are the two halves of the wire format and must change
 * together. listen() removes whatever is at the path, so the caller must already hold the file's
 * lock.
 */
#include "window/singlewindow.h"

#include "peers/unixsocket.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace morvane::window {

namespace {

const QByteArray raiseWord = QByteArrayLiteral("raise");
// Holds the place of an empty argument, so that the number and order of arguments survive the
// split on blanks.
const QByteArray none = QByteArrayLiteral("-");
const QByteArray okAnswer = QByteArrayLiteral("ok");
constexpr qsizetype longestRequest = 4096;
constexpr int longestAnswer = 4096;
// Descriptors ran out (other files of the window, or the system's): listening again at once
// would find the same, over and over.
constexpr int pauseWhenOutOfDescriptorsMs = 250;

QByteArray field(const QByteArray &value)
{
    // Tokens and ids are printable and without blanks; anything else is not passed on.
    for (const char c : value) {
        // One bad character discards the whole value: "a b" is sent as "-", since its blank would
        // otherwise make two arguments. Bytes above 127 fail one of the two tests whether char is
        // signed or not.
        if (c <= ' ' || c > '~')
            return none;
    }
    return value.isEmpty() ? none : value;
}

QByteArray unfield(const QByteArray &value)
{
    return value == none ? QByteArray() : value;
}

} // namespace

ActivationRequest ActivationRequest::fromEnvironment()
{
    return {qgetenv("XDG_ACTIVATION_TOKEN"), qgetenv("DESKTOP_STARTUP_ID")};
}

QByteArray WindowRequest::line() const
{
    QByteArray text = word;
    // The word "raise" with the arguments "abc" and an empty one gives "raise abc -" and a
    // newline.
    for (const QByteArray &argument : arguments)
        text += ' ' + field(argument);
    return text + '\n';
}

WindowRequest WindowRequest::fromLine(const QByteArray &line)
{
    // An empty line still splits into one empty word, hence the second test below; the result is a
    // request with an empty word.
    QList<QByteArray> words = line.trimmed().split(' ');
    if (words.isEmpty() || words.first().isEmpty())
        return {};
    WindowRequest request{words.takeFirst(), {}};
    for (const QByteArray &word : std::as_const(words))
        request.arguments.push_back(unfield(word));
    return request;
}

WindowServer::WindowServer(QObject *parent)
    : QObject(parent)
{
    // An empty return value makes readFrom() close the connection without a reply.
    answer(raiseWord, [this](const QList<QByteArray> &arguments) {
        if (arguments.size() != 2)
            return QByteArray();
        Q_EMIT raiseRequested({arguments.at(0), arguments.at(1)});
        return okAnswer;
    });
}

WindowServer::~WindowServer()
{
    // Only the descriptors need closing by hand; the notifiers and timers are children of this
    // object.
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        ::close(it.key());
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        ::unlink(m_path.constData());
    }
}

void WindowServer::answer(const QByteArray &word, const Handler &handler)
{
    m_handlers.insert(word, handler);
}

bool WindowServer::listen(const QString &socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    const peers::SocketAddress address(path);
    // Tested before the unlink() below, so a second call cannot remove the socket already being
    // served.
    if (m_descriptor >= 0 || !address.isValid())
        return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return false;
    // The file's lock is ours: a socket found there is a killed window's.
    ::unlink(path.constData());
    // bind() creates the socket file, so the mask is narrowed around it and the file belongs to
    // its owner alone from the start. The mask is shared by the whole process and is put back at
    // once.
    const mode_t mask = ::umask(0077);
    const bool bound = ::bind(descriptor, address.get(), peers::SocketAddress::size()) == 0;
    ::umask(mask);
    if (!bound || ::listen(descriptor, 4) != 0) {
        ::close(descriptor);
        return false;
    }
    // Recorded only after bind() and listen() have both succeeded, as the destructor unlinks
    // m_path whenever m_descriptor is set.
    m_descriptor = descriptor;
    m_path = path;
    m_listening = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_listening, &QSocketNotifier::activated, this, &WindowServer::takeConnections);
    return true;
}

void WindowServer::takeConnections()
{
    // A few at a time, so that a flood never keeps the event loop from the window's own work.
    for (int taken = 0; taken < mostConnections; ++taken) {
        const int descriptor
            = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Still readable: the notifier would call again at once, without end.
                m_listening->setEnabled(false);
                QTimer::singleShot(pauseWhenOutOfDescriptorsMs, this, [this] {
                    m_listening->setEnabled(true);
                });
            }
            return;
        }
        // The connection held longest makes room, so that silent clients cannot keep a new one
        // out.
        if (m_connections.size() >= mostConnections)
            drop(m_order.first());
        auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        auto *idle = new QTimer(this);
        idle->setSingleShot(true);
        // Started once and not restarted by readFrom(), so it limits the whole time a request may
        // take, even for a client that sends byte by byte.
        idle->start(idleMs);
        m_connections.insert(descriptor, {notifier, idle, {}});
        m_order.push_back(descriptor);
        connect(notifier, &QSocketNotifier::activated, this, [this, descriptor] {
            readFrom(descriptor);
        });
        connect(idle, &QTimer::timeout, this, [this, descriptor] { drop(descriptor); });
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
        // Zero means that the client has closed its end, so a client must keep it open until it
        // has its answer.
        if (got <= 0) {
            drop(descriptor);
            return;
        }
        connection.received.append(buffer, got);
        // Checked after each chunk, so the buffer exceeds the limit by at most 512 bytes before
        // the connection is dropped.
        if (connection.received.size() > longestRequest) {
            drop(descriptor);
            return;
        }
    }
    // An unfinished line stays in `received` until more bytes come or the idle timer drops the
    // connection.
    const qsizetype end = connection.received.indexOf('\n');
    if (end < 0)
        return;
    // Parsed into its own byte arrays now, because `connection` refers into the entry that
    // forget() erases.
    const WindowRequest request = WindowRequest::fromLine(connection.received.left(end));
    const auto handler = m_handlers.constFind(request.word);
    // The handler may run the event loop (a window brought forward), where this connection
    // must not be read again: it is no longer one of those kept, only answered.
    forget(descriptor);
    if (handler != m_handlers.constEnd()) {
        // The credentials of the process that connected, which no request can claim.
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        // Set only while the handler runs; it keeps its default value if the credentials cannot be
        // read.
        m_peer = {};
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
            m_peer = {true, qint64(credentials.pid), uint(credentials.uid)};
        const QByteArray reply = (*handler)(request.arguments);
        m_peer = {};
        // The newline ends the answer, so a reply containing one is held back just like an empty
        // reply.
        if (!reply.isEmpty() && !reply.contains('\n'))
            peers::sendAll(descriptor, reply + '\n');
    }
    ::close(descriptor);
}

// Leaves the descriptor open for the caller to close. The notifier and timer are deleted later
// because this can run inside a slot that one of them has called.
bool WindowServer::forget(int descriptor)
{
    const auto found = m_connections.find(descriptor);
    if (found == m_connections.end())
        return false;
    found->notifier->setEnabled(false);
    found->notifier->deleteLater();
    found->idle->stop();
    found->idle->deleteLater();
    m_connections.erase(found);
    m_order.removeOne(descriptor);
    return true;
}

void WindowServer::drop(int descriptor)
{
    // When the connection is no longer kept, readFrom() may still be answering on it and will
    // close it itself; a second close could hit another file given the same number.
    if (forget(descriptor))
        ::close(descriptor);
}

QByteArray askWindow(const QString &socketPath, const WindowRequest &request, int timeoutMs)
{
    return peers::askSocket(socketPath, request.line(), timeoutMs, nullptr, longestAnswer);
}

bool askToRaise(const QString &socketPath, const ActivationRequest &request, int timeoutMs)
{
    // Only the exact answer "ok" counts; any other outcome returns false.
    return askWindow(socketPath,
                     {raiseWord, {request.waylandToken, request.x11StartupId}},
                     timeoutMs)
           == okAnswer;
}

} // namespace morvane::window
