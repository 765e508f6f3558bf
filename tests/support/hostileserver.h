#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

// An HTTP server of the tests' own, in the test's thread, for the faults no real server makes on
// demand: a redirect to another host, an answer that trickles, a listing of any length made as
// it is sent, bytes that are not UTF-8, a real server's answers rewritten on their way. Each request is answered by the handler the test gives;
// plain HTTP, or HTTPS with the certificate and key files given.
namespace morvane::test {

class HostileServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct Answer
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // One byte of `body` every `trickleMs` milliseconds, when not 0.
        int trickleMs = 0;
        // A body made as it is sent, in `parts` chunks: part(0), part(1)... The server holds
        // one part at a time, so that its memory is not the client's to measure.
        qint64 parts = 0;
        std::function<QByteArray(qint64)> part;
    };

    using Handler = std::function<Answer(const Request &)>;

    explicit HostileServer(Handler handler)
        : m_handler(std::move(handler))
    {}

    // HTTPS from now on, with a certificate and a key in PEM files; false when they cannot be
    // read.
    bool useTls(const QString &certificateFile, const QString &keyFile)
    {
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile);
        QFile keyIn(keyFile);
        if (chain.isEmpty() || !keyIn.open(QIODevice::ReadOnly))
            return false;
        const QSslKey key(&keyIn, QSsl::Rsa);
        if (key.isNull())
            return false;
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setLocalCertificateChain(chain);
        ssl.setPrivateKey(key);
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(ssl);
        m_server = std::move(server);
        return true;
    }

    bool listen(const QHostAddress &address = QHostAddress(QStringLiteral("127.0.0.1")),
                quint16 port = 0)
    {
        if (!m_server)
            m_server = std::make_unique<QTcpServer>();
        QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, [this]() {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                serve(socket);
        });
        return m_server->listen(address, port);
    }

    QString url(const QByteArray &path = "/") const
    {
        return QStringLiteral("%1://%2:%3%4")
            .arg(qobject_cast<QSslServer *>(m_server.get()) ? QStringLiteral("https")
                                                            : QStringLiteral("http"),
                 m_server->serverAddress().toString())
            .arg(m_server->serverPort())
            .arg(QString::fromLatin1(path));
    }

    // Every request received so far, in order.
    const QList<Request> &requests() const { return m_requests; }

