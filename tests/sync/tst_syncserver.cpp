/*
 * Runs the sync command against a real CalDAV and CardDAV server and compares three things after
 * each run: the rows of the SQLite file, the items on the server, and the exit status with its
 * messages. A typical test fills the file, syncs once to reach a common state, changes one or both
 * sides, syncs again and checks both; many then check that a further sync changes nothing. Most
 * runs call runCli() in this process through sync(), while tests that interrupt a run or look at
 * terminal output start the executable. init() gives each test and data row its own home folders,
 * server and database, so no sync state carries over.
 */
#include "data/fileowner.h"
#include "tests/support/realserver.h"
#include "tests/support/testdatabase.h"
#include "tools/cli.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using morvane::test::DavServer;
using morvane::test::Radicale;
using morvane::test::TestDatabase;

namespace {

// The names of the two collections as the server shows them. The first sync of a test makes them,
// and items(), collectionPath() and syncToken() are asked by these names, so they have to match
// what the command creates.
const QString contacts = QStringLiteral("morvane-contacts");
const QString memos = QStringLiteral("morvane-memos");

// A date in week 11 of 2024, whose week dates the journal entries carry.
QDate today()
{
    // Passed to runCli() as the current date, so that week numbers do not depend on the day the
    // tests run. 1 January 2024 was a Monday and 14 March is day 74, so (74 - 1) / 7 + 1 = 11. The
    // executables that some tests start are not given this date.
    return QDate(2024, 3, 14);
}

// Compares the whole file byte by byte through its SHA-256, so even a write that leaves the rows
// alike shows up. A file that cannot be opened gives an empty array, which differs from the hash
// of any content, an empty file's included.
QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// The values of the properties called `name` in an item as the server stores it, unfolded;
// with `parameters`, "TEL;TYPE=cell:06" rather than "06".
QStringList values(const QByteArray &item, const QString &name, bool parameters = false)
{
    QString text = QString::fromUtf8(item);
    // Line ends are made plain before unfolding: a folded line continues after a line end and one
    // space, and with the carriage return still there the next replacement would not find "\n "
    // where the server wrote "\r\n ".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\n "), QString());
    QStringList found;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // The first colon ends the name and its parameters. In "TEL;TYPE=cell:06" the head is
        // "TEL;TYPE=cell", its first section "TEL" is compared without regard to case, and "06" is
        // the value. Further colons, as in a photo's data address, stay in the value.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString head = line.left(colon);
        if (head.section(QLatin1Char(';'), 0, 0).compare(name, Qt::CaseInsensitive) == 0)
            found << (parameters ? line : line.mid(colon + 1));
    }
    // Values keep the order of the item and their escapes, so a comma is still "\\," and a line
    // break still "\\n" in what the tests compare. A property that is absent gives an empty list.
    return found;
}

QString value(const QByteArray &item, const QString &name)
{
    // Takes the first of several properties of that name. QStringList::value() gives an empty
    // string for an empty list, so an absent property and an empty one look the same here; tests
    // that need the difference use values().
    return values(item, name).value(0);
}

// The server's item whose `property` is `wanted`, or an empty text.
QByteArray findItem(const QMap<QString, QByteArray> &items,
                    const QString &property,
                    const QString &wanted,
                    QString *fileName = nullptr)
{
    // Goes through the items in the order of their file names and stops at the first match.
    // `wanted` is compared with the whole value in its escaped form, "Dupont\\; Jean" for "Dupont;
    // Jean". Without a match `fileName` keeps what it held.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        if (values(it.value(), property).contains(wanted)) {
            if (fileName)
                *fileName = it.key();
            return it.value();
        }
    }
    return {};
}

// A vCard as another device would upload it. `lines` is put in as it is, so each property in it,
// the last one too, must end with "\r\n"; otherwise END:VCARD would run into it. The caller
// supplies FN and N.
QByteArray card(const QString &uid, const QByteArray &lines)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid.toUtf8() + "\r\n" + lines + "END:VCARD\r\n";
}

// A calendar object with one journal entry, the form in which memos are stored. As with card(),
// `lines` must end with "\r\n". No DTSTART is added, so an entry has a week or date only if the
// caller gives one.
QByteArray journalEntry(const QString &uid, const QByteArray &lines)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Téléphone//EN\r\nBEGIN:VJOURNAL\r\nUID:"
           + uid.toUtf8() + "\r\nDTSTAMP:20240301T100000Z\r\n" + lines
           + "END:VJOURNAL\r\nEND:VCALENDAR\r\n";
}

} // namespace

// morvane-db sync against a real server, Radicale or Xandikos: the server's side is changed as
// another device changes it, by HTTP PUT and DELETE; what the server holds is read from its
// storage folder or fetched.
class TestSyncServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls these slots by their names: initTestCase() once before the tests, init() and
    // cleanup() around each test and around each row of a test with data. A slot ending in _data
    // fills the table for the test of the same name, so the two must be renamed together.
    void initTestCase();
    void init();
    void cleanup();

    void firstSyncSendsEverythingThenNothing();
    void serverChangesReachTheFile();
    void fileChangesReachTheServerKeepingForeignProperties();
    void bothSidesChanged_data();
    void bothSidesChanged();
    void itemChangedBetweenListingAndPut_data();
    void itemChangedBetweenListingAndPut();
    void listingWithoutToken_data();
    void listingWithoutToken();
    void secondDeviceFindsTheCollections_data();
    void secondDeviceFindsTheCollections();
    void failuresLeaveTheFileAlone_data();
    void failuresLeaveTheFileAlone();
    void privateAuthority_data();
    void privateAuthority();
    void malformedServerItemIsSkippedAndNamed();
    void dryRunChangesNothing();
    void openWindowIsNotWrittenUnder();
    void serverStoppedMidSync();
    void syncKilledMidway();
    void progressOnTerminalOnly();
    void setupNeedsAKeyring();
    void commandLine_data();
    void commandLine();

private:
    // Runs the command in this process and returns its exit status; the printed text is left in
    // m_out and m_err. An empty `dir` means the folder of m_db.
    int sync(const QStringList &extra = {}, const QString &dir = {});
    // The persons of m_db as sorted "name|telephone|e-mail|fax|mobile" texts, with ∅ for Null.
    QStringList personRows() const;
    // Adds `count` persons with distinct names to m_db, enough to make a sync last a while.
    void addPersons(int count, const QString &prefix = QStringLiteral("Personne"));
    // Starts the same command as a separate process and returns at once, so that the test can act
    // while it runs.
    QProcess *startSyncProcess();
    // Changes the database in which the command keeps its sync state, to bring about situations
    // that are hard to time from outside. It needs an earlier sync, which creates that database.
    void stateExec(const QString &sql, const QVariantList &values = {});

    // Made anew by init() and dropped by cleanup(). A test may stop and restart the server in
    // between, and cleanup() still needs the object for its log.
    std::unique_ptr<DavServer> m_server;
    std::unique_ptr<TestDatabase> m_db;
    // Holds the state, config and runtime folders that the environment points to. It is replaced
    // by the next init() rather than dropped by cleanup().
    std::unique_ptr<QTemporaryDir> m_home;
    // What the latest call of sync() printed. Runs by QProcess, and tests that call runCli()
    // themselves, leave both texts as they were.
    QString m_out;
    QString m_err;
};

