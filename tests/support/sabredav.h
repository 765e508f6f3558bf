#pragma once

#include "tests/support/davserver.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>

// A third real CardDAV/CalDAV server for one test: Debian's SabreDAV 1.8 (the engine under
// Nextcloud and Baïkal) served by `php -S` on a free loopback port, through a server.php of
// the tests' own (tests/support/sabredav/) over a SQLite file in the test's folder. It offers
// vCard 3.0. Between two passes a test can make a collection read-only to the user, give cards
// without ETags, or make a calendar of its own choice of components, all through the server's
// own configuration and tables. Debian's 1.8 has no sync-collection and lists by ETags alone;
// with `sync`, server.php adds it as SabreDAV 2 and later have it (their tokens, change tables
// and answers), as on the hosted servers that give sync tokens.
namespace morvane::test {

class SabreDav : public DavServer
{
public:
    static constexpr char user[] = "alice";
    static constexpr char password[] = "s3cret-Mot";

    explicit SabreDav(bool sync = false)
        : m_sync(sync)
    {
        m_port = freePort();
        m_password = password;
        writeFile(QStringLiteral("password"), m_password + '\n');
        writeOptions();
    }
    ~SabreDav() override { stop(); }

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("php")).isEmpty()
               && QFileInfo::exists(QStringLiteral("/usr/share/php/Sabre/autoload.php"))
               && QFileInfo::exists(script());
    }

    bool start() override
    {
        return startOnFreePort([this] {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("MORVANE_SABRE_DIR"), m_dir.path());
            m_process.setProcessEnvironment(environment);
            return launch(QStringLiteral("php"),
                          {QStringLiteral("-S"),
                           QStringLiteral("127.0.0.1:%1").arg(m_port),
                           script()},
                          QStringLiteral("/principals/alice/"));
        });
    }

    QString name() const override
    {
        return m_sync ? QStringLiteral("SabreDAV with sync tokens") : QStringLiteral("SabreDAV");
    }
    QString url() const override { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    QString userName() const override { return QString::fromLatin1(user); }
    QString principalPath() const override { return QStringLiteral("/principals/alice/"); }
    QString cardVersion() const override { return QStringLiteral("3.0"); }
    bool checksPasswords() const override { return true; }
    bool syncTokens() const override { return m_sync; }
    // As an administrator trims SabreDAV's change tables: for every collection.
    bool forgetChanges(const QString &name) override
    {
        Q_UNUSED(name);
        const QString connection = QStringLiteral("sabredav-forget-%1").arg(m_port);
        bool done = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(m_dir.filePath(QStringLiteral("db.sqlite")));
            if (db.open()) {
                QSqlQuery query(db);
                done = query.exec(QStringLiteral("DELETE FROM addressbookchanges"))
                       && query.exec(QStringLiteral("DELETE FROM calendarchanges"));
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return done;
    }
    bool forgottenChangesShown() const override { return false; }
    // Without the lines `php -S` writes for every connection.
    QString log() const override
    {
        QStringList kept;
        for (const QString &line : DavServer::log().split(u'\n'))
            if (!line.endsWith(QLatin1String(" Accepted"))
                && !line.endsWith(QLatin1String(" Closing"))
                && !line.contains(QLatin1String("Closed without sending a request")))
                kept << line;
        return kept.join(u'\n');
    }

    QString collectionPath(const QString &name) const override
    {
        return QStringLiteral("/%1/alice/%2/")
            .arg(name.contains(QLatin1String("contacts")) ? QStringLiteral("addressbooks")
                                                          : QStringLiteral("calendars"),
                 name);
    }
    QMap<QString, QByteArray> items(const QString &name) override
    {
        return itemsByHttp(collectionPath(name));
    }
    QStringList collections() override
    {
        QStringList found;
        for (const char *home : {"/addressbooks/alice/", "/calendars/alice/"})
            for (const QString &path : members(QString::fromLatin1(home), true))
                found << path.section(u'/', -2, -2);
        found.removeAll(QStringLiteral("inbox"));
        found.removeAll(QStringLiteral("outbox"));
        found.removeAll(QStringLiteral("notifications"));
        found.sort();
        return found;
    }

    // Writing into the collection at `path` is refused from now on (403, as for a collection
    // shared with the user to read), or allowed again.
    void setReadOnly(const QString &path, bool readOnly = true)
    {
        m_readOnly.removeAll(path);
        if (readOnly)
            m_readOnly << path;
        writeOptions();
    }
    // The address books' cards carry ETags, or none from now on.
    void setEtags(bool etags)
    {
        m_etags = etags;
        writeOptions();
    }
    // A calendar of the user's made in the server's tables, holding only `components`
    // ("VEVENT", "VEVENT,VTODO"); its path.
    QString makeCalendar(const QString &uri, const QString &displayName, const QString &components)
    {
        const QString connection = QStringLiteral("sabredav-%1").arg(m_port);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(m_dir.filePath(QStringLiteral("db.sqlite")));
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(QStringLiteral("INSERT INTO calendars (principaluri, displayname, "
                                             "uri, ctag, components) VALUES "
                                             "('principals/alice', ?, ?, 1, ?)"));
                query.addBindValue(displayName);
                query.addBindValue(uri);
                query.addBindValue(components);
                query.exec();
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return QStringLiteral("/calendars/alice/%1/").arg(uri);
    }

private:
    // Beside this header in the source tree, which the tests run from.
    static QString script()
    {
        return QFileInfo(QString::fromUtf8(__FILE__))
            .dir()
            .filePath(QStringLiteral("sabredav/server.php"));
    }

    void writeOptions()
    {
        QJsonObject options;
        options.insert(QStringLiteral("etags"), m_etags);
        options.insert(QStringLiteral("sync"), m_sync);
        options.insert(QStringLiteral("readOnly"), QJsonArray::fromStringList(m_readOnly));
        writeFile(QStringLiteral("options.json"), QJsonDocument(options).toJson());
    }

    bool m_sync = false;
    bool m_etags = true;
    QStringList m_readOnly;
};

} // namespace morvane::test
