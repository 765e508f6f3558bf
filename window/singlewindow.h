#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

// One window per file: the window that owns its file (data/fileowner.h) listens on the file's
// local socket, and a second start on the same file asks it there to come to the front instead
// of opening a window of its own. Plain Unix sockets under the event loop: Qt's local sockets
// would bring in the network library, which costs every start-up its loading time.
namespace morvane {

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

class WindowServer final : public QObject
{
    Q_OBJECT

public:
    explicit WindowServer(QObject *parent = nullptr);
    ~WindowServer() override;

    // Listens on socketPath, replacing a socket left by a window that was killed: only the
    // file's owner calls this. False when the socket cannot be made.
    bool listen(const QString &socketPath);

    // A request whose first word is `word` goes to `handler` with its connection, which the
    // handler then owns and closes: for exchanges that outlast one answer.
    using Handler = std::function<void(int descriptor, const QList<QByteArray> &words)>;
    void handle(const QByteArray &word, const Handler &handler);

Q_SIGNALS:
    void raiseRequested(const morvane::ActivationRequest &request);

private:
    struct Connection
    {
        QSocketNotifier *notifier;
        QByteArray received;
    };

    void takeConnection();
    void readFrom(int descriptor);
    void drop(int descriptor);

    int m_descriptor = -1;
    QByteArray m_path;
    QSocketNotifier *m_listening = nullptr;
    QHash<int, Connection> m_connections;
    QHash<QByteArray, Handler> m_handlers;
};

// Asks the window listening on socketPath to come to the front. True once it has answered;
// false when nothing listens there or it does not answer within timeoutMs. Needs no
// application object.
bool askToRaise(const QString &socketPath, const ActivationRequest &request, int timeoutMs);

} // namespace morvane