// A skip in initTestCase() skips all tests of the class, so a machine without a server reports
// them as skipped and not as failed.
void TestSyncServer::initTestCase()
{
    if (!morvane::test::realServerAvailable())
        QSKIP("the server is not installed (scripts/packages.txt lists radicale and xandikos)");
}

void TestSyncServer::init()
{
    // The three XDG folders move into a temporary folder before a sync runs, so the command
    // neither reads nor changes the settings and sync state of the user who runs the tests. Child
    // processes inherit these variables as well.
    m_home = std::make_unique<QTemporaryDir>();
    qputenv("XDG_STATE_HOME", m_home->filePath(QStringLiteral("state")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home->filePath(QStringLiteral("config")).toUtf8());
    // Where the window's hold on a file lives, as a desktop session has it.
    const QString runtime = m_home->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    // Owner-only access, as the XDG base directory specification demands of the runtime folder.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    m_server = morvane::test::makeRealServer();
    // The server's log is the failure text, since a server that does not start usually says why
    // there. When this check fails, init() returns before the database is made.
    QVERIFY2(m_server->start(), qPrintable(m_server->log()));
    m_db = std::make_unique<TestDatabase>();
}

void TestSyncServer::cleanup()
{
    // Both logs are printed before the server object goes. The pointer is null if init() stopped
    // before making the server, hence the second condition.
    if (QTest::currentTestFailed() && m_server)
        qWarning("sync said: %s\nserver log:\n%s", qPrintable(m_err), qPrintable(m_server->log()));
    m_server.reset();
    m_db.reset();
}

int TestSyncServer::sync(const QStringList &extra, const QString &dir)
{
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    QStringList arguments{QStringLiteral("morvane-db"),
                          QStringLiteral("sync"),
                          dir.isEmpty() ? m_db->dir() : dir,
                          QStringLiteral("--password-file"),
                          m_server->passwordFile()};
    // The address and the user are given together or not at all: a caller that passes --url in
    // `extra` must pass --user there too. --password-file is always given first with m_server's
    // own file.
    if (!extra.contains(QStringLiteral("--url")))
        arguments << QStringLiteral("--url") << m_server->url() << QStringLiteral("--user")
                  << m_server->userName();
    // `extra` comes last, after the defaults. A test that needs another password adds a second
    // --password-file there and relies on the later one being used.
    const int status = morvane::tools::runCli(arguments + extra, outStream, errStream, today());
    outStream.flush();
    errStream.flush();
    m_out = out;
    m_err = err;
    return status;
}

QStringList TestSyncServer::personRows() const
{
    QStringList rows;
    // The columns are named, so a column that a test adds to the table does not change the form of
    // the rows.
    for (const QVariantList &row :
         m_db->rows(QStringLiteral("SELECT Nom_pers, Tph, E_mail, Fax, Portable FROM personne"))) {
        QStringList fields;
        // Null and an empty text are kept apart: "Bruno|∅|∅|∅|∅" has no telephone at all, while an
        // empty one would read "Bruno||∅|∅|∅".
        for (const QVariant &field : row)
            fields << (field.isNull() ? QStringLiteral("∅") : field.toString());
        rows << fields.join(u'|');
    }
    // The query asks for no order, so the rows are sorted as texts. A space sorts before "|",
    // which is why "Ana (conflit)|…" comes before "Ana|…" in the expected lists.
    rows.sort();
    return rows;
}

// Writes through a connection of its own, all rows in one transaction, as a commit for each of up
// to 1500 rows would be slow. A failing QVERIFY returns from this helper only, and the calling
// test goes on although it is marked as failed.
void TestSyncServer::addPersons(int count, const QString &prefix)
{
    const QString name = QStringLiteral("fill");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_db->path());
        QVERIFY(db.open());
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
    // The inner block has ended by now, so the query and the database object are gone. Qt wants no
    // open use of a connection when it is removed, and the name can then be used by the next call.
    QSqlDatabase::removeDatabase(name);
}

// The process belongs to the test object, so callers do not delete it. It takes the environment as
// init() set it and therefore shares its sync state with sync(). Calling runCli() here would not
// do: the test must stop the server or kill the run while it is under way.
QProcess *TestSyncServer::startSyncProcess()
{
    auto *process = new QProcess(this);
    process->setProgram(QStringLiteral(MORVANE_DB_EXECUTABLE));
    process->setArguments({QStringLiteral("sync"),
                           m_db->dir(),
                           QStringLiteral("--url"),
                           m_server->url(),
                           QStringLiteral("--user"),
                           m_server->userName(),
                           QStringLiteral("--password-file"),
                           m_server->passwordFile()});
    process->start();
    return process;
}

void TestSyncServer::stateExec(const QString &sql, const QVariantList &values)
{
    // The state lies under XDG_STATE_HOME, in one database matching sync-*.sqlite. Exactly one is
    // demanded, so that the edit cannot go to the state of some other file; before the first sync
    // there is none and the check fails.
    const QDir stateDir(m_home->filePath(QStringLiteral("state/morvane")));
    const QStringList files = stateDir.entryList({QStringLiteral("sync-*.sqlite")});
    QCOMPARE(files.size(), 1);
    const QString name = QStringLiteral("state-edit");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(stateDir.filePath(files.first()));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.prepare(sql));
        // Values are bound by position, so they must come in the order of the question marks in
        // `sql`.
        for (const QVariant &v : values)
            query.addBindValue(v);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }
    // Done after the block, for the same reason as in addPersons(): the query and the connection
    // object must be gone first.
    QSqlDatabase::removeDatabase(name);
}

