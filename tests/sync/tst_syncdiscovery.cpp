/*
 * Runs the sync command against a test server and judges it by its exit status, its standard
 * error, what the server then holds and what is left in the database file. The tests fill m_db
 * with a few rows, call sync() or runCli(), and compare both sides afterwards. Where a _data
 * function exists, Qt Test runs its test once for each row, and the rows carry the expected status
 * or message. Several tests depend on order: a fingerprint of the file or a list of collections is
 * taken just before the step under test, so that any change can be blamed on that step.
 */
#include "tests/support/certificates.h"
#include "tests/sync/syncserver.h"

#include <sys/stat.h>

#include <utility>

// Finding the server, the account and the collections, and the ways there fail: passwords,
// certificates, the keyring, the command line, a calendar that takes no journals.
class TestSyncDiscovery : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void secondDeviceFindsTheCollections_data();
    void secondDeviceFindsTheCollections();
    void failuresLeaveTheFileAlone_data();
    void failuresLeaveTheFileAlone();
    void privateAuthority_data();
    void privateAuthority();
    void setupNeedsAKeyring();
    void passwordSources_data();
    void passwordSources();
    void keptAddressLosesItsPassword();
    void calendarWithoutJournals();
    void commandLine_data();
    void commandLine();
};

void TestSyncDiscovery::secondDeviceFindsTheCollections_data()
{
    // An empty path means the server root. The other value is only a marker: the test replaces it
    // with the principal path of the running server.
    QTest::addColumn<QString>("path");
    QTest::newRow("server root, found by /.well-known/") << QString();
    QTest::newRow("principal") << "principal";
}

// A second computer's file meets a server that already holds the collections: it finds
// them, takes the same person as one, and merges its memo of the same week.
void TestSyncDiscovery::secondDeviceFindsTheCollections()
{
    QFETCH(QString, path);
    // The path is appended to url() by plain concatenation, so mid(1) drops its first character.
    if (!path.isEmpty())
        path = m_server->principalPath().mid(1);
    // A server may offer collections of its own from the start.
    const QStringList offered = m_server->collections();
    // The first file holds the fuller Ana, with a phone number; the second file knows her by name
    // alone, so the match has to be made without it.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'premier')"));
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()}),
             0);

    TestDatabase second;
    second.exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    second.exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Zoé')"));
    second.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'second')"));
    // The second argument points this pass at the second file's folder; the passes before and
    // after it work on m_db.
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()},
                  second.dir()),
             0);

    // The two passes together may add two collections and no more. A second device that failed to
    // find the first one's would make this list longer. It is sorted because the comparison
    // depends on order.
    QStringList made = offered + QStringList({contacts, memos});
    made.sort();
    QCOMPARE(m_server->collections(), made);
    // Two files with Ana, Ana and Zoé give two cards; three would mean that Ana was taken for two
    // people.
    QCOMPARE(m_server->items(contacts).size(), 2);
    QCOMPARE(second.rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Ana"}, {"Zoé"}}));
    // Neither text is lost when both sides wrote week 9: the local one comes first, then the
    // separator line, then the server's.
    QCOMPARE(second.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{9, "second\n—— version du serveur ——\npremier"}}));
    // The first file syncs once more to receive what the second one sent: Zoé and the merged memo.
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()}),
             0);
    // Ana keeps the number 01 even though the second file had none, and the fields Zoé was entered
    // without show as ∅.
    QCOMPARE(personRows(), QStringList({"Ana|01|∅|∅|∅", "Zoé|∅|∅|∅|∅"}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo")),
             QVariant(QStringLiteral("second\n—— version du serveur ——\npremier")));
}

void TestSyncDiscovery::failuresLeaveTheFileAlone_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    // The messages are fragments looked for in standard error, not whole outputs. The last row
    // stops after the colon, so it accepts whatever cause follows.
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

