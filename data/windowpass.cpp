#include "data/windowpass.h"

#include "data/fileowner.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace morvane::data {

namespace {

bool sendAll(int descriptor, const QByteArray &bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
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

constexpr int startWaitMs = 10000;
constexpr int answerWaitMs = 15000;
constexpr int doneWaitMs = 60000;

// The window's one-line answer, empty when it ended or did not answer in time.
QByteArray answerLine(int descriptor, int timeoutMs)
{
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    QByteArray answer;
    char buffer[512];
    while (!answer.contains('\n') && answer.size() < 4096) {
        const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};
        answer.append(buffer, got);
    }
    return answer.left(answer.indexOf('\n'));
}

// One request on a connection of its own, and its answer; *reached tells whether anything
// listened at all.
QByteArray ask(const QString &socketPath, const QByteArray &line, int timeoutMs, bool *reached)
{
    *reached = false;
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof(address.sun_path))
        return {};
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return {};
    QByteArray answer;
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
        *reached = true;
        if (sendAll(descriptor, line))
            answer = answerLine(descriptor, timeoutMs);
    }
    ::close(descriptor);
    return answer;
}

} // namespace

WindowPass::~WindowPass()
{
    done(false);
}

WindowPass::Start WindowPass::begin(const QString &databasePath)
{
    if (m_joined)
        return Start::Joined;
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    // A window that has just taken the file listens once its start-up work is done.
    const QDeadlineTimer deadline(startWaitMs);
    for (;;) {
        FileOwner probe(databasePath);
        if (probe.take() || probe.problem() != FileOwner::Problem::OwnedElsewhere)
            return Start::NoWindow;
        m_socketPath = probe.socketPath();
        probe.release();
        bool reached = false;
        const QByteArray answer = ask(m_socketPath,
                                      QByteArray(windowpass::passWord) + ' ' + pid + '\n',
                                      answerWaitMs,
                                      &reached);
        if (answer == "ready") {
            m_joined = true;
            return Start::Joined;
        }
        if (answer.startsWith("refused ")) {
            m_refusal = QString::fromUtf8(answer.mid(8));
            return Start::Refused;
        }
        // A window that answers otherwise does not take part: the command's own handling of
        // an owned file follows.
        if (reached || deadline.hasExpired())
            return Start::NoWindow;
        QThread::msleep(100);
    }
}

void WindowPass::done(bool succeeded, const QByteArray &cause, const QString &message)
{
    if (!m_joined)
        return;
    m_joined = false;
    // Within the window's longest request.
    const QByteArray text = message.toUtf8().left(2048).toBase64();
    const QByteArray line = QByteArray(windowpass::doneWord) + ' '
                            + QByteArray::number(qint64(::getpid())) + ' '
                            + (succeeded ? "ok" : "failed") + ' '
                            + (cause.isEmpty() ? QByteArray("-") : cause) + ' '
                            + (text.isEmpty() ? QByteArray("-") : text) + '\n';
    // A large directory takes the window a moment to read again.
    bool reached = false;
    ask(m_socketPath, line, doneWaitMs, &reached);
}

} // namespace morvane::data