// Covers how a row becomes an item, with the characters that need escapes, Null fields and empty
// memos, and then that a second sync is without effect. The later tests build on both.
void TestSyncServer::firstSyncSendsEverythingThenNothing()
{
    // The values go in by column order: name, telephone, e-mail, fax, mobile. The checks below
    // show where they end up: the telephone as TEL of type voice, the fax as fax, the mobile as
    // cell.
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES (?, ?, ?, ?, ?)"),
               {"Dupont; Jean",
                "01 40 00 00 01",
                "jean@example.org",
                "01 40 00 00 02",
                "06 00 00 00 03"});
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Çağla Öz')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (44, ?)"),
               {"ligne 1\nligne 2, avec virgule"});
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (2, '')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (3, NULL)"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'bloc un', Mémo4 = 'quatre'"));

    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());

    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(cards.size(), 2);
    const QByteArray jean = findItem(cards, QStringLiteral("FN"), QStringLiteral("Dupont\\; Jean"));
    QVERIFY(!jean.isEmpty());
    QCOMPARE(value(jean, QStringLiteral("VERSION")), m_server->cardVersion());
    // The name is not split into family and given name: all of it stands in the first part of N
    // and the other four stay empty. The semicolon inside the name is escaped, or it would end
    // that first part.
    QCOMPARE(value(jean, QStringLiteral("N")), QStringLiteral("Dupont\\; Jean;;;;"));
    QStringList tels = values(jean, QStringLiteral("TEL"), true);
    // The order of the TEL lines in the card is not part of what is tested, so they are compared
    // sorted.
    tels.sort();
    QCOMPARE(tels,
             QStringList({"TEL;TYPE=cell:06 00 00 00 03",
                          "TEL;TYPE=fax:01 40 00 00 02",
                          "TEL;TYPE=voice:01 40 00 00 01"}));
    QCOMPARE(value(jean, QStringLiteral("EMAIL")), QStringLiteral("jean@example.org"));
    QVERIFY(!value(jean, QStringLiteral("UID")).isEmpty());
    const QByteArray cagla = findItem(cards, QStringLiteral("FN"), QStringLiteral("Çağla Öz"));
    // Null columns give no property, rather than one with an empty value.
    QVERIFY(values(cagla, QStringLiteral("TEL")).isEmpty());

    const QMap<QString, QByteArray> journals = m_server->items(memos);
    // Two memos (the Null one is no memo) and two memo pad areas (the empty ones are none).
    QCOMPARE(journals.size(), 4);
    // A week's memo is found by its title, "Semaine" and the number. The week also travels as a
    // property of its own, X-MORVANE-WEEK, and as a date in DTSTART.
    const QByteArray week44 = findItem(journals,
                                       QStringLiteral("SUMMARY"),
                                       QStringLiteral("Semaine 44"));
    QCOMPARE(value(week44, QStringLiteral("X-MORVANE-WEEK")), QStringLiteral("44"));
    // 1 January 2024 + 7 * 43 days - 2 days.
    QCOMPARE(values(week44, QStringLiteral("DTSTART"), true),
             QStringList{"DTSTART;VALUE=DATE:20241026"});
    QCOMPARE(value(week44, QStringLiteral("DESCRIPTION")),
             QStringLiteral("ligne 1\\nligne 2\\, avec virgule"));
    // Week 2 has an empty text and still becomes an item, unlike week 3, whose text is Null. In
    // the memo pad, on the other hand, an empty area has no item.
    QVERIFY(!findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Semaine 2")).isEmpty());
    QCOMPARE(value(findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Mémo 4")),
                   QStringLiteral("DESCRIPTION")),
             QStringLiteral("quatre"));
    QVERIFY(!findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Mémo 1")).isEmpty());
    QVERIFY(findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Mémo 2")).isEmpty());

    // Nothing new: nothing written on either side.
    const QString contactsToken = m_server->syncToken(contacts);
    const QString memosToken = m_server->syncToken(memos);
    QVERIFY(!contactsToken.isEmpty());
    // The hash and the tokens are taken after the first sync. Equal items alone would not show an
    // item that was written again with the same content, so the server is also asked how many
    // changes it counts since the tokens.
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts), cards);
    QCOMPARE(m_server->items(memos), journals);
    QCOMPARE(m_server->changesSince(contacts, contactsToken), 0);
    QCOMPARE(m_server->changesSince(memos, memosToken), 0);
}

// Has changes, deletions and additions made on the server and expects the file to follow. Each
// edit replaces a piece of the item as the first sync wrote it; if that piece were not found, the
// item would go back unchanged and the comparison of the rows would fail.
void TestSyncServer::serverChangesReachTheFile()
{
    // A column that the sync knows nothing about. Its text must outlive the change of Ana's
    // telephone, so the row has to be updated in place: one deleted and inserted again from the
    // card would lose it.
    m_db->exec(QStringLiteral("ALTER TABLE personne ADD COLUMN Remarque TEXT"));
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES ('Ana', '01', NULL, NULL, NULL, "
                              "'remarque gardée')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Bruno')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (5, 'cinq')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (6, 'six')"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = 'deux'"));
    QCOMPARE(sync(), 0);

    // The server's file names are needed for PUT and DELETE, as the items were named by the sync
    // and not by the test. findItem() fills them in.
    QString anaFile, brunoFile, fiveFile, sixFile, padFile;
    const QByteArray ana = findItem(m_server->items(contacts),
                                    QStringLiteral("FN"),
                                    QStringLiteral("Ana"),
                                    &anaFile);
    findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Bruno"), &brunoFile);
    const QByteArray five = findItem(m_server->items(memos),
                                     QStringLiteral("SUMMARY"),
                                     QStringLiteral("Semaine 5"),
                                     &fiveFile);
    findItem(m_server->items(memos),
             QStringLiteral("SUMMARY"),
             QStringLiteral("Semaine 6"),
             &sixFile);
    const QByteArray pad = findItem(m_server->items(memos),
                                    QStringLiteral("SUMMARY"),
                                    QStringLiteral("Mémo 2"),
                                    &padFile);
    const QString book = m_server->collectionPath(contacts);
    const QString calendar = m_server->collectionPath(memos);

    // Another device: Ana's numbers change, Bruno goes, Chloé comes (as phones write her), week
    // 5 changes, week 6 goes, week 12 comes, the memo pad's area 2 changes.
    QByteArray anaEdited = ana;
    // One replacement changes the telephone and adds a line for a mobile. CELL is in capitals here
    // while the sync writes "cell", so reading the type must not depend on case.
    anaEdited.replace("TEL;TYPE=voice:01", "TEL;TYPE=voice:01 99\r\nTEL;TYPE=CELL:06 77");
    QVERIFY(m_server->put(book + anaFile, anaEdited));
    QVERIFY(m_server->remove(book + brunoFile));
    QVERIFY(m_server->put(book + "chloe.vcf",
                          card("chloe",
                               "FN:Chloé\r\nN:;Chloé;;;\r\nTEL;TYPE=CELL:06 12\r\n"
                               "TEL;TYPE=WORK:01 45\r\nEMAIL;TYPE=INTERNET:c@example.org\r\n")));
    QByteArray fiveEdited = five;
    fiveEdited.replace("DESCRIPTION:cinq", "DESCRIPTION:cinq\\, corrigé\\nsur le téléphone");
    QVERIFY(m_server->put(calendar + fiveFile, fiveEdited));
    QVERIFY(m_server->remove(calendar + sixFile));
    QVERIFY(m_server->put(calendar + "phone-12.ics",
                          journalEntry("phone-12",
                                       "SUMMARY:Semaine 12\r\nX-MORVANE-WEEK:12\r\n"
                                       "DESCRIPTION:douze\r\n")));
    QByteArray padEdited = pad;
    padEdited.replace("DESCRIPTION:deux", "DESCRIPTION:deux bis");
    QVERIFY(m_server->put(calendar + padFile, padEdited));

    QCOMPARE(sync(), 0);
    // Ana gets both numbers, Bruno is gone, and Chloé's WORK number has become her telephone, as
    // her card has no number of type voice.
    QCOMPARE(personRows(),
             QStringList({"Ana|01 99|∅|∅|06 77", "Chloé|01 45|c@example.org|∅|06 12"}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Remarque FROM personne WHERE Nom_pers = 'Ana'")),
             QVariant(QStringLiteral("remarque gardée")));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             QList<QVariantList>({{5, "cinq, corrigé\nsur le téléphone"}, {12, "douze"}}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo2 FROM Tableau_Mémo")),
             QVariant(QStringLiteral("deux bis")));
    // What came down does not go up again.
    QCOMPARE(m_server->items(contacts).size(), 2);
    // Weeks 5 and 12 and area 2 of the memo pad make three; two cards and three entries mean that
    // no received item was sent back as a new one.
    QCOMPARE(m_server->items(memos).size(), 3);
    const QByteArray before = fileHash(m_db->path());
    const QMap<QString, QByteArray> cardsBefore = m_server->items(contacts);
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts), cardsBefore);
}

