#include "window/singlewindow.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace morvane {

namespace {

// One line each way: "raise <wayland token> <x11 startup id>\n" (a "-" for an empty one), then
// "ok\n" once the window has been brought forward.
const QByteArray raiseWord = QByteArrayLiteral("raise");
const QByteArray none = QByteArrayLiteral("-");
constexpr qint64 longestRequest = 4096;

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

} // namespace

ActivationRequest ActivationRequest::fromEnvironment()
{
    return {qgetenv("XDG_ACTIVATION_TOKEN"), qgetenv("DESKTOP_STARTUP_ID")};
}

WindowServer::WindowServer(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &WindowServer::takeConnection);
}

bool WindowServer::listen(const QString &socketPath)
{
    QLocalServer::removeServer(socketPath);
    return m_server->listen(socketPath);
}

void WindowServer::takeConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > longestRequest)
                    socket->abort();
                return;
            }
            const QList<QByteArray> words = socket->readLine(longestRequest).trimmed().split(' ');
            if (words.size() != 3 || words.at(0) != raiseWord) {
                socket->abort();
                return;
            }
            Q_EMIT raiseRequested({unfield(words.at(1)), unfield(words.at(2))});
            socket->write("ok\n");
            socket->disconnectFromServer();
        });
    }
}

bool askToRaise(const QString &socketPath, const ActivationRequest &request, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(raiseWord + ' ' + field(request.waylandToken) + ' '
                 + field(request.x11StartupId) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

} // namespace morvane
