#pragma once

#include <QObject>

class QSocketNotifier;

namespace morvane::window {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal delivered by the event loop, so that the
// window closes the normal way and stores what was typed. The handler itself only writes the
// signal number to a pipe, which is all a signal handler may safely do.
class ShutdownSignals final : public QObject
{
    Q_OBJECT

public:
    // Sets up the pipe and the handlers; main() calls it before anything else, so that a
    // signal that comes before the event loop runs (while the display is opened, or a box
    // shows) is kept in the pipe and acted on as soon as an object of this class reads it.
    // Calling it again does nothing. False when the pipe or a handler could not be set up.
    static bool installHandlers();

    // Reads the pipe from the event loop, installing the handlers first if need be.
    explicit ShutdownSignals(QObject *parent = nullptr);
    ~ShutdownSignals() override;

Q_SIGNALS:
    void requested(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace morvane::window