// The opposite direction: changes in the file go up, and a card that is rewritten keeps what the
// file has no column for. An upload built from the row alone would lose the address, the photo and
// the home telephone.
void TestSyncServer::fileChangesReachTheServerKeepingForeignProperties()
{
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES ('Ana', '01', 'a@example.org', "
                              "NULL, NULL)"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Bruno')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (5, 'cinq')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (6, 'six')"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo3 = 'trois'"));
    QCOMPARE(sync(), 0);

    // Another device gives Ana an address, a photo and a second telephone.
    QString anaFile;
    QByteArray ana = findItem(m_server->items(contacts),
                              QStringLiteral("FN"),
                              QStringLiteral("Ana"),
                              &anaFile);
    const QString uid = value(ana, QStringLiteral("UID"));
    ana.replace("END:VCARD",
                "ADR;TYPE=home:;;3 rue Haute;Lyon;;69001;France\r\n"
                "TEL;TYPE=home:04 00\r\nPHOTO:data:image/png;base64,iVBORw0KGgo=\r\n"
                "END:VCARD");
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + anaFile, ana));
    // Address and photo are read back from the server, so that the later comparison is with the
    // form in which the server stored them.
    const QStringList photo = values(m_server->items(contacts).value(anaFile),
                                     QStringLiteral("PHOTO"));
    const QStringList address = values(m_server->items(contacts).value(anaFile),
                                       QStringLiteral("ADR"));
    QCOMPARE(photo.size(), 1);
    QCOMPARE(address.size(), 1);
    QCOMPARE(sync(), 0);
    // The second telephone of type home does not take the place of Ana's "01", nor does it land in
    // the mobile column.
    QCOMPARE(personRows(), QStringList({"Ana|01|a@example.org|∅|∅", "Bruno|∅|∅|∅|∅"}));

    // The file: Ana's telephone and fax change, Bruno goes, Chloé comes, week 5 changes,
    // week 6 goes, area 3 is emptied and area 1 filled.
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 11', Fax = '01 12' WHERE Nom_pers = "
                              "'Ana'"));
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Bruno'"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Portable) VALUES ('Chloé', "
                              "'06')"));
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'cinq modifié' WHERE Semaine = 5"));
    m_db->exec(QStringLiteral("DELETE FROM mémo WHERE Semaine = 6"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo3 = '', mémo1 = 'un'"));
    QCOMPARE(sync(), 0);

    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(cards.size(), 2);
    // The card is looked up by its old file name and must have its old UID: an edit has to change
    // the existing item, since a new one beside it would look like another person to the other
    // devices.
    ana = cards.value(anaFile);
    QCOMPARE(value(ana, QStringLiteral("UID")), uid);
    QStringList tels = values(ana, QStringLiteral("TEL"), true);
    tels.sort();
    QCOMPARE(tels,
             QStringList({"TEL;TYPE=fax:01 12", "TEL;TYPE=home:04 00", "TEL;TYPE=voice:01 11"}));
    QCOMPARE(values(ana, QStringLiteral("ADR")), address);
    QCOMPARE(values(ana, QStringLiteral("PHOTO")), photo);
    QCOMPARE(value(findItem(cards, QStringLiteral("FN"), QStringLiteral("Chloé")),
                   QStringLiteral("TEL")),
             QStringLiteral("06"));
    const QMap<QString, QByteArray> journals = m_server->items(memos);
    QStringList summaries;
    for (const QByteArray &item : journals)
        summaries << value(item, QStringLiteral("SUMMARY")) + u'='
                         + value(item, QStringLiteral("DESCRIPTION"));
    summaries.sort();
    // Emptying area 3 removes its entry, and filling area 1 creates one. With week 6 deleted, two
    // entries are left.
    QCOMPARE(summaries, QStringList({"Mémo 1=un", "Semaine 5=cinq modifié"}));
}

// Each row gives the two changes and what both sides must hold afterwards. Expected texts are
// compared as stored: the file has real line breaks where the server's item has the escape "\\n".
// Persons are written as "name|telephone".
void TestSyncServer::bothSidesChanged_data()
{
    QTest::addColumn<QString>("fileChange");
    QTest::addColumn<QString>("serverChange"); // a DESCRIPTION or TEL value, or "delete"
    QTest::addColumn<QString>("item");         // "memo" or "person"
    QTest::addColumn<QStringList>("fileAfter");
    QTest::addColumn<QStringList>("serverAfter");

    const QString separator = QStringLiteral("\n—— version du serveur ——\n");
    QTest::newRow("memo changed on both sides: both texts, file's first")
        << "texte du fichier"
        << "texte du serveur"
        << "memo" << QStringList{"texte du fichier" + separator + "texte du serveur"}
        << QStringList{"texte du fichier\\n—— version du serveur ——\\ntexte du serveur"};
    QTest::newRow("memo changed alike on both sides")
        << "pareil"
        << "pareil"
        << "memo" << QStringList{"pareil"} << QStringList{"pareil"};
    QTest::newRow("memo deleted in the file, changed on the server: the change wins")
        << "delete"
        << "gardé"
        << "memo" << QStringList{"gardé"} << QStringList{"gardé"};
    QTest::newRow("memo changed in the file, deleted on the server: the change wins")
        << "gardé"
        << "delete"
        << "memo" << QStringList{"gardé"} << QStringList{"gardé"};
    // Two versions of a telephone number cannot be joined as two texts can, so both persons are
    // kept: the file's under the old name and the server's under the name with "(conflit)".
    QTest::newRow("person changed on both sides: the server's beside it")
        << "01 fichier"
        << "01 serveur"
        << "person" << QStringList{"Ana (conflit)|01 serveur", "Ana|01 fichier"}
        << QStringList{"Ana (conflit)|01 serveur", "Ana|01 fichier"};
    QTest::newRow("person deleted in the file, changed on the server: the change wins")
        << "delete"
        << "01 serveur"
        << "person" << QStringList{"Ana|01 serveur"} << QStringList{"Ana|01 serveur"};
    QTest::newRow("person changed in the file, deleted on the server: the change wins")
        << "01 fichier"
        << "delete"
        << "person" << QStringList{"Ana|01 fichier"} << QStringList{"Ana|01 fichier"};
}

// Both changes are made between two syncs, so the second sync sees each side differ from the state
// the first one left. The file holds one person and one memo in all rows, which is why the
// statements below need no WHERE.
void TestSyncServer::bothSidesChanged()
{
    QFETCH(QString, fileChange);
    QFETCH(QString, serverChange);
    QFETCH(QString, item);
    QFETCH(QStringList, fileAfter);
    QFETCH(QStringList, serverAfter);

    const bool memo = item == QLatin1String("memo");
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);

    const QString collection = memo ? memos : contacts;
    QString name;
    QByteArray body = findItem(m_server->items(collection),
                               memo ? QStringLiteral("SUMMARY") : QStringLiteral("FN"),
                               memo ? QStringLiteral("Semaine 9") : QStringLiteral("Ana"),
                               &name);
    const QString path = m_server->collectionPath(collection) + name;
    // "delete" is a command to the test and not a text to be stored; other values replace the text
    // of the item.
    if (serverChange == QLatin1String("delete")) {
        QVERIFY(m_server->remove(path));
    } else {
        body.replace(memo ? "DESCRIPTION:neuf" : "TEL;TYPE=voice:01",
                     (memo ? "DESCRIPTION:" : "TEL;TYPE=voice:") + serverChange.toUtf8());
        QVERIFY(m_server->put(path, body));
    }
    if (fileChange == QLatin1String("delete"))
        m_db->exec(memo ? QStringLiteral("DELETE FROM mémo")
                        : QStringLiteral("DELETE FROM personne"));
    else
        m_db->exec(memo ? QStringLiteral("UPDATE mémo SET Commentaire = ?")
                        : QStringLiteral("UPDATE personne SET Tph = ?"),
                   {fileChange});

    QCOMPARE(sync(), 0);
    QStringList file, server;
    if (memo) {
        for (const QVariantList &row : m_db->rows(QStringLiteral("SELECT Commentaire FROM mémo")))
            file << row.value(0).toString();
        for (const QByteArray &entry : m_server->items(memos))
            server << value(entry, QStringLiteral("DESCRIPTION"));
    } else {
        for (const QVariantList &row : m_db->rows(QStringLiteral("SELECT Nom_pers, Tph FROM "
                                                                 "personne")))
            file << row.value(0).toString() + u'|' + row.value(1).toString();
        for (const QByteArray &entry : m_server->items(contacts))
            server << value(entry, QStringLiteral("FN")) + u'|'
                          + value(entry, QStringLiteral("TEL"));
    }
    file.sort();
    server.sort();
    QCOMPARE(file, fileAfter);
    QCOMPARE(server, serverAfter);

    // Settled: the next sync has nothing to do.
    const QByteArray before = fileHash(m_db->path());
    const QMap<QString, QByteArray> serverBefore = m_server->items(collection);
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(collection), serverBefore);
}