// A pass that cannot get through must leave the database byte for byte as it was, even when the
// server has something new for it.
void TestSyncDiscovery::failuresLeaveTheFileAlone()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    // This edit gives the next pass something to write. Without it an unchanged file would prove
    // nothing, since a pass that did get through would have no reason to touch it.
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Ana"),
                         "TEL;TYPE=voice:01",
                         "TEL;TYPE=voice:01 serveur"));
    // Taken after the first pass, because a pass that sends also marks the file, and that mark
    // would change the hash.
    const QByteArray before = fileHash(m_db->path());

    QStringList extra;
    // On a server that accepts any password the pass would succeed, and the failure expected below
    // would never come.
    if (fault == QLatin1String("password") && !m_server->checksPasswords())
        QSKIP("this server lets any password in");
    if (fault == QLatin1String("password")) {
        QFile file(m_home->filePath(QStringLiteral("wrong")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("pas-le-bon\n");
        file.close();
        extra << QStringLiteral("--password-file") << file.fileName();
    } else if (fault == QLatin1String("stopped")) {
        // The address stays the same but nobody listens there any more, which gives the refused
        // connection the row expects.
        m_server->stop();
    } else {
        // The http row names another machine, which is enough for the refusal. The https row keeps
        // this server's address and changes the scheme alone, so a TLS client meets a server that
        // speaks plain HTTP. replace() works in place, hence the copy of the address.
        extra << QStringLiteral("--url")
              << (fault == QLatin1String("http")
                      ? QStringLiteral("http://example.org/")
                      : QString(m_server->url())
                            .replace(QLatin1String("http:"), QLatin1String("https:")))
              << QStringLiteral("--user") << m_server->userName();
    }
    // Status 1 is a pass that could not be done; a command line that is wrong in itself gives 2,
    // as the rows of commandLine show.
    QCOMPARE(sync(extra), 1);
    QVERIFY2(m_err.contains(message), qPrintable(m_err));
    QCOMPARE(fileHash(m_db->path()), before);
}

void TestSyncDiscovery::privateAuthority_data()
{
    QTest::addColumn<QString>("caFile"); // "authority", "none" or "not PEM"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // An empty message is contained in any text, so this row checks no wording, only the status
    // and the results.
    QTest::newRow("its authority given") << "authority" << 0 << QString();
    QTest::newRow("the system's authorities alone")
        << "none" << 1 << "serveur injoignable : certificat du serveur refusé";
    QTest::newRow("a file that holds no certificate")
        << "not PEM" << 1 << "ne contient aucun certificat PEM";
}

// HTTPS to a server whose certificate only its own authority signs.
void TestSyncDiscovery::privateAuthority()
{
    QFETCH(QString, caFile);
    QFETCH(int, status);
    QFETCH(QString, message);
    if (!morvane::test::Certificates::available())
        QSKIP("openssl is needed to make the certificates");
    if (morvane::test::realServerKind() != morvane::test::RealServer::Radicale)
        QSKIP("a server of its own, Radicale with TLS: the pass against Radicale covers it");
    // This test starts a server of its own, over HTTPS. m_server plays no part here, so the
    // address and the user are passed explicitly.
    Radicale https(Radicale::Transport::Https);
    QVERIFY2(https.start(), qPrintable(https.log()));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    QStringList extra{QStringLiteral("--url"),
                      https.url(),
                      QStringLiteral("--user"),
                      https.userName()};
    // With "none" no option is added and the system's authorities decide. For "not PEM" the
    // database itself is given: a file that exists and can be read, but holds no certificate.
    if (caFile == QLatin1String("authority"))
        extra << QStringLiteral("--ca-file") << https.authorityFile();
    else if (caFile == QLatin1String("not PEM"))
        extra << QStringLiteral("--ca-file") << m_db->path();
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(extra), status);
    QVERIFY2(m_err.contains(message), qPrintable(m_err));
    // The contact reaches the server exactly when the pass succeeds: one card for status 0, none
    // for status 1.
    QCOMPARE(https.items(contacts).size(), status == 0 ? 1 : 0);
    // A pass that fails writes nothing in the file; one that sends marks it as the file it
    // saw, and changes nothing else in it.
    if (status != 0)
        QCOMPARE(fileHash(m_db->path()), before);
    else
        QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne")),
                 QList<QVariantList>({{QStringLiteral("Ana")}}));
}

