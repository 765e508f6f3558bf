#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;
class QTimer;

// One window per file: the window that owns its file (peers/fileowner.h) listens on the file's
// local socket, and a second start on the same file asks it there to come to the front instead
// of opening a window of its own. Plain Unix sockets under the event loop: Qt's local sockets
// would bring in the network library, which costs every start-up its loading time.
//
// The protocol is one request per connection, one line each way: a request word and its
// arguments separated by single spaces ("raise TOKEN ID\n"), then the answer ("ok\n"). A
// request nobody answers, or malformed, gets no answer and its connection is closed.
namespace morvane::window {

// What a second start hands the first, so that the desktop lets the first take the focus: the
// launcher's activation token on Wayland, its start-up notification id on X11. Either or both
// may be empty.
struct ActivationRequest
{
    QByteArray waylandToken;
    QByteArray x11StartupId;

    // From the environment of this process, as the launcher set it.
    static ActivationRequest fromEnvironment();
};

// A request as it travels: its word and its arguments, each printable ASCII without blanks
// (an empty argument travels as "-").
struct WindowRequest
{
    QByteArray word;
    QList<QByteArray> arguments;

    QByteArray line() const;
    // The request a line holds, without its end; an empty word when it holds none.
    static WindowRequest fromLine(const QByteArray &line);
};

// Who sent the request being answered, as the kernel tells it of the socket's other end.
struct RequestPeer
{
    bool known = false;
    qint64 pid = 0;
    uint uid = 0;
};

class WindowServer final : public QObject
{
    Q_OBJECT

public:
    // Connections kept at once: a flood of them (from a program of this user, who alone may
    // connect) must never take the descriptors that the window's own files need. Beyond it, the
    // oldest is let go.
    static constexpr int mostConnections = 16;
    // A connection that has not sent its whole request by then is let go.
    static constexpr int idleMs = 2000;

    // What a request is answered with: one line, without its end; an empty answer sends
    // nothing.
    using Handler = std::function<QByteArray(const QList<QByteArray> &arguments)>;

    explicit WindowServer(QObject *parent = nullptr);
    ~WindowServer() override;

    // Listens on socketPath, of any length, replacing a socket left by a window that was
    // killed: only the file's owner calls this. False when the socket cannot be made.
    bool listen(const QString &socketPath);
    bool isListening() const { return m_descriptor >= 0; }

    // Answers the requests of that word from now on, in place of any handler it had.
    void answer(const QByteArray &word, const Handler &handler);

    int connectionCount() const { return int(m_connections.size()); }
    // The sender of the request a handler is answering.
    RequestPeer peer() const { return m_peer; }

Q_SIGNALS:
    void raiseRequested(const morvane::window::ActivationRequest &request);

private:
    struct Connection
    {
        QSocketNotifier *notifier;
        QTimer *idle;
        QByteArray received;
    };

    void takeConnections();
    void readFrom(int descriptor);
    bool forget(int descriptor);
    void drop(int descriptor);

    int m_descriptor = -1;
    QByteArray m_path;
    QSocketNotifier *m_listening = nullptr;
    QHash<int, Connection> m_connections;
    QList<int> m_order; // oldest first
    QHash<QByteArray, Handler> m_handlers;
    RequestPeer m_peer;
};

// Sends `request` to the window listening on socketPath (of any length) and returns its answer
// without the line's end; empty when nothing listens there or it does not answer within
// timeoutMs. Needs no application object.
QByteArray askWindow(const QString &socketPath, const WindowRequest &request, int timeoutMs);

// Asks the window listening on socketPath to come to the front. True once it has answered.
bool askToRaise(const QString &socketPath, const ActivationRequest &request, int timeoutMs);

} // namespace morvane::window
