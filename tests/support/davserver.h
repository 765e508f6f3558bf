#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <unistd.h>

// What the sync tests need of a real CardDAV/CalDAV server started for one test, whichever it
// is: requests made through it play the part of another device changing the server.
namespace morvane::test {

class DavServer
{
public:
    struct Answer
    {
        int status = 0;
        QByteArray body;
        QByteArray etag;
    };

    DavServer() = default;
    DavServer(const DavServer &) = delete;
    DavServer &operator=(const DavServer &) = delete;
    virtual ~DavServer() = default;

    // Starts the server and waits until it answers; false when it does not within 20 s.
    virtual bool start() = 0;
    // The server's name, as a test names it in a message.
    virtual QString name() const = 0;
    virtual QString url() const = 0;
    virtual QString userName() const = 0;
    // The path of the user's principal, where a client may start looking for the collections.
    virtual QString principalPath() const = 0;
    // The vCard version Morvane writes to it: the newest of those it says it stores.
    virtual QString cardVersion() const = 0;
    // False for a server that lets any password in.
    virtual bool checksPasswords() const = 0;
    // False for a server that lists changes by ETags only, without sync tokens (RFC 6578).
    virtual bool syncTokens() const { return true; }
    QByteArray credential() const { return m_password; }
    QString passwordFile() const { return m_dir.filePath(QStringLiteral("password")); }
    virtual QString log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The path of the user's collection called `name` (as made by the sync:
    // "morvane-contacts", "morvane-memos").
    virtual QString collectionPath(const QString &name) const = 0;
    // The items of a collection as the server holds them, by file name.
    virtual QMap<QString, QByteArray> items(const QString &name) = 0;
    // How many items a collection holds, without reading them.
    virtual int itemCount(const QString &name) { return int(members(collectionPath(name)).size()); }
    // The names of all the user's collections, sorted.
    virtual QStringList collections() = 0;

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