// The password comes from a file, so the run has one to keep; what must fail is keeping it, with
// an error that names the keyring.
void TestSyncDiscovery::setupNeedsAKeyring()
{
    // No desktop session: no keyring answers, and the password lands in no file.
    const QByteArray previousBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // The socket path does not exist, so no client can reach a session bus through it.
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
    // QDir::Hidden brings in the names that begin with a dot, where settings are often kept;
    // without it they would escape the search.
    QDirIterator it(m_home->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // A file that cannot be read fails the test here, so it cannot pass for one without the
        // password.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(m_server->credential()), qPrintable(file.fileName()));
    }
    if (previousBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", previousBus);
}

namespace {

// No keyring answers while it lives.
class NoKeyring
{
public:
    // Remembers the session bus address before hiding it, so the destructor can put back exactly
    // what was there.
    NoKeyring()
        : m_bus(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    }
    // Runs on every way out of the scope, including the early return of a failed QCOMPARE, so
    // later tests find the environment as it was.
    ~NoKeyring()
    {
        // A null array means the variable was not set at all. It is then removed again, because
        // setting it to an empty value would be a different state.
        if (m_bus.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus);
    }
    // A copy would restore the environment a second time, and possibly too early, when the first
    // of the two goes.
    NoKeyring(const NoKeyring &) = delete;
    NoKeyring &operator=(const NoKeyring &) = delete;

private:
    QByteArray m_bus;
};

// The files under `folder` that hold `secret`.
QStringList filesHolding(const QString &folder, const QByteArray &secret)
{
    // The search is over raw bytes, so it also finds a password left in the unused space of a
    // database or in its log. Returning the paths lets a failed comparison show which file is at
    // fault.
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret))
            found << file.fileName();
    }
    return found;
}

} // namespace

void TestSyncDiscovery::passwordSources_data()
{
    QTest::addColumn<QString>("inAddress"); // the password written in --url, if any
    QTest::addColumn<int>("fileMode");      // of the password file; -1: no --password-file
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // on standard error, all of it when empty
    // The address carries a wrong password and the file the right one: success shows that the file
    // was used. Mode 0600 must also give no warning.
    QTest::newRow("a private password file before the address's")
        << "pas-le-bon" << 0600 << 0 << QString();
    // Both %1 are replaced by the path of the password file before the comparison. The pass still
    // succeeds: wide permissions bring a warning, not a refusal.
    QTest::newRow("a password file the group may read")
        << QString() << 0640 << 0
        << "attention : « %1 » peut être lu par d'autres que vous (droits 0640) ; le mot de "
           "passe qu'il contient est utilisé, mais rendez-le privé : chmod 600 « %1 ».";
    QTest::newRow("a password file anyone may read")
        << QString() << 0644 << 0 << "peut être lu par d'autres que vous (droits 0644)";
    // PASSWORD is a marker that the test replaces with the server's real password, so this login
    // can succeed.
    QTest::newRow("the address's, with neither file nor keyring")
        << "PASSWORD" << -1 << 0
        << "attention : ni --password-file ni le trousseau ne donnent de mot de passe, celui de "
           "l'adresse --url est donc utilisé";
    QTest::newRow("none at all") << QString() << -1 << 1
                                 << "aucun trousseau de mots de passe ne répond";
}

// Where the password comes from, and that it lands in no file the pass writes, whatever the
// address given holds.
void TestSyncDiscovery::passwordSources()
{
    QFETCH(QString, inAddress);
    QFETCH(int, fileMode);
    QFETCH(int, status);
    QFETCH(QString, message);
    if (inAddress == QLatin1String("PASSWORD"))
        inAddress = QString::fromLatin1(m_server->credential());
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QUrl url(m_server->url());
    if (!inAddress.isEmpty())
        url.setUserInfo(m_server->userName() + QLatin1Char(':') + inAddress);
    // toString() keeps the user and password set above, so they do reach the command line. --user
    // gives the name again, as the option is required with --url.
    QStringList arguments{QStringLiteral("morvane-db"),
                          QStringLiteral("sync"),
                          m_db->dir(),
                          QStringLiteral("--url"),
                          url.toString(),
                          QStringLiteral("--user"),
                          m_server->userName()};
    // The password file lives in a folder of its own. Under m_home the search at the end would
    // find it and take it for a leak.
    QTemporaryDir secrets;
    const QString passwordFile = secrets.filePath(QStringLiteral("password"));
    if (fileMode >= 0) {
        QVERIFY(QFile::copy(m_server->passwordFile(), passwordFile));
        // QFile::copy brings the source's permissions along, so the row's mode is set afterwards.
        // chmod is not cut down by the umask: 0644 stays 0644.
        QVERIFY(::chmod(QFile::encodeName(passwordFile).constData(), mode_t(fileMode)) == 0);
        arguments << QStringLiteral("--password-file") << passwordFile;
    }
    // Declared before the run and kept to the end of the test, so the keyring of whoever runs the
    // tests can neither answer nor be written to.
    const NoKeyring noKeyring;
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    QCOMPARE(morvane::tools::runCli(arguments, outStream, errStream, today()), status);
    errStream.flush();
    m_err = err;
    // An empty message demands complete silence on standard error; a search for it would accept
    // anything.
    if (message.isEmpty())
        QCOMPARE(err, QString());
    else
        QVERIFY2(err.contains(QString(message).replace(QLatin1String("%1"), passwordFile)),
                 qPrintable(err));
    QCOMPARE(m_server->items(contacts).size(), status == 0 ? 1 : 0);
    QCOMPARE(filesHolding(m_home->path(), m_server->credential()), QStringList());
    // The search above looks for the real password alone, so the wrong one needs its own. The
    // added @ is what follows a password inside an address: "pas-le-bon@" would betray an address
    // kept whole.
    if (!inAddress.isEmpty())
        QCOMPARE(filesHolding(m_home->path(), inAddress.toUtf8() + '@'), QStringList());
}