private:
    struct Connection
    {
        QByteArray in;
        QByteArray pending; // of a trickle, still to send
        qint64 nextPart = 0;
        Answer answer;
        bool busy = false;
    };

    void serve(QTcpSocket *socket)
    {
        auto connection = std::make_shared<Connection>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection]() {
            connection->in += socket->readAll();
            next(socket, connection);
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, connection]() {
            if (connection->busy && connection->answer.parts > 0 && socket->bytesToWrite() < 65536)
                writeParts(socket, connection);
        });
    }

    // Answers the next whole request that came in, if any and if none is still being sent.
    void next(QTcpSocket *socket, const std::shared_ptr<Connection> &connection)
    {
        if (connection->busy)
            return;
        const qsizetype headEnd = connection->in.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = connection->in.left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (connection->in.size() < headEnd + 4 + length)
            return;
        request.body = connection->in.mid(headEnd + 4, length);
        connection->in.remove(0, headEnd + 4 + length);
        m_requests << request;

        connection->answer = m_handler(request);
        connection->busy = true;
        const Answer &answer = connection->answer;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Answer\r\n";
        for (const auto &[name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        if (answer.parts > 0)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        head += "\r\n";
        socket->write(head);
        if (answer.parts > 0) {
            connection->nextPart = 0;
            writeParts(socket, connection);
        } else if (answer.trickleMs > 0) {
            connection->pending = answer.body;
            trickle(socket, connection);
        } else {
            socket->write(answer.body);
            done(socket, connection);
        }
    }

    void trickle(QTcpSocket *socket, const std::shared_ptr<Connection> &connection)
    {
        if (connection->pending.isEmpty()) {
            done(socket, connection);
            return;
        }
        socket->write(connection->pending.left(1));
        connection->pending.remove(0, 1);
        const QPointer<QTcpSocket> alive(socket);
        QTimer::singleShot(connection->answer.trickleMs, socket, [this, alive, connection]() {
            if (alive && alive->state() == QAbstractSocket::ConnectedState)
                trickle(alive, connection);
        });
    }

    void writeParts(QTcpSocket *socket, const std::shared_ptr<Connection> &connection)
    {
        Answer &answer = connection->answer;
        while (connection->nextPart < answer.parts && socket->bytesToWrite() < 65536) {
            const QByteArray part = answer.part(connection->nextPart++);
            if (!part.isEmpty())
                socket->write(QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
        }
        if (connection->nextPart == answer.parts) {
            socket->write("0\r\n\r\n");
            answer.parts = 0;
            done(socket, connection);
        }
    }

    void done(QTcpSocket *socket, const std::shared_ptr<Connection> &connection)
    {
        connection->busy = false;
        next(socket, connection);
    }

    Handler m_handler;
    std::unique_ptr<QTcpServer> m_server;
    QList<Request> m_requests;
};

// `request` sent on to the real server at `to` (plain HTTP) and its answer brought back whole,
// for a proxy that rewrites what a real server says. The test's thread waits for it: the real
// server is another process.
inline HostileServer::Answer forward(const HostileServer::Request &request, const QUrl &to)
{
    HostileServer::Answer answer;
    answer.status = 502;
    QTcpSocket socket;
    socket.connectToHost(to.host(), quint16(to.port()));
    if (!socket.waitForConnected(10000))
        return answer;
    QByteArray head = request.method + ' ' + request.path + " HTTP/1.1\r\n";
    for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it) {
        if (it.key() != "connection" && it.key() != "content-length"
            && it.key() != "accept-encoding")
            head += it.key() + ": " + it.value() + "\r\n";
    }
    // The request's own Host stays, so that what the real server writes of its own address is
    // the proxy's.
    head += "Connection: close\r\nContent-Length: " + QByteArray::number(request.body.size())
            + "\r\n\r\n";
    socket.write(head + request.body);
    QByteArray in;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        in += socket.readAll();
    in += socket.readAll();
    const qsizetype headEnd = in.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return answer;
    const QList<QByteArray> lines = in.left(headEnd).split('\n');
    answer.status = lines.value(0).split(' ').value(1).toInt();
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        const QByteArray name = lines.at(i).left(colon).trimmed();
        const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0)
            chunked = true;
        else if (colon > 0 && name.compare("content-length", Qt::CaseInsensitive) != 0
                 && name.compare("connection", Qt::CaseInsensitive) != 0)
            answer.headers << qMakePair(name, value);
    }
    QByteArray body = in.mid(headEnd + 4);
    if (chunked) {
        QByteArray whole;
        qsizetype at = 0;
        while (true) {
            const qsizetype end = body.indexOf("\r\n", at);
            const qsizetype size = end < 0 ? 0 : body.mid(at, end - at).toLongLong(nullptr, 16);
            if (size <= 0)
                break;
            whole += body.mid(end + 2, size);
            at = end + 2 + size + 2;
        }
        body = whole;
    }
    answer.body = body;
    return answer;
}

// What a small CardDAV/CalDAV server answers, for the server above.
namespace dav {

inline const QByteArray namespaces
    = "xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
      "xmlns:cal=\"urn:ietf:params:xml:ns:caldav\"";

inline QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus " + namespaces + ">"
           + responses + "</d:multistatus>";
}

inline QByteArray response(const QByteArray &href, const QByteArray &properties)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + properties
           + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

inline QByteArray card(const QByteArray &uid, const QByteArray &name)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:;" + name
           + ";;;\r\nEND:VCARD\r\n";
}

// A CardDAV/CalDAV server of the test's own, as small as the sync's discovery lets it be: one
// principal, an address book /ab/book/ and a journal calendar /cal/journal/, each named
// "Morvane", listed by PROPFIND (no sync-collection). The address book lists `count` members,
// made as they are sent; `items` are those a multiget returns, by href.
struct SmallDav
{
    qint64 count = 0;
    QHash<QByteArray, QByteArray> items;
    // Listed too, before the numbered members, as they are written: addresses of any kind.
    QList<QByteArray> strays;

