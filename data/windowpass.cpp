#include "data/windowpass.h"

#include "data/fileowner.h"

#include <QByteArray>
#include <QFile>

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

QByteArray oneLine(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\n', ' ');
    bytes.replace('\t', ' ');
    return bytes;
}

} // namespace

WindowPass::~WindowPass()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

WindowPass::Start WindowPass::begin(const QString &databasePath, int timeoutMs)
{
    if (m_descriptor >= 0 || !ownedElsewhere(databasePath))
        return m_descriptor >= 0 ? Start::Joined : Start::NoWindow;
    const QByteArray path = QFile::encodeName(ownerSocketPath(databasePath));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof(address.sun_path))
        return Start::NoWindow;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return Start::NoWindow;
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
        || !sendAll(descriptor, QByteArray(windowpass::passWord) + '\n')) {
        ::close(descriptor);
        return Start::NoWindow;
    }
    const QByteArray answer = answerLine(descriptor, timeoutMs);
    if (answer == "ready") {
        m_descriptor = descriptor;
        return Start::Joined;
    }
    ::close(descriptor);
    if (answer.startsWith("refused ")) {
        m_refusal = QString::fromUtf8(answer.mid(8));
        return Start::Refused;
    }
    // A window of an earlier version, or one that does not answer: left to the command's own
    // handling of an owned file.
    return Start::NoWindow;
}

void WindowPass::done(bool succeeded, const QByteArray &cause, const QString &message)
{
    if (m_descriptor < 0)
        return;
    const QByteArray line = QByteArray(windowpass::doneWord) + ' ' + (succeeded ? "ok" : "failed")
                            + ' ' + (cause.isEmpty() ? QByteArray("-") : cause) + '\t'
                            + oneLine(message) + '\n';
    // A large directory takes the window a moment to read again.
    if (sendAll(m_descriptor, line))
        answerLine(m_descriptor, 60000);
    ::close(m_descriptor);
    m_descriptor = -1;
}

} // namespace morvane::data
