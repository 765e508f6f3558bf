#pragma once

// What the tests of morvane-db sync against a real server, Radicale or Xandikos, share: a fresh server, file and
// home for each test, the command run in-process, and readers of what the server stores. The
// server's side is changed as another device changes it, by HTTP PUT and DELETE.

#include "peers/fileowner.h"
#include "sync/syncengine.h"
#include "tests/support/files.h"
#include "tests/support/realserver.h"
#include "tests/support/sqlrows.h"
#include "tests/support/synchome.h"
#include "tests/support/testdatabase.h"
#include "tools/cli.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <utility>

#include <csignal>

using morvane::test::DavServer;
using morvane::test::Radicale;
using morvane::test::TestDatabase;

namespace morvane::test::syncserver {

// The word "contacts" in this name matters: Xandikos::collectionPath() looks for it and puts the
// collection under /user/contacts/, while a name without it, like the memos' one, goes under
// /user/calendars/.
inline const QString contacts = QStringLiteral("morvane-contacts");
inline const QString memos = QStringLiteral("morvane-memos");

// A date in week 11 of 2024, whose week dates the journal entries carry.
inline QDate today()
{
    return QDate(2024, 3, 14);
}

using morvane::test::fileHash;

// The values of the properties called `name` in an item as the server stores it, unfolded;
// with `parameters`, "TEL;TYPE=cell:06" rather than "06".
inline QStringList values(const QByteArray &item, const QString &name, bool parameters = false)
{
    QString text = QString::fromUtf8(item);
    // Unfolding takes two steps in this order: line ends become a bare LF, then each LF followed
    // by a space is removed with that space. "NOTE:ab\r\n cd" becomes "NOTE:abcd". Escapes inside
    // a value are left as stored.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\n "), QString());
    QStringList found;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString head = line.left(colon);
        // Parameters are cut off before the comparison, so "TEL;TYPE=cell:06" answers to "TEL", in
        // either case.
        if (head.section(QLatin1Char(';'), 0, 0).compare(name, Qt::CaseInsensitive) == 0)
            found << (parameters ? line : line.mid(colon + 1));
    }
    return found;
}

// The first value only; an empty text when the item lacks the property.
inline QString value(const QByteArray &item, const QString &name)
{
    return values(item, name).value(0);
}

// The server's item whose `property` is `wanted`, or an empty text.
inline QByteArray findItem(const QMap<QString, QByteArray> &items,
                           const QString &property,
                           const QString &wanted,
                           QString *fileName = nullptr)
{
    // Goes through the items in the order of their file names and stops at the first match.
    // `fileName` is written only on a match, so the caller's text stays as it was otherwise.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        if (values(it.value(), property).contains(wanted)) {
            if (fileName)
                *fileName = it.key();
            return it.value();
        }
    }
    return {};
}

// A version 3.0 card around `lines`. Each of those lines must end with CRLF, the last one too,
// since END:VCARD is appended directly to them.
inline QByteArray card(const QString &uid, const QByteArray &lines)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid.toUtf8() + "\r\n" + lines + "END:VCARD\r\n";
}

// As with card(), every line passed in must bring its own CRLF. DTSTAMP is fixed, so two entries
// with the same arguments are byte for byte the same.
inline QByteArray journalEntry(const QString &uid, const QByteArray &lines)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Téléphone//EN\r\nBEGIN:VJOURNAL\r\nUID:"
           + uid.toUtf8() + "\r\nDTSTAMP:20240301T100000Z\r\n" + lines
           + "END:VJOURNAL\r\nEND:VCALENDAR\r\n";
}

} // namespace morvane::test::syncserver

using namespace morvane::test::syncserver;

class SyncServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs these for every class of tests below, which declare only their own cases.
    void initTestCase()
    {
        // A skip in initTestCase() makes QtTest skip all the class's test functions, so no test
        // goes on to start an absent server.
        if (skipped())
            QSKIP("the server is not installed (scripts/packages-test.txt lists radicale and "
                  "xandikos)");
    }
    // The work sits in the protected setUp() and tearDown() because a derived class cannot call
    // these private slots.
    void init() { setUp(); }
    void cleanup() { tearDown(); }

