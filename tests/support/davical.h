#pragma once

#include "tests/support/davserver.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

// A fourth real CardDAV/CalDAV server for one test: Debian's DAViCal 1.1, PHP under a private
// Apache (`apache2 -f`, in the foreground) over a private PostgreSQL cluster made in the
// test's folder, both on free loopback ports, nothing written outside that folder. As root
// (CI), the cluster is made and run as the system's `postgres` user, which PostgreSQL
// requires, and Apache's workers run as `www-data`; as another user, both run as that user.
// DAViCal reads the package's own /etc/davical/config.php, which names the database and its
// application user; PGHOST and PGPORT in Apache's environment send it to the private cluster.
namespace morvane::test {

class DaviCal : public DavServer
{
public:
    static constexpr char user[] = "alice";
    static constexpr char password[] = "s3cret-Mot";

    DaviCal()
    {
        m_port = freePort();
        do
            m_pgPort = freePort();
        while (m_pgPort == m_port);
        m_password = password;
        m_ownProcessGroup = true;
        writeFile(QStringLiteral("password"), m_password + '\n');
        // PostgreSQL, started as its own user, must reach its cluster inside the test's folder.
        if (::geteuid() == 0)
            QFile::setPermissions(m_dir.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                      | QFile::ExeGroup | QFile::ExeOther);
        writeConfig();
    }
    ~DaviCal() override
    {
        stop();
        stopDatabase();
    }

    static bool available()
    {
        return QFileInfo::exists(QStringLiteral("/usr/sbin/apache2")) && !pgBin().isEmpty()
               && !phpModule().isEmpty()
               && QFileInfo::exists(QStringLiteral("/usr/share/davical/dba/create-database.sh"))
               && QFileInfo::exists(QStringLiteral("/etc/davical/config.php"));
    }

    bool start() override
    {
        if (m_database.state() == QProcess::NotRunning && !startDatabase())
            return false;
        return startOnFreePort([this] {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PGHOST"), QStringLiteral("127.0.0.1"));
            environment.insert(QStringLiteral("PGPORT"), QString::number(m_pgPort));
            m_process.setProcessEnvironment(environment);
            return launch(QStringLiteral("/usr/sbin/apache2"),
                          {QStringLiteral("-f"),
                           m_dir.filePath(QStringLiteral("httpd.conf")),
                           QStringLiteral("-DFOREGROUND")},
                          principalPath());
        });
    }