void TestSyncServer::itemChangedBetweenListingAndPut_data()
{
    QTest::addColumn<bool>("memo");
    QTest::newRow("person") << false;
    QTest::newRow("memo") << true;
}

// A PUT meets 412 when another device changed the item after the sync listed the
// collection. The sync is made to list it after that change by giving it the server's newest
// sync token, so that its PUT carries the ETag it knew before.
void TestSyncServer::itemChangedBetweenListingAndPut()
{
    QFETCH(bool, memo);
    // Person and memo are both inserted, whichever the row is about; the one that is not edited
    // must simply stay out of the way.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);

    const QString collection = memo ? memos : contacts;
    QString name;
    QByteArray body = findItem(m_server->items(collection),
                               memo ? QStringLiteral("SUMMARY") : QStringLiteral("FN"),
                               memo ? QStringLiteral("Semaine 9") : QStringLiteral("Ana"),
                               &name);
    body.replace(memo ? "DESCRIPTION:neuf" : "TEL;TYPE=voice:01",
                 memo ? "DESCRIPTION:du téléphone" : "TEL;TYPE=voice:01 téléphone");
    QVERIFY(m_server->put(m_server->collectionPath(collection) + name, body));
    // The token is taken after the PUT. An earlier one would let the sync list the other device's
    // change, and the case would be that of bothSidesChanged().
    const QString token = m_server->syncToken(collection);
    QVERIFY(!token.isEmpty());
    stateExec(QStringLiteral("UPDATE meta SET value = ? WHERE key = ?"),
              {token, memo ? "memos.token" : "contacts.token"});

    m_db->exec(memo ? QStringLiteral("UPDATE mémo SET Commentaire = 'du fichier'")
                    : QStringLiteral("UPDATE personne SET Tph = '01 fichier'"));
    // A refused PUT must not fail the run: the sync returns 0 and ends with the same results as
    // when it knows of both changes beforehand, the joined text for a memo and a second person for
    // a person.
    QCOMPARE(sync(), 0);
    if (memo) {
        const QString merged = QStringLiteral("du fichier\n—— version du serveur ——\n"
                                              "du téléphone");
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo")), QVariant(merged));
        // The entry is looked up by its old name, so the joined text must have replaced the
        // existing item.
        QCOMPARE(value(m_server->items(memos).value(name), QStringLiteral("DESCRIPTION")),
                 QStringLiteral("du fichier\\n—— version du serveur ——\\ndu téléphone"));
    } else {
        QCOMPARE(personRows(),
                 QStringList({"Ana (conflit)|01 téléphone|∅|∅|∅", "Ana|01 fichier|∅|∅|∅"}));
        QStringList server;
        for (const QByteArray &entry : m_server->items(contacts))
            server << value(entry, QStringLiteral("FN")) + u'|'
                          + value(entry, QStringLiteral("TEL"));
        server.sort();
        QCOMPARE(server, QStringList({"Ana (conflit)|01 téléphone", "Ana|01 fichier"}));
    }
}

// The edits are SQL for the meta table of the sync state, run after the first sync; an empty one
// leaves the state alone. LIKE with "%.token" reaches the tokens of both collections at once.
void TestSyncServer::listingWithoutToken_data()
{
    QTest::addColumn<QString>("stateEdit");
    QTest::newRow("sync token") << QString();
    QTest::newRow("token the server no longer knows")
        << "UPDATE meta SET value = 'http://radicale.org/ns/sync/0000' WHERE key LIKE '%.token'";
    QTest::newRow("ETags only") << "UPDATE meta SET value = '0' WHERE key LIKE '%.sync'";
}