protected:
    static bool skipped() { return !morvane::test::realServerAvailable(); }
    static bool on(morvane::test::RealServer server)
    {
        return morvane::test::realServerKind() == server;
    }

    void setUp()
    {
        m_today = today();
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(morvane::test::useScratchHome(*m_home));
        m_server = morvane::test::makeRealServer();
        QVERIFY2(m_server->start(), qPrintable(m_server->log()));
        m_db = std::make_unique<TestDatabase>();
    }

    void tearDown()
    {
        // The log belongs to the server object, so it has to be read before the reset below.
        if (QTest::currentTestFailed() && m_server)
            qWarning("sync said: %s\nserver log:\n%s",
                     qPrintable(m_err),
                     qPrintable(m_server->log()));
        m_server.reset();
        m_db.reset();
    }

    int sync(const QStringList &extra = {}, const QString &dir = {})
    {
        QStringList arguments{QStringLiteral("sync"),
                              dir.isEmpty() ? m_db->dir() : dir,
                              QStringLiteral("--password-file"),
                              m_server->passwordFile()};
        if (!extra.contains(QStringLiteral("--url")))
            arguments << QStringLiteral("--url") << m_server->url() << QStringLiteral("--user")
                      << m_server->userName();
        return run(arguments + extra);
    }

    // morvane-db in-process with `arguments` after the program's name; what it wrote goes to
    // m_out and m_err.
    int run(const QStringList &arguments)
    {
        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        const int status = morvane::tools::runCli(QStringList{QStringLiteral("morvane-db")}
                                                      + arguments,
                                                  outStream,
                                                  errStream,
                                                  m_today);
        outStream.flush();
        errStream.flush();
        m_out = out;
        m_err = err;
        return status;
    }

    // The pass as a window runs it, in this process, with the failure as a value.
    int synchronizeHere(morvane::sync::SyncSummary *summary)
    {
        morvane::sync::SyncOptions options;
        options.databasePath = m_db->path();
        options.url = QUrl(m_server->url());
        options.credentials.user = m_server->userName();
        options.credentials.password = QString::fromLatin1(m_server->credential());
        options.today = m_today;
        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        const int status = morvane::sync::synchronize(options, outStream, errStream, summary);
        errStream.flush();
        m_err = err;
        return status;
    }

    QStringList personRows() const { return morvane::test::personRows(*m_db); }

    void addPersons(int count, const QString &prefix = QStringLiteral("Personne"))
    {
        const QString name = QStringLiteral("fill");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_db->path());
            QVERIFY(db.open());
            // One transaction for all the rows: otherwise SQLite would commit each insertion
            // separately, which is slow for large counts.
            db.transaction();
            QSqlQuery query(db);
            query.prepare(QStringLiteral("INSERT INTO personne (Nom_pers, Tph, E_mail) "
                                         "VALUES (?, ?, ?)"));
            for (int i = 0; i < count; ++i) {
                query.addBindValue(QStringLiteral("%1 %2").arg(prefix).arg(i, 5, 10, QChar(u'0')));
                query.addBindValue(QStringLiteral("01 23 %1").arg(i));
                query.addBindValue(QStringLiteral("p%1@example.org").arg(i));
                QVERIFY(query.exec());
            }
            QVERIFY(db.commit());
        }
        QSqlDatabase::removeDatabase(name);
    }

    // The server's address on `port` instead of its own: through a proxy of the test's, whose
    // paths are the server's.
    QString urlOnPort(int port) const
    {
        QUrl address(m_server->url());
        address.setPort(port);
        return address.toString();
    }
    // The account's arguments of a pass that goes that way.
    QStringList accountOnPort(int port) const
    {
        return {QStringLiteral("--url"),
                urlOnPort(port),
                QStringLiteral("--user"),
                m_server->userName()};
    }

    // `morvane-db sync` in a process of its own, to the server or to `url`.
    QProcess *startSyncProcess(const QString &url = {})
    {
        auto *process = new QProcess(this);
        process->setProgram(QStringLiteral(MORVANE_DB_EXECUTABLE));
        process->setArguments({QStringLiteral("sync"),
                               m_db->dir(),
                               QStringLiteral("--url"),
                               url.isEmpty() ? m_server->url() : url,
                               QStringLiteral("--user"),
                               m_server->userName(),
                               QStringLiteral("--password-file"),
                               m_server->passwordFile()});
        process->start();
        return process;
    }

    void stateExec(const QString &sql, const QVariantList &values = {})
    {
        stateScript({{sql, values}});
    }

    // A value the state keeps ("contacts.token"), or an empty text.
    QString stateMeta(const QString &key)
    {
        const QDir stateDir(m_home->filePath(QStringLiteral("state/morvane")));
        const QStringList files = stateDir.entryList({QStringLiteral("sync-*.sqlite")});
        const QString name = QStringLiteral("state-read");
        QString found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(stateDir.filePath(files.value(0)));
            QSqlQuery query(db);
            if (files.size() == 1 && db.open()
                && query.prepare(QStringLiteral("SELECT value FROM meta WHERE key = ?"))) {
                query.addBindValue(key);
                if (query.exec() && query.next())
                    found = query.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(name);
        return found;
    }

    // Statements run in turn on one connection of their own, which a pragma holds for.
    void stateScript(const QList<std::pair<QString, QVariantList>> &statements)
    {
        const QDir stateDir(m_home->filePath(QStringLiteral("state/morvane")));
        const QStringList files = stateDir.entryList({QStringLiteral("sync-*.sqlite")});
        QCOMPARE(files.size(), 1);
        const QString name = QStringLiteral("state-edit");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(stateDir.filePath(files.first()));
            QVERIFY(db.open());
            for (const auto &[sql, values] : statements) {
                QSqlQuery query(db);
                QVERIFY(query.prepare(sql));
                for (const QVariant &v : values)
                    query.addBindValue(v);
                QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    // Another device edits the server's item of `collection` whose `property` is `wanted`, as a
    // client does: it reads the item, writes `to` where it says `from`, and puts it back on the
    // condition that nobody changed it since (If-Match, where the server gives ETags). False
    // when there is no such item, it does not say `from`, or the server refuses the change.
    [[nodiscard]] bool editOnServer(const QString &collection,
                                    const QString &property,
                                    const QString &wanted,
                                    const QByteArray &from,
                                    const QByteArray &to,
                                    QString *fileName = nullptr)
    {
        QString name;
        if (findItem(m_server->items(collection), property, wanted, &name).isEmpty()) {
            qWarning("no item of %s has %s:%s",
                     qPrintable(collection),
                     qPrintable(property),
                     qPrintable(wanted));
            return false;
        }
        const QString path = m_server->collectionPath(collection) + name;
        DavServer::Answer item = m_server->request("GET", path);
        if (item.status != 200 || !item.body.contains(from)) {
            qWarning("%s (%d) does not say %s", qPrintable(path), item.status, from.constData());
            return false;
        }
        if (fileName)
            *fileName = name;
        return m_server->put(path, item.body.replace(from, to), item.etag);
    }

    // Another device deletes the server's item of `collection` whose `property` is `wanted`;
    // false when there is none or the server refuses.
    [[nodiscard]] bool removeOnServer(const QString &collection,
                                      const QString &property,
                                      const QString &wanted)
    {
        QString name;
        if (findItem(m_server->items(collection), property, wanted, &name).isEmpty())
            return false;
        return m_server->remove(m_server->collectionPath(collection) + name);
    }

    // Another device adds a card of these `lines` to the address book, in a file named after
    // its `uid`; false when the server refuses it.
    [[nodiscard]] bool addCardOnServer(const QString &uid, const QByteArray &lines)
    {
        return m_server->put(m_server->collectionPath(contacts) + uid + QStringLiteral(".vcf"),
                             card(uid, lines));
    }

    // For what only Radicale's storage folder shows (a wiped collection, its own files).
    Radicale &radicale()
    {
        Q_ASSERT(morvane::test::realServerKind() == morvane::test::RealServer::Radicale);
        return static_cast<Radicale &>(*m_server);
    }

    std::unique_ptr<DavServer> m_server;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_out;
    QString m_err;
    QDate m_today; // of the passes sync(), run() and synchronizeHere() run; today() at first
};
