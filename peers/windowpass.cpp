#include "peers/windowpass.h"

#include "peers/fileowner.h"
#include "peers/unixsocket.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>

#include <unistd.h>

namespace morvane::peers {

namespace {

constexpr int startWaitMs = 10000;
constexpr int answerWaitMs = 15000;
constexpr int doneWaitMs = 60000;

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
        const QByteArray answer = askSocket(m_socketPath,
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
    askSocket(m_socketPath, line, doneWaitMs, &reached);
}

} // namespace morvane::peers