// Whichever way the server's changes are listed, changes and deletions on the server are seen,
// and what did not change is not fetched.
void TestSyncServer::listingWithoutToken()
{
    QFETCH(QString, stateEdit);
    // Three persons for three cases in one sync: Ana changes on the server, Bruno is deleted
    // there, and Chloé changes in the file.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    QCOMPARE(sync(), 0);
    if (!stateEdit.isEmpty())
        stateExec(stateEdit);

    QString anaFile, brunoFile;
    QByteArray ana = findItem(m_server->items(contacts),
                              QStringLiteral("FN"),
                              QStringLiteral("Ana"),
                              &anaFile);
    findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Bruno"), &brunoFile);
    ana.replace("TEL;TYPE=voice:01", "TEL;TYPE=voice:01 bis");
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + anaFile, ana));
    QVERIFY(m_server->remove(m_server->collectionPath(contacts) + brunoFile));
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '03 bis' WHERE Nom_pers = 'Chloé'"));

    QCOMPARE(sync(), 0);
    // The deletion must come through in each way of listing, and Chloé's change must go up
    // although the state was edited.
    QCOMPARE(personRows(), QStringList({"Ana|01 bis|∅|∅|∅", "Chloé|03 bis|∅|∅|∅"}));
    QStringList server;
    for (const QByteArray &entry : m_server->items(contacts))
        server << value(entry, QStringLiteral("FN")) + u'|' + value(entry, QStringLiteral("TEL"));
    server.sort();
    QCOMPARE(server, QStringList({"Ana|01 bis", "Chloé|03 bis"}));
}

void TestSyncServer::secondDeviceFindsTheCollections_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("server root, found by /.well-known/") << QString();
    QTest::newRow("principal") << "principal";
}

// A second computer's file meets a server that already holds the collections: it finds
// them, takes the same person as one, and merges its memo of the same week.
void TestSyncServer::secondDeviceFindsTheCollections()
{
    QFETCH(QString, path);
    // The path from principalPath() begins with a slash, which is dropped because it is appended
    // to url(). The row without a path keeps the bare address, from which the command has to find
    // the collections itself.
    if (!path.isEmpty())
        path = m_server->principalPath().mid(1);
    // A server may offer collections of its own from the start.
    const QStringList offered = m_server->collections();
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'premier')"));
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()}),
             0);

    // A second file in a folder of its own, synced with the same server. It has the same Ana, a
    // person the first lacks, and another text for week 9.
    TestDatabase second;
    second.exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    second.exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Zoé')"));
    second.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'second')"));
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()},
                  second.dir()),
             0);

    QStringList made = offered + QStringList({contacts, memos});
    made.sort();
    // Only the two collections of the first device have been added, so the second one found them
    // and made none of its own.
    QCOMPARE(m_server->collections(), made);
    // Ana and Zoé: the same person in both files has become one card and not two.
    QCOMPARE(m_server->items(contacts).size(), 2);
    QCOMPARE(second.rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Ana"}, {"Zoé"}}));
    // The second file is the one being synced, so its text comes first and the server's, which is
    // the first file's "premier", follows.
    QCOMPARE(second.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{9, "second\n—— version du serveur ——\npremier"}}));
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()}),
             0);
    // Back on the first device, Zoé and the joined memo arrive. The memo there had not changed
    // since its last sync, so the text is taken over as it is and not joined once more.
    QCOMPARE(personRows(), QStringList({"Ana|01|∅|∅|∅", "Zoé|∅|∅|∅|∅"}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo")),
             QVariant(QStringLiteral("second\n—— version du serveur ——\npremier")));
}

// `fault` picks what goes wrong, and `message` is a part of what must be printed. For HTTPS to a
// server without TLS only the beginning is compared, and the reason after the colon is left open.
void TestSyncServer::failuresLeaveTheFileAlone_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << "password"
                                    << "identifiant ou mot de passe refusé";
    QTest::newRow("server stopped") << "stopped"
                                    << "serveur injoignable : connexion refusée";
    QTest::newRow("plain HTTP to another machine")
        << "http"
        << "le mot de passe n'est envoyé qu'en HTTPS (ou en HTTP à cette machine)";
    QTest::newRow("HTTPS to a server without TLS") << "https"
                                                   << "serveur injoignable : ";
}

void TestSyncServer::failuresLeaveTheFileAlone()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    QString name;
    QByteArray ana
        = findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Ana"), &name);
    // A change waits on the server before the fault is set up. Without it the file would stay the
    // same even if the sync got through, and the last check would prove nothing.
    ana.replace("TEL;TYPE=voice:01", "TEL;TYPE=voice:01 serveur");
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + name, ana));
    const QByteArray before = fileHash(m_db->path());

    QStringList extra;
    if (fault == QLatin1String("password") && !m_server->checksPasswords())
        QSKIP("this server lets any password in");
    if (fault == QLatin1String("password")) {
        QFile file(m_home->filePath(QStringLiteral("wrong")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("pas-le-bon\n");
        file.close();
        // Follows the right password file that sync() puts in front, see there.
        extra << QStringLiteral("--password-file") << file.fileName();
    } else if (fault == QLatin1String("stopped")) {
        // The object keeps its address after stopping, so the command tries a port where nothing
        // listens any more.
        m_server->stop();
    } else {
        // Both remaining faults differ only in the address. For "https" the scheme of the running
        // plain server is exchanged, so host and port are right and the TLS handshake cannot
        // succeed.
        extra << QStringLiteral("--url")
              << (fault == QLatin1String("http")
                      ? QStringLiteral("http://example.org/")
                      : QString(m_server->url())
                            .replace(QLatin1String("http:"), QLatin1String("https:")))
              << QStringLiteral("--user") << m_server->userName();
    }
    QCOMPARE(sync(extra), 1);
    QVERIFY2(m_err.contains(message), qPrintable(m_err));
    QCOMPARE(fileHash(m_db->path()), before);
}

// The second row gives no --ca-file, and the third gives one that can be read but has no
// certificate in it.
void TestSyncServer::privateAuthority_data()
{
    QTest::addColumn<QString>("caFile"); // "authority", "none" or "not PEM"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("its authority given") << "authority" << 0 << QString();
    QTest::newRow("the system's authorities alone")
        << "none" << 1 << "serveur injoignable : certificat du serveur refusé";
    QTest::newRow("a file that holds no certificate")
        << "not PEM" << 1 << "ne contient aucun certificat PEM";
}

// HTTPS to a server whose certificate only its own authority signs.
void TestSyncServer::privateAuthority()
{
    QFETCH(QString, caFile);
    QFETCH(int, status);
    QFETCH(QString, message);
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("openssl is needed to make the certificates");
    if (morvane::test::realServerIsXandikos())
        QSKIP("a server of its own, Radicale with TLS: the pass against Radicale covers it");
    // A second server beside m_server, which stays unused here. sync() still passes m_server's
    // password file, so the row that expects success depends on this server taking the same
    // password.
    Radicale https(Radicale::Transport::Https);
    QVERIFY2(https.start(), qPrintable(https.log()));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    QStringList extra{QStringLiteral("--url"),
                      https.url(),
                      QStringLiteral("--user"),
                      https.userName()};
    if (caFile == QLatin1String("authority"))
        extra << QStringLiteral("--ca-file") << https.authorityFile();
    else if (caFile == QLatin1String("not PEM"))
        extra << QStringLiteral("--ca-file") << m_db->path();
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(extra), status);
    QVERIFY2(m_err.contains(message), qPrintable(m_err));
    // The card arrives only in the row with the authority; after a refused certificate the server
    // must hold none.
    QCOMPARE(https.items(contacts).size(), status == 0 ? 1 : 0);
    // Holds for the successful row as well: sending a person up for the first time does not write
    // to the file.
    QCOMPARE(fileHash(m_db->path()), before);
}