// A state written before the addresses were kept without their user and password loses them
// at the next pass, and keeps what it saw of the collections.
void TestSyncDiscovery::keptAddressLosesItsPassword()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    // The first pass creates the state file and its addresses, which the UPDATE statements below
    // need in order to have rows to change.
    QCOMPARE(sync(), 0);
    // As an older version left it on an SQLite that frees without overwriting: each address
    // kept first as given, then as the collection found, both with the user and password.
    QList<std::pair<QString, QVariantList>> older{{QStringLiteral("PRAGMA secure_delete=OFF"), {}}};
    for (const auto &[key, collection] :
         {std::pair{"contacts.url", contacts}, std::pair{"memos.url", memos}}) {
        QUrl kept(m_server->url());
        kept.setUserInfo(QStringLiteral("jeanne:Zorglub42"));
        // Taken before setPath(), so it is the server address as typed; the same QUrl then becomes
        // the address of the collection.
        const QString given = kept.toString();
        kept.setPath(m_server->collectionPath(collection));
        for (const QString &value : {given, kept.toString()})
            older.append({QStringLiteral("UPDATE meta SET value = ? WHERE key = ?"),
                          {value, QLatin1String(key)}});
    }
    stateScript(older);

    QCOMPARE(sync(), 0);
    // Nothing is announced, because cleaning the addresses is no change to any contact or memo.
    QCOMPARE(m_out, QString());
    QCOMPARE(m_server->items(contacts).size(), 1);
    // Nor is the password left in the pages the old addresses were freed from, in the state
    // file or its log.
    QCOMPARE(filesHolding(m_home->path(), "Zorglub42"), QStringList());
    const QDir stateDir(m_home->filePath(QStringLiteral("state/morvane")));
    // The pattern ends in .sqlite, so the log files beside the database, whose names go on after
    // it, are not counted.
    const QStringList files = stateDir.entryList({QStringLiteral("sync-*.sqlite")});
    // A second state file would mean that the pass had started afresh instead of carrying on with
    // the one just altered.
    QCOMPARE(files.size(), 1);
    const QList<QVariantList> addresses
        = morvane::test::rows(stateDir.filePath(files.first()),
                              QStringLiteral(
                                  "SELECT value FROM meta WHERE key LIKE '%.url' ORDER BY key"));
    // Without this count an empty result would pass, as the loop below would have nothing to
    // check.
    QCOMPARE(addresses.size(), 2);
    for (const QVariantList &address : addresses)
        QVERIFY2(QUrl(address.value(0).toString()).userInfo().isEmpty(),
                 qPrintable(address.value(0).toString()));
    // What the state saw of the address book stayed: Ana is not sent again.
    QCOMPARE(m_server->items(contacts).size(), 1);
}

