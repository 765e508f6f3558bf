#pragma once

// Between the sync and a real server, a proxy of the test's own for what no server does on
// demand: each answer goes through `onAnswer`, which may change its head or keep it back.
// One thread per connection, blocking sockets: the sync may run in the test's own thread.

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
    // The request's head and the answer's head (which it may change); false keeps the answer
    // back and holds the connection open, as a server that never answers.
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
    // A request or an answer: its head, and its body by Content-Length.
    static bool readMessage(QTcpSocket &socket, QByteArray *head, QByteArray *body)
    {
        QByteArray data;
        qsizetype end = -1;
        while ((end = data.indexOf("\r\n\r\n")) < 0) {
            if (!socket.waitForReadyRead(10000))
                return false;
            data += socket.readAll();
        }
        *head = data.left(end + 4);
        *body = data.mid(end + 4);
        qsizetype length = 0;
        for (const QByteArray &line : head->split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        while (body->size() < length) {
            if (!socket.waitForReadyRead(10000))
                return false;
            *body += socket.readAll();
        }
        return true;
    }

    void relay(qintptr descriptor)
    {
        QTcpSocket client, server;
        client.setSocketDescriptor(descriptor);
        server.connectToHost(QHostAddress::LocalHost, m_upstream);
        if (!server.waitForConnected(10000))
            return;
        QByteArray head, body;
        while (!m_stop.load() && readMessage(client, &head, &body)) {
            server.write(head + body);
            QByteArray answerHead, answerBody;
            if (!readMessage(server, &answerHead, &answerBody))
                return;
            if (!m_onAnswer(head, &answerHead)) {
                // Held: the connection stays open, silent, until the client goes.
                while (!m_stop.load() && client.state() == QAbstractSocket::ConnectedState)
                    client.waitForReadyRead(50);
                return;
            }
            client.write(answerHead + answerBody);
            client.waitForBytesWritten(10000);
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