// One item that cannot be read must cost neither the other items nor the rest of the run: the
// status is 1 and the item is named, yet the good card and the memo arrive.
void TestSyncServer::malformedServerItemIsSkippedAndNamed()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    QCOMPARE(sync(), 0);
    const QString book = m_server->collectionPath(contacts);
    // The server takes it; Morvane cannot read its character set.
    QVERIFY(m_server->put(book + "bad.vcf",
                          card("bad",
                               "FN:Mal Formé\r\nN:Formé;Mal;;;\r\n"
                               "NOTE;CHARSET=X-MARTIAN:abc\r\n")));
    QVERIFY(m_server->put(book + "good.vcf", card("good", "FN:Bien\r\nN:;Bien;;;\r\n")));
    // The entry has neither a week property nor DTSTART. Its DTSTAMP of 1 January lies in week 1,
    // so the week 11 expected below can only come from the date that sync() passes.
    QVERIFY(m_server->put(m_server->collectionPath(memos) + "event.ics",
                          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VJOURNAL\r\n"
                          "UID:j\r\nDTSTAMP:20240101T000000Z\r\nDESCRIPTION:ok\r\nEND:VJOURNAL\r\n"
                          "END:VCALENDAR\r\n"));

    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(QLatin1String("/bad.vcf")) && m_err.contains(QLatin1String("X-MARTIAN")),
             qPrintable(m_err));
    QCOMPARE(personRows(), QStringList({"Ana|∅|∅|∅|∅", "Bien|∅|∅|∅|∅"}));
    // An entry of another device without a week: the week of its date, here today's.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{11, "ok"}}));
    // The unreadable card stays on the server, untouched, and is not fetched again.
    QVERIFY(m_server->items(contacts).contains(QStringLiteral("bad.vcf")));
    const QByteArray before = fileHash(m_db->path());
    // The card was reported once. As it has not changed since, the next run returns 0 and does not
    // complain again.
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    // Ana, the good card and the bad one.
    QCOMPARE(m_server->items(contacts).size(), 3);
}

// Prepares one change of each kind: a new person and a changed one to send, a changed one to
// receive, and a memo changed on both sides. The dry run has to name them all and leave file and
// server as they were.
void TestSyncServer::dryRunChangesNothing()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);
    QString name;
    QByteArray bruno
        = findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Bruno"), &name);
    bruno.replace("TEL;TYPE=voice:02", "TEL;TYPE=voice:02 serveur");
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + name, bruno));
    QString memoName;
    QByteArray memo = findItem(m_server->items(memos),
                               QStringLiteral("SUMMARY"),
                               QStringLiteral("Semaine 9"),
                               &memoName);
    memo.replace("DESCRIPTION:neuf", "DESCRIPTION:serveur");
    QVERIFY(m_server->put(m_server->collectionPath(memos) + memoName, memo));
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 fichier' WHERE Nom_pers = 'Ana'"));
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'fichier'"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Chloé')"));
    const QByteArray before = fileHash(m_db->path());
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    const QMap<QString, QByteArray> journals = m_server->items(memos);

    QCOMPARE(sync({QStringLiteral("--dry-run")}), 0);
    // The count and the name below it are compared together, so each person must be listed under
    // the right heading.
    QVERIFY2(m_out.contains(QStringLiteral("À envoyer (nouveaux) : 1\n  « Chloé »")),
             qPrintable(m_out));
    QVERIFY2(m_out.contains(QStringLiteral("À envoyer (modifiés) : 1\n  « Ana »")),
             qPrintable(m_out));
    QVERIFY2(m_out.contains(QStringLiteral("« Bruno »")), qPrintable(m_out));
    QVERIFY2(m_out.contains(QStringLiteral("À fusionner ou à créer : 1\n  « Semaine 9 »")),
             qPrintable(m_out));
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts), cards);
    QCOMPARE(m_server->items(memos), journals);

    // A real sync afterwards still finds the changes to do. Had the dry run recorded them in the
    // sync state, they would now be passed over.
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(),
             QStringList({"Ana|01 fichier|∅|∅|∅", "Bruno|02 serveur|∅|∅|∅", "Chloé|∅|∅|∅|∅"}));
}

// The window's hold on its file, taken here as the window takes it.
void TestSyncServer::openWindowIsNotWrittenUnder()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    // Something to write into the file must be waiting on the server, or the sync would have no
    // reason to be stopped by the open window.
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + "new.vcf",
                          card("new", "FN:Bruno\r\nN:;Bruno;;;\r\n")));
    const QByteArray before = fileHash(m_db->path());
    {
        // The hold lasts until the end of the block. It is taken in the test's own process, so the
        // message must name this process's number.
        morvane::data::FileOwner window(m_db->path());
        QVERIFY(window.take());
        QCOMPARE(sync(), 1);
        QVERIFY2(m_err.contains(
                     QStringLiteral("ouvert (processus %1)").arg(QCoreApplication::applicationPid()))
                     && m_err.contains(QStringLiteral("rien n'a été changé dans le fichier")),
                 qPrintable(m_err));
        QCOMPARE(fileHash(m_db->path()), before);
    }
    // With the hold given up, the same sync goes through and brings Bruno down: the refused run
    // has not marked him as received.
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList({"Ana|01|∅|∅|∅", "Bruno|∅|∅|∅|∅"}));
}

// The server goes away while a first upload of 300 persons is under way. The run must end with a
// message and leave the file alone, and the next one must complete the upload without sending
// anybody twice.
void TestSyncServer::serverStoppedMidSync()
{
    addPersons(300);
    const QByteArray before = fileHash(m_db->path());
    QProcess *process = startSyncProcess();
    // Waits until at least 50 cards are stored, so the stop falls after the uploads have begun.
    // The limits here are in milliseconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->itemCount(contacts) >= 50, 60000);
    m_server->stop();
    QVERIFY(process->waitForFinished(60000));
    QCOMPARE(process->exitCode(), 1);
    QVERIFY2(QString::fromUtf8(process->readAllStandardError())
                 .contains(QLatin1String("serveur injoignable")),
             "no reason given");
    QCOMPARE(fileHash(m_db->path()), before);
    const int stored = m_server->itemCount(contacts);
    // Shows that the stop came in the middle. With all 300 stored, the rest of the test would say
    // nothing about an interrupted sync.
    QVERIFY(stored < 300);

    QVERIFY(m_server->start());
    QCOMPARE(sync(), 0);
    QSet<QString> names;
    for (const QByteArray &item : m_server->items(contacts))
        names.insert(value(item, QStringLiteral("FN")));
    // Two numbers are needed: 300 distinct names show that nobody is missing, and 300 items that
    // nobody is there twice, as a set of names alone would hide.
    QCOMPARE(m_server->items(contacts).size(), 300);
    QCOMPARE(names.size(), 300);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM personne")), QVariant(300));
}

