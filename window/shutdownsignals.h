#pragma once

#include <QObject>

class QSocketNotifier;

namespace morvane {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal delivered by the event loop, so that the
// window closes the normal way and stores what was typed. The handler itself only writes the
// signal number to a pipe, which is all a signal handler may safely do.
class ShutdownSignals final : public QObject
{
    Q_OBJECT

public:
    explicit ShutdownSignals(QObject *parent = nullptr);
    ~ShutdownSignals() override;

    // False when the pipe or a handler could not be set up.
    bool isInstalled() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void requested(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace morvane
