#pragma once

// Between the sync and a real server, a proxy of the test's own for what no server does on
// demand: each answer goes through `onAnswer`, which may change its head or keep it back.
// One thread per connection, blocking sockets: the sync may run in the test's own thread. An
// answer goes on as its server sent it, by its length, in chunks or up to the close.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace morvane::test {

class RelayProxy
{
public:
    // The request (its head, then its body) and the answer's head (which it may change); false
    // keeps the answer back and holds the connection open, as a server that never answers.
    using OnAnswer = std::function<bool(const QByteArray &request, QByteArray *answer)>;

    RelayProxy(quint16 upstream, OnAnswer onAnswer)
        : m_upstream(upstream)
        , m_onAnswer(std::move(onAnswer))
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        m_thread = std::thread([this] { serve(); });
        while (!m_listening.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RelayProxy(const RelayProxy &) = delete;
    RelayProxy &operator=(const RelayProxy &) = delete;
    ~RelayProxy()
    {
        m_stop.store(true);
        m_thread.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }

private:
    // Waits for more of what `socket` sends, appending it to `data`; false once the peer has
    // gone or said nothing for 10 s.
    static bool more(QTcpSocket &socket, QByteArray *data)
    {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return false;
        *data += socket.readAll();
        return true;
    }

    static QByteArray header(const QByteArray &head, const QByteArray &name)
    {
        for (const QByteArray &line : head.split('\n'))
            if (line.toLower().startsWith(name + ':'))
                return line.mid(name.size() + 1).trimmed().toLower();
        return {};
    }

    // A request or an answer: its head, and its body as it came (by Content-Length, in chunks
    // read by their sizes as they arrive, or up to the close of an answer that gives neither).
    // `request` is the head of the request an answer is for, empty for a request.
    static bool readMessage(QTcpSocket &socket,
                            const QByteArray &request,
                            QByteArray *head,
                            QByteArray *body)
    {
        QByteArray data;
        qsizetype end = -1;
        while ((end = data.indexOf("\r\n\r\n")) < 0)
            if (!more(socket, &data))
                return false;
        *head = data.left(end + 4);
        *body = data.mid(end + 4);
        const int status = request.isEmpty() ? 0 : head->mid(9, 3).toInt();
        if (!request.isEmpty()
            && (request.startsWith("HEAD ") || status / 100 == 1 || status == 204
                || status == 304)) {
            return true;
        }
        if (header(*head, "transfer-encoding").contains("chunked")) {
            qsizetype at = 0; // where the next chunk's size line begins
            for (;;) {
                qsizetype line = -1;
                while ((line = body->indexOf("\r\n", at)) < 0)
                    if (!more(socket, body))
                        return false;
                bool ok = false;
                const qint64 size
                    = body->mid(at, line - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok)
                    return false;
                if (size == 0) {
                    // The last chunk, then trailers up to an empty line.
                    qsizetype trailers = line + 2;
                    for (;;) {
                        qsizetype next = -1;
                        while ((next = body->indexOf("\r\n", trailers)) < 0)
                            if (!more(socket, body))
                                return false;
                        if (next == trailers) {
                            body->truncate(next + 2);
                            return true;
                        }
                        trailers = next + 2;
                    }
                }
                at = line + 2 + size + 2;
                while (body->size() < at)
                    if (!more(socket, body))
                        return false;
            }
        }
        const QByteArray length = header(*head, "content-length");
        if (!length.isEmpty()) {
            while (body->size() < length.toLongLong())
                if (!more(socket, body))
                    return false;
            return true;
        }
        if (request.isEmpty())
            return true; // a request without a length has no body
        // An answer that gives no length ends where its server closes the connection.
        while (socket.state() == QAbstractSocket::ConnectedState && more(socket, body)) {
        }
        *body += socket.readAll();
        return true;
    }

    void relay(qintptr descriptor)
    {
        QTcpSocket client, server;
        client.setSocketDescriptor(descriptor);
        QByteArray head, body;
        while (!m_stop.load() && readMessage(client, {}, &head, &body)) {
            // A server that closed the connection after its last answer gets a new one.
            if (server.state() != QAbstractSocket::ConnectedState) {
                server.abort();
                server.connectToHost(QHostAddress::LocalHost, m_upstream);
                if (!server.waitForConnected(10000))
                    return;
            }
            server.write(head + body);
            QByteArray answerHead, answerBody;
            if (!readMessage(server, head, &answerHead, &answerBody))
                return;
            if (!m_onAnswer(head + body, &answerHead)) {
                // Held: the connection stays open, silent, until the client goes.
                while (!m_stop.load() && client.state() == QAbstractSocket::ConnectedState)
                    client.waitForReadyRead(50);
                return;
            }
            client.write(answerHead + answerBody);
            client.waitForBytesWritten(10000);
            if (header(answerHead, "connection").contains("close")) {
                client.disconnectFromHost();
                if (client.state() != QAbstractSocket::UnconnectedState)
                    client.waitForDisconnected(10000);
                return;
            }
        }
    }

    void serve()
    {
        QTcpServer listener;
        listener.listen(QHostAddress::LocalHost, m_port);
        m_listening.store(true);
        std::vector<std::thread> connections;
        while (!m_stop.load()) {
            if (!listener.waitForNewConnection(50))
                continue;
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                const qintptr descriptor = socket->socketDescriptor();
                socket->setParent(nullptr);
                // The socket's descriptor goes to a thread of its own.
                const qintptr taken = ::dup(int(descriptor));
                delete socket;
                connections.emplace_back([this, taken] { relay(taken); });
            }
        }
        for (std::thread &connection : connections)
            connection.join();
    }

    quint16 m_upstream;
    OnAnswer m_onAnswer;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_listening{false};
};

} // namespace morvane::test