    QString name() const override { return QStringLiteral("DAViCal"); }
    QString url() const override { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    QString userName() const override { return QString::fromLatin1(user); }
    QString principalPath() const override
    {
        return QStringLiteral("/davical/caldav.php/%1/").arg(QString::fromLatin1(user));
    }
    QString cardVersion() const override { return QStringLiteral("3.0"); }
    bool checksPasswords() const override { return true; }

    QString collectionPath(const QString &name) const override
    {
        return principalPath() + name + QLatin1Char('/');
    }
    QMap<QString, QByteArray> items(const QString &name) override
    {
        return itemsByHttp(collectionPath(name));
    }
    QStringList collections() override
    {
        QStringList found;
        for (const QString &path : members(principalPath(), true)) {
            const QString name = path.section(u'/', -2, -2);
            // The principal's own: its proxies, and the scheduling boxes DAViCal makes.
            if (!name.startsWith(QLatin1String("calendar-proxy-")) && name != QLatin1String(".in")
                && name != QLatin1String(".out"))
                found << name;
        }
        found.sort();
        return found;
    }

    void portMoved() override { writeConfig(); }

    // As DAViCal prunes the tokens older than a week at its next change, for every collection.
    bool forgetChanges(const QString &name) override
    {
        Q_UNUSED(name);
        return !sql(QStringLiteral("DELETE FROM sync_changes; DELETE FROM sync_tokens")).isEmpty();
    }

    // SQL run on DAViCal's database as its owner, for what a test sets up on the server's
    // side (rights, collections); the output of psql, or an empty text when it failed.
    QString sql(const QString &statement)
    {
        QProcess psql;
        psql.setProcessEnvironment(databaseEnvironment());
        psql.setWorkingDirectory(clusterDir());
        psql.start(pgBin() + QStringLiteral("/psql"),
                   {QStringLiteral("-qXAt"),
                    QStringLiteral("-v"),
                    QStringLiteral("ON_ERROR_STOP=1"),
                    QStringLiteral("-d"),
                    QStringLiteral("davical"),
                    QStringLiteral("-c"),
                    statement});
        if (!psql.waitForFinished(30000) || psql.exitCode() != 0) {
            appendLog("psql: " + psql.readAllStandardError());
            return {};
        }
        const QString out = QString::fromUtf8(psql.readAllStandardOutput());
        return out.isEmpty() ? QStringLiteral("ok") : out;
    }

private:
    // The newest PostgreSQL installed, and Apache's PHP module: Debian 12's are 15 and 8.2.
    static QString pgBin()
    {
        QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) {
            return a.toInt() < b.toInt();
        });
        for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
            const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(*it);
            if (QFileInfo::exists(bin + QStringLiteral("/initdb")))
                return bin;
        }
        return {};
    }
    static QString phpModule()
    {
        const QDir modules(QStringLiteral("/usr/lib/apache2/modules"));
        const QStringList found = modules.entryList({QStringLiteral("libphp*.so")}, QDir::Files);
        return found.isEmpty() ? QString() : modules.filePath(found.last());
    }

    QString clusterDir() const { return m_dir.filePath(QStringLiteral("cluster")); }

    // The environment of PostgreSQL's programs: the private cluster, its superuser.
    QProcessEnvironment databaseEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PGHOST"), QStringLiteral("127.0.0.1"));
        environment.insert(QStringLiteral("PGPORT"), QString::number(m_pgPort));
        environment.insert(QStringLiteral("PGUSER"), QStringLiteral("postgres"));
        environment.insert(QStringLiteral("HOME"), clusterDir());
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        return environment;
    }

    // `command` as the user PostgreSQL runs as: `postgres` for root, who may not run it.
    static QStringList asDatabaseUser(const QStringList &command, const QString &deathSignal = {})
    {
        if (::geteuid() != 0)
            return command;
        QStringList wrapped{QStringLiteral("setpriv"),
                            QStringLiteral("--reuid=postgres"),
                            QStringLiteral("--regid=postgres"),
                            QStringLiteral("--init-groups")};
        if (!deathSignal.isEmpty())
            wrapped << QStringLiteral("--pdeathsig=") + deathSignal;
        return wrapped << QStringLiteral("--") << command;
    }

    // Runs a setup step to its end, its output in the log; false when it fails.
    bool runStep(const QStringList &command)
    {
        QProcess step;
        step.setProcessEnvironment(databaseEnvironment());
        step.setWorkingDirectory(clusterDir());
        step.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList full = asDatabaseUser(command);
        step.start(full.first(), full.mid(1));
        const bool finished = step.waitForFinished(60000);
        const QByteArray output = step.readAll();
        if (!finished || step.exitStatus() != QProcess::NormalExit || step.exitCode() != 0) {
            appendLog(full.join(u' ').toUtf8() + " failed:\n" + output);
            return false;
        }
        return true;
    }

    void appendLog(const QByteArray &text)
    {
        QFile file(m_dir.filePath(QStringLiteral("log")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(text + '\n');
    }

    bool startDatabase()
    {
        const QString cluster = clusterDir();
        if (!QFileInfo::exists(cluster + QStringLiteral("/PG_VERSION"))) {
            QDir().mkpath(cluster);
            if (::geteuid() == 0) {
                const struct passwd *postgres = ::getpwnam("postgres");
                if (!postgres
                    || ::chown(QFile::encodeName(cluster).constData(),
                               postgres->pw_uid,
                               postgres->pw_gid)
                           != 0) {
                    appendLog("no user postgres to give the cluster's folder to");
                    return false;
                }
            }
            // A cluster made once for the test program, copied (0.2 s, where initdb and
            // create-database.sh take 1.2 s).
            if (!clusterTemplate().isEmpty())
                return copyTree(clusterTemplate(), cluster) && launchDatabaseOnFreePort();
            if (!runStep({pgBin() + QStringLiteral("/initdb"),
                          QStringLiteral("-D"),
                          cluster + QStringLiteral("/data"),
                          QStringLiteral("-U"),
                          QStringLiteral("postgres"),
                          QStringLiteral("-A"),
                          QStringLiteral("trust"),
                          QStringLiteral("-E"),
                          QStringLiteral("UTF8"),
                          QStringLiteral("--locale=C.UTF-8"),
                          QStringLiteral("--no-sync")}))
                return false;
            if (!launchDatabaseOnFreePort())
                return false;
            if (!runStep({QStringLiteral("/usr/share/davical/dba/create-database.sh"),
                          QStringLiteral("davical"),
                          QStringLiteral("admin-%1").arg(m_pgPort)}))
                return false;
            // The user: a principal whose password DAViCal keeps as "**" and the clear text.
            if (sql(QStringLiteral("INSERT INTO dav_principal (type_id, username, password, "
                                   "fullname, email, default_privileges) VALUES (1, '%1', "
                                   "'**%2', 'Alice', 'alice@example.org', 0::BIT(24))")
                        .arg(QString::fromLatin1(user), QString::fromLatin1(password)))
                    .isEmpty())
                return false;
            stopDatabase();
            static QTemporaryDir made;
            if (made.isValid() && copyTree(cluster, made.path()))
                clusterTemplate() = made.path();
            return launchDatabaseOnFreePort();
        }
        return launchDatabase();
    }

    // The cluster made by the program's first DAViCal, stopped, with its user in it.
    static QString &clusterTemplate()
    {
        static QString path;
        return path;
    }

    // `from`'s contents into `to`, owners and modes kept.
    bool copyTree(const QString &from, const QString &to)
    {
        QProcess copy;
        copy.setProcessChannelMode(QProcess::MergedChannels);
        copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), to});
        if (copy.waitForFinished(60000) && copy.exitStatus() == QProcess::NormalExit
            && copy.exitCode() == 0)
            return true;
        appendLog("cp -a " + QFile::encodeName(from) + ' ' + QFile::encodeName(to) + ":\n"
                  + copy.readAll());
        return false;
    }

    // As startOnFreePort() does for Apache: another test's server may take the port found
    // free before PostgreSQL binds it. Apache's port is not written yet, nor anything else.
    bool launchDatabaseOnFreePort()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const qint64 logged = QFileInfo(m_dir.filePath(QStringLiteral("log"))).size();
            if (launchDatabase())
                return true;
            stopDatabase();
            if (!log().mid(int(logged)).contains(QLatin1String("ddress already in use")))
                return false;
            do
                m_pgPort = freePort();
            while (m_pgPort == m_port);
        }
        return false;
    }

    // PostgreSQL in the foreground, so that it goes with the test; ready once it accepts
    // connections on its port.
    bool launchDatabase()
    {
        const QString cluster = clusterDir();
        const QStringList command = asDatabaseUser({pgBin() + QStringLiteral("/postgres"),
                                                    QStringLiteral("-D"),
                                                    cluster + QStringLiteral("/data"),
                                                    QStringLiteral("-p"),
                                                    QString::number(m_pgPort),
                                                    QStringLiteral("-k"),
                                                    cluster,
                                                    QStringLiteral("-c"),
                                                    QStringLiteral("listen_addresses=127.0.0.1"),
                                                    QStringLiteral("-c"),
                                                    QStringLiteral("fsync=off")},
                                                   QStringLiteral("INT"));
        m_database.setProcessEnvironment(databaseEnvironment());
        m_database.setWorkingDirectory(cluster);
        m_database.setProcessChannelMode(QProcess::MergedChannels);
        m_database.setStandardOutputFile(m_dir.filePath(QStringLiteral("log")), QIODevice::Append);
        if (::geteuid() != 0)
            m_database.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGINT); });
        m_database.start(command.first(), command.mid(1));
        if (!m_database.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            QProcess ready;
            ready.start(pgBin() + QStringLiteral("/pg_isready"),
                        {QStringLiteral("-q"),
                         QStringLiteral("-h"),
                         QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"),
                         QString::number(m_pgPort)});
            if (ready.waitForFinished(5000) && ready.exitCode() == 0)
                return true;
            if (m_database.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }

    // A fast shutdown: the clients' connections are closed rather than waited for.
    void stopDatabase()
    {
        if (m_database.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_database.processId()), SIGINT);
        if (!m_database.waitForFinished(15000)) {
            m_database.kill();
            m_database.waitForFinished(5000);
        }
    }

    void writeConfig()
    {
        const QString dir = m_dir.path();
        QString conf = QStringLiteral(
                           "ServerRoot %1\n"
                           "Listen 127.0.0.1:%2\n"
                           "ServerName 127.0.0.1\n"
                           "PidFile %1/httpd.pid\n"
                           "ErrorLog /dev/stderr\n"
                           "LogLevel warn\n"
                           "DefaultRuntimeDir %1\n"
                           "Mutex file:%1 default\n"
                           "LoadModule mpm_prefork_module "
                           "/usr/lib/apache2/modules/mod_mpm_prefork.so\n"
                           "LoadModule authz_core_module "
                           "/usr/lib/apache2/modules/mod_authz_core.so\n"
                           "LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so\n"
                           "LoadModule dir_module /usr/lib/apache2/modules/mod_dir.so\n"
                           "LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so\n"
                           "LoadModule rewrite_module /usr/lib/apache2/modules/mod_rewrite.so\n"
                           "LoadModule env_module /usr/lib/apache2/modules/mod_env.so\n"
                           "LoadModule php_module %3\n"
                           "StartServers 2\nMinSpareServers 2\nMaxSpareServers 8\n"
                           "TypesConfig /etc/mime.types\n"
                           "DocumentRoot /usr/share/davical/htdocs\n"
                           "DirectoryIndex index.php\n"
                           "Alias /davical /usr/share/davical/htdocs\n"
                           "<Directory /usr/share/davical/htdocs>\n"
                           "    Require all granted\n    AllowOverride None\n"
                           "</Directory>\n"
                           "<FilesMatch \"\\.php$\">\n"
                           "    SetHandler application/x-httpd-php\n"
                           "</FilesMatch>\n"
                           "RewriteEngine On\n"
                           "RewriteRule ^/\\.well-known/(.*)$ /davical/caldav.php/.well-known/$1 "
                           "[NC,L,PT]\n")
                           .arg(dir)
                           .arg(m_port)
                           .arg(phpModule());
        // Root's Apache hands its workers to an unprivileged user, as Debian's does.
        if (::geteuid() == 0)
            conf += QStringLiteral("User www-data\nGroup www-data\n");
        writeFile(QStringLiteral("httpd.conf"), conf.toUtf8());
    }

    quint16 m_pgPort = 0;
    QProcess m_database;
};

} // namespace morvane::test
