#pragma once

#include "tests/support/certificates.h"
#include "tests/support/davserver.h"

#include <QDir>
#include <QStandardPaths>

// A real CardDAV/CalDAV server for one test: Debian's Radicale on a free loopback port, with
// htpasswd authentication and a storage folder of its own, stopped when the object goes.
namespace morvane::test {

class Radicale : public DavServer
{
public:
    // One name serves as the login in the users file, the first part of the URL paths and the
    // folder under collection-root. The owner_only rights tie these together: a user reaches only
    // what lies under their own name.
    static constexpr char user[] = "alice";
    static constexpr char password[] = "s3cret-Mot";

    enum class Transport { Http, Https };

    // With Https, the server's certificate is signed by an authority of the test's own
    // (authorityFile()), which no system trusts.
    explicit Radicale(Transport transport = Transport::Http)
        : m_https(transport == Transport::Https)
    {
        m_port = freePort();
        m_password = password;
        if (m_https) {
            // A start then fails with this in its log.
            if (!Certificates(m_dir.path()).makeLoopbackServer())
                writeFile(QStringLiteral("log"), "openssl could not make the certificates\n");
            m_authority = authorityFile();
            m_ssl = QStringLiteral("ssl = True\ncertificate = %1\nkey = %2\n")
                        .arg(m_dir.filePath(QStringLiteral("server.pem")),
                             m_dir.filePath(QStringLiteral("server.key")));
        }
        writeFile(QStringLiteral("users"), QByteArray(user) + ':' + password + '\n');
        writeFile(QStringLiteral("password"), QByteArray(password) + '\n');
        writeConfig();
    }
    ~Radicale() override { stop(); }

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("radicale")).isEmpty();
    }

    bool start() override
    {
        // The server is given the path of the config, not its content, so a launch after
        // portMoved() reads the new port.
        return startOnFreePort([this] {
            return launch(QStringLiteral("radicale"),
                          {QStringLiteral("--config"), m_dir.filePath(QStringLiteral("config"))},
                          QStringLiteral("/%1/").arg(QString::fromLatin1(user)));
        });
    }

    QString name() const override { return QStringLiteral("Radicale"); }
    QString userName() const override { return QString::fromLatin1(user); }
    QString principalPath() const override
    {
        return QStringLiteral("/%1/").arg(QString::fromLatin1(user));
    }
    QString cardVersion() const override { return QStringLiteral("4.0"); }
    bool checksPasswords() const override { return true; }
    QString url() const override
    {
        return QStringLiteral("%1://127.0.0.1:%2/")
            .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(m_port);
    }
    QString authorityFile() const { return m_dir.filePath(QStringLiteral("authority.pem")); }
    // The folder of the user's collection called `name` (as made by the sync:
    // "morvane-contacts", "morvane-memos").
    QString collectionDir(const QString &name) const
    {
        return m_dir.filePath(
            QStringLiteral("storage/collection-root/%1/%2").arg(QString::fromLatin1(user), name));
    }
    // Radicale keeps what a token saw in a file of the collection's cache, named after it.
    bool forgetChanges(const QString &name) override
    {
        return QDir(collectionDir(name) + QStringLiteral("/.Radicale.cache/sync-token"))
            .removeRecursively();
    }
    QString collectionPath(const QString &name) const override
    {
        return QStringLiteral("/%1/%2/").arg(QString::fromLatin1(user), name);
    }

    // The items of a collection as the server stores them, by file name.
    QMap<QString, QByteArray> items(const QString &name) override
    {
        QMap<QString, QByteArray> found;
        const QDir dir(collectionDir(name));
        // Without QDir::Hidden, names that begin with a dot, such as Radicale's own
        // .Radicale.props, are left out. A collection that does not exist gives an empty map.
        for (const QString &file : dir.entryList(QDir::Files)) {
            QFile item(dir.filePath(file));
            if (item.open(QIODevice::ReadOnly))
                found.insert(file, item.readAll());
        }
        return found;
    }
    int itemCount(const QString &name) override
    {
        return int(QDir(collectionDir(name)).entryList(QDir::Files).size());
    }
    QStringList collections() override
    {
        // The empty name makes collectionDir() give the user's own folder, whose subfolders are
        // the collections.
        QStringList found
            = QDir(collectionDir(QString())).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        found.sort();
        return found;
    }

    void portMoved() override { writeConfig(); }

private:
    void writeConfig()
    {
        // The port goes in first, then the three strings in a single arg() call, so that a percent
        // sign in a path is not taken for a place marker. %4 stands within [server], where the TLS
        // lines belong, and leaves nothing there over plain HTTP.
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
                           m_ssl)
                      .toUtf8());
    }

    bool m_https = false;
    QString m_ssl; // the [server] section's TLS lines
};

} // namespace morvane::test