    Answer request(const QByteArray &method,
                   const QString &path,
                   const QByteArray &body = {},
                   const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest networkRequest(QUrl(url()).resolved(QUrl(path)));
        networkRequest.setRawHeader("Authorization",
                                    "Basic " + (userName().toUtf8() + ':' + m_password).toBase64());
        networkRequest.setTransferTimeout(20000);
        if (!m_authority.isEmpty()) {
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            ssl.addCaCertificates(m_authority);
            networkRequest.setSslConfiguration(ssl);
        }
        for (const auto &[header, value] : headers)
            networkRequest.setRawHeader(header, value);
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
    bool remove(const QString &path)
    {
        const int status = request("DELETE", path).status;
        return status >= 200 && status < 300;
    }

    // The server forgets the changes it kept of the collection called `name` so far, as
    // servers prune their old ones, so that the token a client holds is one it no longer
    // knows; false for a server that cannot be made to (Xandikos reads them from its git
    // history).
    virtual bool forgetChanges(const QString &name)
    {
        Q_UNUSED(name);
        return false;
    }
    // Whether a token whose changes the server forgot can be told from a good one, by the
    // server's refusal or by its answer; false where it then answers as though nothing had
    // changed (SabreDAV's PDO backends list what their change tables hold since a token, and
    // see no token as unknown), which no client can tell but by listing the whole collection.
    virtual bool forgottenChangesShown() const { return true; }

    // The collection's current sync token (RFC 6578), and how many members changed since
    // `token`.
    QString syncToken(const QString &name) { return syncReport(name, {}).first; }
    int changesSince(const QString &name, const QString &token)
    {
        return syncReport(name, token).second;
    }

protected:
    // Starts `program` with `arguments`, its output in the log, and waits until a PROPFIND of
    // `probe` answers 207.
    bool launch(const QString &program, const QStringList &arguments, const QString &probe)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        // A test that dies without its destructors (a crash, QtTest's watchdog, SIGKILL) takes
        // its server with it rather than leave it listening.
        m_process.setChildProcessModifier([ownGroup = m_ownProcessGroup] {
            if (ownGroup)
                ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        });
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("log")), QIODevice::Append);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            // Another test's server may hold the port for a moment: only ours counts.
            if (request("PROPFIND", probe, {}, {{"Depth", "0"}}).status == 207 && ownsPort())
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }

    // Starts the server through `launchOnce` on the port found free. Between the finding and
    // the server's own bind another test's server may take it: a first start that meets its
    // port taken moves to another, before anything has used the address; a start again after
    // stop() keeps it, since the sync's state names it.
    bool startOnFreePort(const std::function<bool()> &launchOnce)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (launchOnce()) {
                m_started = true;
                return true;
            }
            stop();
            if (m_started || !log().contains(QLatin1String("ddress already in use")))
                return false;
            m_port = freePort();
            portMoved();
        }
        return false;
    }
    // The port changed before the first start: what names it is written again.
    virtual void portMoved() {}

    // Whether the socket listening on the port is this server's process's own, from the
    // kernel's tables (/proc/net/tcp and the process's descriptors).
    bool ownsPort() const
    {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return true; // nothing to tell by: trusted as before
        const QByteArray local = "0100007F:"
                                 + QByteArray::number(m_port, 16).toUpper().rightJustified(4, '0');
        QByteArray inode;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local remote st ... inode: a listening socket is in state 0A.
            if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A") {
                inode = fields.at(9);
                break;
            }
        }
        if (inode.isEmpty())
            return false;
        const QString target = QStringLiteral("socket:[%1]").arg(QString::fromLatin1(inode));
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(m_process.processId()));
        for (const QString &fd :
             fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(fds.filePath(fd)).endsWith(target)
                || QFileInfo(fds.filePath(fd)).symLinkTarget().endsWith(target))
                return true;
        }
        return false;
    }

    // The paths of a collection's members, by a PROPFIND as a client sees them; with
    // `folders`, the collections in it instead of its items.
    QStringList members(const QString &collection, bool folders = false)
    {
        QStringList found;
        const Answer listing = request(
            "PROPFIND",
            collection,
            "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
            {{"Depth", "1"}, {"Content-Type", "application/xml"}});
        if (listing.status != 207)
            return found;
        const QString itself = QUrl(url()).resolved(QUrl(collection)).path();
        QRegularExpressionMatchIterator hrefs = QRegularExpression(
                                                    QStringLiteral("<[^>]*href>([^<]+)<"))
                                                    .globalMatch(QString::fromUtf8(listing.body));
        while (hrefs.hasNext()) {
            const QString path = QUrl(url()).resolved(QUrl(hrefs.next().captured(1))).path();
            if (path != itself && path.endsWith(QLatin1Char('/')) == folders)
                found << path;
        }
        return found;
    }

    // The items of a collection and their content, by PROPFIND and GET.
    QMap<QString, QByteArray> itemsByHttp(const QString &collection)
    {
        QMap<QString, QByteArray> found;
        for (const QString &path : members(collection)) {
            const Answer item = request("GET", path);
            if (item.status == 200)
                found.insert(QUrl::fromPercentEncoding(path.section(u'/', -1).toUtf8()), item.body);
        }
        return found;
    }

    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    // Private to the user, as a password file is kept.
    void writeFile(const QString &fileName, const QByteArray &content)
    {
        QFile file(m_dir.filePath(fileName));
        if (file.open(QIODevice::WriteOnly)) {
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            file.write(content);
        }
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    bool m_started = false; // once, the address is in use: a start again keeps the port
    QByteArray m_password;
    // With a private authority, the file of its certificate, which requests trust.
    QString m_authority;
    QProcess m_process;
    // A server that signals its whole process group when it stops (Apache in the foreground)
    // gets a group of its own, away from the test's.
    bool m_ownProcessGroup = false;
    QNetworkAccessManager m_manager;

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
};

} // namespace morvane::test