// A calendar "Morvane" that takes events alone, as a server that ignores the component set
// asked for makes it: Morvane makes no other, the contacts sync, the memos stay in the file,
// and the dry run says it as the pass does, with the same status.
void TestSyncDiscovery::calendarWithoutJournals()
{
    const QByteArray eventsOnly
        = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
          "<D:prop><D:displayname>Morvane</D:displayname><C:supported-calendar-component-set>"
          "<C:comp name=\"VEVENT\"/></C:supported-calendar-component-set></D:prop></D:set>"
          "</C:mkcalendar>";
    // The calendar is made at the very address the sync uses for the memos, so the passes below
    // meet it there.
    const DavServer::Answer made = m_server->request("MKCALENDAR",
                                                     m_server->collectionPath(memos),
                                                     eventsOnly,
                                                     {{"Content-Type", "application/xml"}});
    QVERIFY2(made.status == 201, made.body.constData());
    // Reads back what the server really recorded, since a 201 does not say that the component set
    // was respected. Depth 0 asks about this collection and not its contents.
    const DavServer::Answer takes = m_server->request(
        "PROPFIND",
        m_server->collectionPath(memos),
        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><C:supported-calendar-component-set "
        "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"/></prop></propfind>",
        {{"Depth", "0"}, {"Content-Type", "application/xml"}});
    if (takes.body.contains("VJOURNAL"))
        QSKIP("this server gives every calendar every component: it makes no calendar of events "
              "alone");
    // Listed after the calendar was made, so it is already part of what the server offers and the
    // contacts are all that may be added.
    const QStringList offered = m_server->collections();
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    const QString told
        = QStringLiteral("l'agenda « Morvane » (%1) ne prend pas de journaux "
                         "(VJOURNAL), seulement VEVENT ; les mémos de la semaine "
                         "et le bloc-notes restent dans le fichier sans être "
                         "synchronisés, les contacts le sont")
              .arg(QUrl(m_server->url()).resolved(QUrl(m_server->collectionPath(memos))).toString());

    // The dry run goes first, while the server has no contacts yet; after a real pass Ana would no
    // longer be new.
    QCOMPARE(sync({QStringLiteral("--dry-run")}), 1);
    QVERIFY2(m_err.contains(told), qPrintable(m_err));
    // The message names VJOURNAL once, so a count of one means the user is told once in a run.
    QCOMPARE(m_err.count(QStringLiteral("VJOURNAL")), 1);
    // The count is 1 although the file also holds a memo: what cannot be sent is not announced as
    // if it would be.
    QVERIFY2(m_out.contains(QStringLiteral("À envoyer (nouveaux) : 1\n  « Ana »")),
             qPrintable(m_out));
    QCOMPARE(m_server->collections(), offered);
    // The second pass starts from the state the first one saved. It must complain again with the
    // same status, and not take the memos for settled.
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(sync(), 1);
        QVERIFY2(m_err.contains(told), qPrintable(m_err));
        QCOMPARE(m_err.count(QStringLiteral("VJOURNAL")), 1);
    }
    // Of the two collections a pass normally makes, only the contacts' may appear.
    QStringList expected = offered + QStringList{contacts};
    expected.sort();
    QCOMPARE(m_server->collections(), expected);
    QCOMPARE(m_server->items(contacts).size(), 1);
    QCOMPARE(m_server->items(memos).size(), 0);
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{9, "neuf"}}));
}

void TestSyncDiscovery::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // Status 2 marks arguments that do not fit together; status 1, in the last two rows, a
    // well-formed command that cannot be carried out.
    QTest::newRow("url without user") << QStringList{"sync", "--url", "https://x.example/"} << 2
                                      << "--url et --user vont ensemble";
    QTest::newRow("setup without user")
        << QStringList{"sync", "--setup", "https://x.example/"} << 2 << "--setup URL NOM";
    // The first name is taken as the folder, so b is the one too many.
    QTest::newRow("two folders") << QStringList{"sync", "a", "b"} << 2 << "argument en trop « b »";
    // Valid on its own once a server has been saved. With none, the message points to --setup.
    QTest::newRow("nothing saved") << QStringList{"sync"} << 1 << "--setup URL NOM";
    QTest::newRow("not a web address")
        << QStringList{"sync", "--url", "ftp://x.example/", "--user", "u"} << 1
        << "adresse de serveur incorrecte";
}

void TestSyncDiscovery::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    // The program name goes first, as in a real argument list, and the row's arguments follow it.
    QCOMPARE(morvane::tools::runCli(QStringList{QStringLiteral("morvane-db")} + arguments,
                                    outStream,
                                    errStream,
                                    today()),
             status);
    errStream.flush();
    QVERIFY2(err.contains(message), qPrintable(err));
}

// Provides a main() with a QCoreApplication, so no display is needed. The moc file is included
// after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSyncDiscovery)
#include "tst_syncdiscovery.moc"
