#pragma once

#include "tests/support/davserver.h"

#include <QStandardPaths>

// A second real CardDAV/CalDAV server for one test: Debian's Xandikos on a free loopback port,
// its storage in a folder of its own, stopped when the object goes. It asks for no password
// (Basic credentials are ignored) and keeps the address books and calendars apart, under
// /user/contacts/ and /user/calendars/, where Radicale keeps them side by side.
namespace morvane::test {

class Xandikos : public DavServer
{
public:
    static constexpr char user[] = "user";

    Xandikos()
    {
        m_port = freePort();
        m_password = "sans-importance";
        writeFile(QStringLiteral("password"), m_password + '\n');
    }
    ~Xandikos() override { stop(); }

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("xandikos")).isEmpty();
    }

    bool start() override
    {
        return startOnFreePort([this] {
            return launch(QStringLiteral("xandikos"),
                          {QStringLiteral("--defaults"),
                           QStringLiteral("-d"),
                           m_dir.filePath(QStringLiteral("storage")),
                           QStringLiteral("-p"),
                           QString::number(m_port),
                           QStringLiteral("-l"),
                           QStringLiteral("127.0.0.1")},
                          QStringLiteral("/user/"));
        });
    }

    QString name() const override { return QStringLiteral("Xandikos"); }
    QString url() const override { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    QString userName() const override { return QString::fromLatin1(user); }
    QString principalPath() const override { return QStringLiteral("/user/"); }
    QString cardVersion() const override { return QStringLiteral("3.0"); }
    bool checksPasswords() const override { return false; }

    QString collectionPath(const QString &name) const override
    {
        return QStringLiteral("/user/%1/%2/")
            .arg(name.contains(QLatin1String("contacts")) ? QStringLiteral("contacts")
                                                          : QStringLiteral("calendars"),
                 name);
    }
    // Xandikos keeps its items in git objects, not as files; they are read as a client does.
    QMap<QString, QByteArray> items(const QString &name) override
    {
        return itemsByHttp(collectionPath(name));
    }
    QStringList collections() override
    {
        QStringList found;
        for (const char *home : {"/user/contacts/", "/user/calendars/"})
            for (const QString &path : members(QString::fromLatin1(home), true))
                found << path.section(u'/', -2, -2);
        found.sort();
        return found;
    }
};

} // namespace morvane::test
