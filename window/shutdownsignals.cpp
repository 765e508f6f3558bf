/*
 * Carries signals from an asynchronous handler into the event loop over a non-blocking socket
 * pair. onSignal() writes the signal number as one byte, the notifier wakes readPipe() at the
 * other end, and requested() is emitted for each byte read. The descriptors and the installed flag
 * are shared by the whole process and torn down by the destructor, so only one object should exist
 * at a time.
 */
#include "window/shutdownsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvane::window {

namespace {

int pipeEnds[2] = {-1, -1};
bool handlersInstalled = false;
constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signalNumber)
{
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &number, 1);
}

} // namespace

bool ShutdownSignals::installHandlers()
{
    if (handlersInstalled)
        return true;
    // A pair left by an attempt that failed at sigaction() is used again.
    if (pipeEnds[0] < 0
        && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0)
        return false;
    for (const int signalNumber : handledSignals) {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
    handlersInstalled = true;
    return true;
}

ShutdownSignals::ShutdownSignals(QObject *parent)
    : QObject(parent)
{
    if (!installHandlers())
        return;
    m_notifier = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShutdownSignals::readPipe);
}

ShutdownSignals::~ShutdownSignals()
{
    // The default actions return before the ends are closed, so that no handler writes to a closed
    // or reused descriptor.
    for (const int signalNumber : handledSignals)
        std::signal(signalNumber, SIG_DFL);
    for (int &end : pipeEnds) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
    handlersInstalled = false;
}

void ShutdownSignals::readPipe()
{
    unsigned char number = 0;
    // The pair is non-blocking, so the loop ends once the waiting bytes are drained.
    while (::read(pipeEnds[1], &number, 1) == 1)
        Q_EMIT requested(number);
}

} // namespace morvane::window
