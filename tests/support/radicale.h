#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

// A real CardDAV/CalDAV server for one test: Debian's Radicale on a free loopback port, with
// htpasswd authentication and a storage folder of its own, stopped when the object goes.
// Requests made through it play the part of another device changing the server.
namespace morvane::test {

class Radicale
{
public:
    static constexpr char user[] = "alice";
    static constexpr char password[] = "s3cret-Mot";

    struct Answer
    {
        int status = 0;
        QByteArray body;
        QByteArray etag;
    };

    enum class Transport { Http, Https };

    // With Https, the server's certificate is signed by an authority of the test's own
    // (authorityFile()), which no system trusts.
    explicit Radicale(Transport transport = Transport::Http)
        : m_https(transport == Transport::Https)
    {
        m_port = freePort();
        QString ssl;
        if (m_https) {
            makeCertificates();
            ssl = QStringLiteral("ssl = True\ncertificate = %1\nkey = %2\n")
                      .arg(m_dir.filePath(QStringLiteral("server.pem")),
                           m_dir.filePath(QStringLiteral("server.key")));
        }
        writeFile(QStringLiteral("users"), QByteArray(user) + ':' + password + '\n');
        writeFile(QStringLiteral("password"), QByteArray(password) + '\n');
        writeFile(QStringLiteral("config"),
                  QStringLiteral("[server]\nhosts = 127.0.0.1:%1\n%4"
                                 "[auth]\ntype = htpasswd\nhtpasswd_filename = %2\n"
                                 "htpasswd_encryption = plain\n"
                                 "[storage]\nfilesystem_folder = %3\n"
                                 "[rights]\ntype = owner_only\n"
                                 "[logging]\nlevel = warning\n")
                      .arg(m_port)
                      .arg(m_dir.filePath(QStringLiteral("users")),
                           m_dir.filePath(QStringLiteral("storage")),
                           ssl)
                      .toUtf8());
    }
    ~Radicale() { stop(); }

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("radicale")).isEmpty();
    }

    // Starts the server and waits until it answers; false when it does not within 20 s.
    bool start()
    {
        m_process.setProgram(QStringLiteral("radicale"));
        m_process.setArguments(
            {QStringLiteral("--config"), m_dir.filePath(QStringLiteral("config"))});
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("log")), QIODevice::Append);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            if (request("PROPFIND",
                        QStringLiteral("/%1/").arg(QString::fromLatin1(user)),
                        {},
                        {{"Depth", "0"}})
                    .status
                == 207)
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString url() const
    {
        return QStringLiteral("%1://127.0.0.1:%2/")
            .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(m_port);
    }
    QString authorityFile() const { return m_dir.filePath(QStringLiteral("authority.pem")); }
    QString passwordFile() const { return m_dir.filePath(QStringLiteral("password")); }
    QString log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The folder of the user's collection called `name` (as made by the sync:
    // "morvane-contacts", "morvane-memos").
    QString collectionDir(const QString &name) const
    {
        return m_dir.filePath(
            QStringLiteral("storage/collection-root/%1/%2").arg(QString::fromLatin1(user), name));
    }
    QString collectionPath(const QString &name) const
    {
        return QStringLiteral("/%1/%2/").arg(QString::fromLatin1(user), name);
    }

    // The items of a collection as the server stores them, by file name.
    QMap<QString, QByteArray> items(const QString &name) const
    {
        QMap<QString, QByteArray> found;
        const QDir dir(collectionDir(name));
        for (const QString &file : dir.entryList(QDir::Files)) {
            QFile item(dir.filePath(file));
            if (item.open(QIODevice::ReadOnly))
                found.insert(file, item.readAll());
        }
        return found;
    }

    Answer request(const QByteArray &method,
                   const QString &path,
                   const QByteArray &body = {},
                   const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest networkRequest(QUrl(url()).resolved(QUrl(path)));
        networkRequest.setRawHeader("Authorization",
                                    "Basic " + (QByteArray(user) + ':' + password).toBase64());
        networkRequest.setTransferTimeout(20000);
        if (m_https) {
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            ssl.addCaCertificates(authorityFile());
            networkRequest.setSslConfiguration(ssl);
        }
        for (const auto &[name, value] : headers)
            networkRequest.setRawHeader(name, value);
        QNetworkReply *reply = m_manager.sendCustomRequest(networkRequest, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      reply->readAll(),
                      reply->rawHeader("ETag")};
        reply->deleteLater();
        return answer;
    }

    // Another device writes or deletes an item; true when the server took it.
    bool put(const QString &path, const QByteArray &body, const QByteArray &ifMatch = {})
    {
        QList<QPair<QByteArray, QByteArray>> headers{
            {"Content-Type", path.endsWith(QLatin1String(".ics")) ? "text/calendar" : "text/vcard"}};
        if (!ifMatch.isEmpty())
            headers << qMakePair(QByteArray("If-Match"), ifMatch);
        const int status = request("PUT", path, body, headers).status;
        return status >= 200 && status < 300;
    }
    int remove(const QString &path) { return request("DELETE", path).status; }

    // The collection's current sync token (RFC 6578), and how many members changed since
    // `token`.
    QString syncToken(const QString &name) { return syncReport(name, {}).first; }
    int changesSince(const QString &name, const QString &token)
    {
        return syncReport(name, token).second;
    }

private:
    QPair<QString, int> syncReport(const QString &name, const QString &token)
    {
        const Answer answer
            = request("REPORT",
                      collectionPath(name),
                      "<?xml version=\"1.0\"?><sync-collection xmlns=\"DAV:\"><sync-token>"
                          + token.toUtf8()
                          + "</sync-token><sync-level>1</sync-level><prop><getetag/></prop>"
                            "</sync-collection>",
                      {{"Content-Type", "application/xml"}});
        const QString body = QString::fromUtf8(answer.body);
        const QRegularExpressionMatch found
            = QRegularExpression(QStringLiteral("<[^>]*sync-token>([^<]+)<")).match(body);
        return {found.captured(1),
                int(body.count(QRegularExpression(QStringLiteral("<[^>/]*response>"))))};
    }

    // An authority and a server certificate for 127.0.0.1 signed by it, by openssl.
    void makeCertificates()
    {
        auto run = [this](const QStringList &arguments) {
            QProcess openssl;
            openssl.setWorkingDirectory(m_dir.path());
            openssl.start(QStringLiteral("openssl"), arguments);
            openssl.waitForFinished(30000);
        };
        run({"req",
             "-x509",
             "-newkey",
             "rsa:2048",
             "-nodes",
             "-days",
             "2",
             "-subj",
             "/CN=Morvane test authority",
             "-keyout",
             "authority.key",
             "-out",
             "authority.pem"});
        run({"req",
             "-newkey",
             "rsa:2048",
             "-nodes",
             "-subj",
             "/CN=127.0.0.1",
             "-keyout",
             "server.key",
             "-out",
             "server.csr"});
        writeFile(QStringLiteral("server.ext"), "subjectAltName=IP:127.0.0.1\n");
        run({"x509",
             "-req",
             "-in",
             "server.csr",
             "-CA",
             "authority.pem",
             "-CAkey",
             "authority.key",
             "-CAcreateserial",
             "-days",
             "2",
             "-extfile",
             "server.ext",
             "-out",
             "server.pem"});
    }

    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    void writeFile(const QString &name, const QByteArray &content)
    {
        QFile file(m_dir.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }

    QTemporaryDir m_dir;
    bool m_https = false;
    quint16 m_port = 0;
    QProcess m_process;
    QNetworkAccessManager m_manager;
};

} // namespace morvane::test
