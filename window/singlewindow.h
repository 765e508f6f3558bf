#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;

// One window per file: the window that owns its file (data/fileowner.h) listens on the file's
// socket, and a second start on the same file asks it there to come to the front instead of
// opening a window of its own.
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

    // Listens on socketPath, replacing a socket left by a window that was killed: only the
    // file's owner calls this. False when the socket cannot be made.
    bool listen(const QString &socketPath);

Q_SIGNALS:
    void raiseRequested(const morvane::ActivationRequest &request);

private:
    void takeConnection();

    QLocalServer *m_server = nullptr;
};

// Asks the window listening on socketPath to come to the front. True once it has answered;
// false when nothing listens there or it does not answer within timeoutMs. Needs a
// QCoreApplication.
bool askToRaise(const QString &socketPath, const ActivationRequest &request, int timeoutMs);

} // namespace morvane