    // Each numbered member's text, made as a multiget asks for it, when set; `madeLength` is
    // the length the listing gives each member then.
    std::function<QByteArray(qint64)> made;
    qint64 madeLength = -1;

    static QByteArray member(qint64 i, qint64 length = -1)
    {
        const QByteArray size = length < 0 ? QByteArray()
                                           : "<d:getcontentlength>" + QByteArray::number(length)
                                                 + "</d:getcontentlength>";
        return response("/ab/book/" + QByteArray::number(i) + ".vcf",
                        "<d:getetag>\"e" + QByteArray::number(i) + "\"</d:getetag>" + size
                            + "<d:resourcetype/>");
    }

    HostileServer::Answer answer(const HostileServer::Request &request) const
    {
        HostileServer::Answer answer;
        answer.status = 207;
        answer.headers << qMakePair(QByteArray("Content-Type"),
                                    QByteArray("application/xml; charset=utf-8"));
        if (request.method == "PUT") {
            answer.status = 201;
            answer.headers = {{"ETag", "\"put\""}};
            return answer;
        }
        if (request.method == "REPORT") {
            QByteArray found;
            static const QRegularExpression href(QStringLiteral("<d:href>([^<]*)</d:href>"));
            for (const QRegularExpressionMatch &match :
                 href.globalMatch(QString::fromUtf8(request.body))) {
                const QByteArray path = match.captured(1).toUtf8();
                QByteArray text = items.value(path);
                static const QRegularExpression numbered(QStringLiteral("^/ab/book/(\\d+)\\.vcf$"));
                if (const QRegularExpressionMatch number = numbered.match(match.captured(1));
                    text.isEmpty() && made && number.hasMatch()
                    && number.captured(1).toLongLong() < count)
                    text = made(number.captured(1).toLongLong());
                if (!text.isEmpty())
                    found += response(path,
                                      "<d:getetag>\"" + path + "\"</d:getetag><card:address-data>"
                                          + text + "</card:address-data>");
            }
            answer.body = multistatus(found);
            return answer;
        }
        if (request.path == "/ab/") {
            answer.body = multistatus(
                response("/ab/book/",
                         "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
                         "<d:displayname>Morvane</d:displayname>"));
        } else if (request.path == "/cal/") {
            answer.body = multistatus(
                response("/cal/journal/",
                         "<d:resourcetype><d:collection/><cal:calendar/></d:resourcetype>"
                         "<d:displayname>Morvane</d:displayname>"
                         "<cal:supported-calendar-component-set><cal:comp name=\"VJOURNAL\"/>"
                         "</cal:supported-calendar-component-set>"));
        } else if (request.path == "/ab/book/") {
            const QByteArray head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus "
                                    + namespaces + ">";
            QByteArray opening = head;
            for (const QByteArray &stray : strays)
                opening += response(stray, "<d:getetag>\"s\"</d:getetag><d:resourcetype/>");
            const qint64 members = count;
            // In parts of 1,000 members, made as they go out.
            answer.parts = 2 + (members + 999) / 1000;
            const qint64 length = made ? madeLength : -1;
            answer.part = [opening, members, length](qint64 part) {
                if (part == 0)
                    return opening;
                const qint64 first = (part - 1) * 1000;
                if (first >= members)
                    return QByteArray("</d:multistatus>");
                QByteArray text;
                for (qint64 i = first; i < std::min(members, first + 1000); ++i)
                    text += member(i, length);
                return text;
            };
        } else if (request.path == "/cal/journal/") {
            answer.body = multistatus({});
        } else {
            answer.body = multistatus(
                response(request.path,
                         "<d:current-user-principal><d:href>/p/</d:href>"
                         "</d:current-user-principal>"
                         "<card:addressbook-home-set><d:href>/ab/</d:href>"
                         "</card:addressbook-home-set>"
                         "<cal:calendar-home-set><d:href>/cal/</d:href></cal:calendar-home-set>"));
        }
        return answer;
    }
};

} // namespace dav

} // namespace morvane::test