// Like serverStoppedMidSync(), but the command itself dies, with changes waiting on both sides.
// Whatever it had already stored on the server must be recognised by the next run.
void TestSyncServer::syncKilledMidway()
{
    // The collections have to exist before the test can put the phone's cards into one.
    QCOMPARE(sync(), 0); // makes the collections
    addPersons(1500);
    // Waiting on the server too: what another device added comes down once.
    for (int i = 0; i < 10; ++i)
        QVERIFY(m_server->put(m_server->collectionPath(contacts)
                                  + QStringLiteral("phone-%1.vcf").arg(i),
                              card(QStringLiteral("phone-%1").arg(i),
                                   "FN:Téléphone " + QByteArray::number(i) + "\r\nN:;x;;;\r\n")));
    QProcess *process = startSyncProcess();
    // The count includes the ten cards of the phone, so at least 390 persons have gone up when the
    // process is killed. SIGKILL cannot be caught: the process gets no chance to save its state or
    // to give up its hold on the file.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->itemCount(contacts) >= 400, 60000);
    ::kill(pid_t(process->processId()), SIGKILL);
    QVERIFY(process->waitForFinished(10000));
    // 1500 from the file and 10 from the phone make 1510; fewer means that the run was cut short.
    QVERIFY(m_server->itemCount(contacts) < 1510);

    // Must return 0 at once, so nothing the killed process left behind may bar the next run.
    QCOMPARE(sync(), 0);
    QMap<QString, int> names;
    for (const QByteArray &item : m_server->items(contacts))
        ++names[value(item, QStringLiteral("FN"))];
    QCOMPARE(names.size(), 1510);
    // As many items as names on the server, and below as many rows as distinct names in the file:
    // nothing is lost or doubled on either side.
    QCOMPARE(m_server->items(contacts).size(), 1510);
    const QList<QVariantList> counts = m_db->rows(
        QStringLiteral("SELECT count(*), count(DISTINCT Nom_pers) FROM personne"));
    QCOMPARE(counts, QList<QVariantList>({{1510, 1510}}));
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts).size(), 1510);
}

// The progress line is meant for a person who watches. The same command runs once in a terminal
// and once with its output in pipes, where it must print nothing.
void TestSyncServer::progressOnTerminalOnly()
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("script (util-linux) is needed for a terminal");
    addPersons(30);
    // script hands the command to a shell, hence the quotes around paths and the address. The
    // arguments are filled in by one call of arg(), so a percent sign in a path is not taken for a
    // place to fill.
    const QString command = QStringLiteral("'%1' sync '%2' --url '%3' --user %4 "
                                           "--password-file '%5'")
                                .arg(QStringLiteral(MORVANE_DB_EXECUTABLE),
                                     m_db->dir(),
                                     m_server->url(),
                                     m_server->userName(),
                                     m_server->passwordFile());
    QProcess terminal;
    // script runs the command in a pseudo-terminal: -q leaves out its own messages, -e returns the
    // command's exit status, which is checked below, and -c gives the command. The recording goes
    // to /dev/null.
    terminal.start(QStringLiteral("script"),
                   {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
    QVERIFY(terminal.waitForFinished(60000));
    QCOMPARE(terminal.exitCode(), 0);
    const QString shown = QString::fromUtf8(terminal.readAllStandardOutput());
    QVERIFY2(shown.contains(QStringLiteral("30 envoyés, 0 reçus sur 30")), qPrintable(shown));

    // As a timer runs it: no terminal, nothing printed but failures.
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = 'x'"));
    QProcess timer;
    timer.start(QStringLiteral(MORVANE_DB_EXECUTABLE),
                {QStringLiteral("sync"),
                 m_db->dir(),
                 QStringLiteral("--url"),
                 m_server->url(),
                 QStringLiteral("--user"),
                 m_server->userName(),
                 QStringLiteral("--password-file"),
                 m_server->passwordFile()});
    QVERIFY(timer.waitForFinished(60000));
    QCOMPARE(timer.exitCode(), 0);
    QCOMPARE(timer.readAllStandardError(), QByteArray());
    QCOMPARE(timer.readAllStandardOutput(), QByteArray());
    // Shows that the silent run did its work: the new telephone has reached the server.
    QCOMPARE(value(m_server->items(contacts).first(), QStringLiteral("TEL")), QStringLiteral("x"));
}

// Saving the password needs a keyring. Without one the setup must fail with a message that names
// the keyring, and must not write the password to disk instead.
void TestSyncServer::setupNeedsAKeyring()
{
    // No desktop session: no keyring answers, and the password lands in no file.
    const QByteArray previousBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // The variable is inherited by later tests and their child processes, so its old value is put
    // back at the end. A null value means that it was not set, which differs from set but empty.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    const int status = morvane::tools::runCli({QStringLiteral("morvane-db"),
                                               QStringLiteral("sync"),
                                               QStringLiteral("--setup"),
                                               m_server->url(),
                                               m_server->userName(),
                                               QStringLiteral("--password-file"),
                                               m_server->passwordFile()},
                                              outStream,
                                              errStream,
                                              today());
    errStream.flush();
    QCOMPARE(status, 1);
    QVERIFY2(err.contains(QLatin1String("trousseau")), qPrintable(err));
    // Looks through all of the temporary home, where the config, state and runtime folders are.
    // Hidden files are asked for explicitly, as the iterator would otherwise leave them out.
    QDirIterator it(m_home->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(m_server->credential()), qPrintable(file.fileName()));
    }
    if (previousBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", previousBus);
}

// Status 2 stands for a command line that is wrong in itself, 1 for a well-formed one that cannot
// be carried out. The address without a web scheme belongs to the second kind.
void TestSyncServer::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("url without user") << QStringList{"sync", "--url", "https://x.example/"} << 2
                                      << "--url et --user vont ensemble";
    QTest::newRow("setup without user")
        << QStringList{"sync", "--setup", "https://x.example/"} << 2 << "--setup URL NOM";
    QTest::newRow("two folders") << QStringList{"sync", "a", "b"} << 2 << "argument en trop « b »";
    // Without --url the command turns to saved settings. init() has pointed the config folder to
    // an empty place, so there are none, and the message says how to save them.
    QTest::newRow("nothing saved") << QStringList{"sync"} << 1 << "--setup URL UTILISATEUR";
    QTest::newRow("not a web address")
        << QStringList{"sync", "--url", "ftp://x.example/", "--user", "u"} << 1
        << "adresse de serveur incorrecte";
}

void TestSyncServer::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    // Calls runCli() directly, because sync() would add the folder, password file, address and
    // user that these rows leave out on purpose. The first argument is the program's name, as in
    // argv.
    QCOMPARE(morvane::tools::runCli(QStringList{QStringLiteral("morvane-db")} + arguments,
                                    outStream,
                                    errStream,
                                    today()),
             status);
    errStream.flush();
    QVERIFY2(err.contains(message), qPrintable(err));
}

// Sets up a QCoreApplication without a GUI, so the tests run on a machine without a display.
QTEST_GUILESS_MAIN(TestSyncServer)
#include "tst_syncserver.moc"
