/*
 * Runs the sync against servers that misbehave, and checks its exit status, what it tells the user
 * in French, what it asked of the server and what it left in the database. Each test gives a
 * HostileServer a function that answers requests, either by itself, through a SmallDav, or by
 * passing them to a real Radicale and altering the exchange. It then calls sync(), which runs one
 * whole pass on the test's database and adds the errors to m_err. init() renews the home, the
 * database and the limits, so a test that needs tighter limits sets m_limits before it calls
 * sync().
 */
#include "sync/davclient.h"
#include "sync/syncengine.h"
#include "sync/syncstate.h"
#include "tests/support/certificates.h"
#include "tests/support/hostileserver.h"
#include "tests/support/radicale.h"
#include "tests/support/synchome.h"
#include "tests/support/testdatabase.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using morvane::test::Certificates;
using morvane::test::HostileServer;
using namespace morvane::test::dav;
using morvane::test::Radicale;
using morvane::test::TestDatabase;

namespace {

// HTTPS for `server` on 127.0.0.1, with a certificate signed by an authority of the test's own,
// whose file goes to *caFile.
bool serveOnLoopback(Certificates &certificates, HostileServer &server, QString *caFile)
{
    // On failure *caFile is left as it was. Callers do this before listen(), so that the server
    // speaks TLS from its first connection.
    if (!certificates.makeLoopbackServer())
        return false;
    *caFile = certificates.path(QStringLiteral("authority.pem"));
    return server.useTls(certificates.path(QStringLiteral("server.pem")),
                         certificates.path(QStringLiteral("server.key")));
}

} // namespace

// The sync against servers that do what no well-behaved one does: send the password elsewhere,
// answer without end, list without end, list what is not theirs, hand over bytes that are not
// UTF-8.
class TestSyncHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void redirectElsewhereIsRefused_data();
    void redirectElsewhereIsRefused();
    void serverAddressElsewhereIsRefused_data();
    void serverAddressElsewhereIsRefused();
    void itemOutsideTheCollectionIsLeftAlone_data();
    void itemOutsideTheCollectionIsLeftAlone();
    void keptItemOutsideIsNeverWritten_data();
    void keptItemOutsideIsNeverWritten();
    void calendarOfJournalsNotToBeHad_data();
    void calendarOfJournalsNotToBeHad();
    void slowServerMeetsADeadline_data();
    void slowServerMeetsADeadline();
    void passThatKeepsBeingAnsweredGoesOn();
    void itemTooLargeNamedAfterItsTextIsLeftAside();
    void stallAfterTheSendsFailsThePass();
    void listingBeyondTheBoundIsRefused();
    void itemNotInUtf8IsSkippedAndNamed();
    void certificateRefusalsAreTold_data();
    void certificateRefusalsAreTold();
    void caFileProblemsAreTold_data();
    void caFileProblemsAreTold();

private:
    // One pass over the test's database, with the exit status as its result: 0 when there was
    // nothing to complain of, 1 when something was refused or left aside, even if the rest synced.
    // An empty caFile means that no authority is given.
    int sync(const QString &url, const QString &caFile = {});

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<TestDatabase> m_db;
    // Copied into the options by each sync(); init() puts the defaults back, so a short limit does
    // not reach the next test.
    morvane::sync::DavLimits m_limits;
    // Grows from one pass to the next within a test: a test that counts messages per pass has to
    // clear it in between.
    QString m_err;
};

void TestSyncHostile::init()
{
    // The scratch home is in place before the database is made or any pass runs, so that what is
    // kept under the home stays inside this test.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(morvane::test::useScratchHome(*m_home));
    m_db = std::make_unique<TestDatabase>();
    m_limits = {};
    m_err.clear();
}

void TestSyncHostile::cleanup()
{
    // The messages of the sync are printed only for a test that failed, where they usually say
    // why.
    if (QTest::currentTestFailed())
        qWarning("sync said: %s", qPrintable(m_err));
    // The database goes while the scratch home still stands; m_home itself is replaced by the next
    // init().
    m_db.reset();
}

int TestSyncHostile::sync(const QString &url, const QString &caFile)
{
    morvane::sync::SyncOptions options;
    options.databasePath = m_db->path();
    options.url = QUrl(url);
    // The credentials are those Radicale accepts, whatever server is called. If they were sent on
    // to a real Radicale, they would work there, and the test would see the effect.
    options.credentials = {QString::fromLatin1(Radicale::user),
                           QString::fromLatin1(Radicale::password)};
    options.caFile = caFile;
    // A fixed day, so that what depends on the current week does not change with the date of the
    // run.
    options.today = QDate(2024, 3, 14);
    options.limits = m_limits;
    QString out;
    QTextStream outStream(&out), errStream(&m_err);
    const int status = morvane::sync::synchronize(options, outStream, errStream);
    errStream.flush();
    return status;
}

void TestSyncHostile::redirectElsewhereIsRefused_data()
{
    // Each row differs from the target in one thing at least: the host, the port alone, or the
    // scheme. Any of them makes it another server.
    QTest::addColumn<QString>("from"); // where the server that redirects listens
    QTest::addColumn<bool>("tls");
    QTest::newRow("another address") << "127.0.0.2" << false;
    QTest::newRow("another port") << "127.0.0.1" << false;
    QTest::newRow("from HTTPS to HTTP") << "127.0.0.1" << true;
}

// The server given sends every request on to a real Radicale elsewhere, which would take the
// password and every item.
void TestSyncHostile::redirectElsewhereIsRefused()
{
    QFETCH(QString, from);
    QFETCH(bool, tls);
    if (!Radicale::available())
        QSKIP("radicale is not installed (scripts/packages.txt lists it)");
    Radicale elsewhere;
    QVERIFY2(elsewhere.start(), qPrintable(elsewhere.log()));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    HostileServer redirecting([&](const HostileServer::Request &request) {
        HostileServer::Answer answer;
        answer.status = 301;
        // The path is kept, less its leading slash, as the address it is added to brings one: a
        // client that followed would find the right place and succeed, so a failure to refuse
        // would show.
        answer.headers << qMakePair(QByteArray("Location"),
                                    elsewhere.url().toUtf8() + request.path.mid(1));
        return answer;
    });
    Certificates certificates;
    QString caFile;
    if (tls) {
        if (!Certificates::available())
            QSKIP("openssl is needed to make the certificates");
        QVERIFY(serveOnLoopback(certificates, redirecting, &caFile));
    }
    QVERIFY(redirecting.listen(QHostAddress(from)));

    QCOMPARE(sync(redirecting.url(), caFile), 1);
    // The text stops after the address, without the closing quote, because the path of the request
    // that was redirected follows it.
    QVERIFY2(m_err.contains(QStringLiteral("le serveur renvoie vers « %1").arg(elsewhere.url())),
             qPrintable(m_err));
    QVERIFY2(m_err.contains(QStringLiteral("le mot de passe n'y est pas envoyé")),
             qPrintable(m_err));
    // Shows that the pass did reach the first server, so that the refusal comes from the redirect
    // and not from a connection that failed.
    QVERIFY(!redirecting.requests().isEmpty());
    // Radicale keeps no list of requests for the test, so its storage is looked at instead: no
    // folder there means that no collection was made.
    QCOMPARE(QDir(elsewhere.collectionDir(QString())).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList());
}

void TestSyncHostile::serverAddressElsewhereIsRefused_data()
{
    QTest::addColumn<QString>("property"); // whose href is rewritten; "collection": the book's
    QTest::addColumn<QString>("host");     // where the rewritten address points
    QTest::addColumn<bool>("samePort");    // as the proxy's
    QTest::addColumn<bool>("tls");         // the account in HTTPS, the address in HTTP
    QTest::addColumn<QString>("named");
    QTest::newRow("principal on another address")
        << "current-user-principal"
        << "127.0.0.2" << true << false << "le compte de l'utilisateur (current-user-principal)";
    QTest::newRow("address book home on another address")
        << "addressbook-home-set"
        << "127.0.0.2" << true << false << "les carnets d'adresses (addressbook-home-set)";
    QTest::newRow("calendar home on another port")
        << "calendar-home-set"
        << "127.0.0.1" << false << false << "les agendas (calendar-home-set)";
    QTest::newRow("address book on another address")
        << "collection"
        << "127.0.0.2" << true << false << "une collection « Morvane »";
    QTest::newRow("address book home from HTTPS to HTTP")
        << "addressbook-home-set"
        << "127.0.0.1" << false << true << "les carnets d'adresses (addressbook-home-set)";
}

// A proxy of the test's own in front of a real Radicale rewrites one address in the answers
// to another loopback address, where a server of the test's own would take the password and
// every card: it must receive nothing.
void TestSyncHostile::serverAddressElsewhereIsRefused()
{
    QFETCH(QString, property);
    QFETCH(QString, host);
    QFETCH(bool, samePort);
    QFETCH(bool, tls);
    QFETCH(QString, named);
    if (!Radicale::available())
        QSKIP("radicale is not installed (scripts/packages.txt lists it)");
    Radicale radicale;
    QVERIFY2(radicale.start(), qPrintable(radicale.log()));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));

    // Answers with a valid empty listing rather than an error, so that a sync which went there
    // would carry on, and its requests would be counted.
    HostileServer elsewhere([](const HostileServer::Request &) {
        HostileServer::Answer answer;
        answer.status = 207;
        answer.body = multistatus({});
        return answer;
    });
    // Captured by reference and still empty when the proxy is built. It is filled once both
    // servers listen, as the port is known only then, and before sync() sends the first request.
    QString target; // the address the proxy writes in, without its path
    const QString collection = Radicale::user + QStringLiteral("/morvane-contacts/");
    HostileServer proxy([&](const HostileServer::Request &request) {
        HostileServer::Answer answer = forward(request, QUrl(radicale.url()));
        QString body = QString::fromUtf8(answer.body);
        if (property == QLatin1String("collection")) {
            body.replace(QLatin1Char('/') + collection + QLatin1Char('<'),
                         target + collection + QLatin1Char('<'));
        } else {
            // The first href inside the property, made absolute elsewhere.
            const QRegularExpression href(QStringLiteral("(<([A-Za-z0-9]+:)?%1[\\s>].*?href>)/")
                                              .arg(property),
                                          QRegularExpression::DotMatchesEverythingOption);
            body.replace(href, QStringLiteral("\\1") + target);
        }
        answer.body = body.toUtf8();
        return answer;
    });
    Certificates certificates;
    QString caFile;
    if (tls) {
        if (!Certificates::available())
            QSKIP("openssl is needed to make the certificates");
        QVERIFY(serveOnLoopback(certificates, proxy, &caFile));
    }
    QVERIFY(proxy.listen());
    const quint16 proxyPort = QUrl(proxy.url()).port();
    // Port 0 lets the system choose a free one.
    QVERIFY(elsewhere.listen(QHostAddress(host), samePort ? proxyPort : 0));
    target = elsewhere.url();

    QCOMPARE(sync(proxy.url(), caFile), 1);
    QVERIFY2(m_err.contains(
                 QStringLiteral("le serveur donne pour %1 l'adresse « %2").arg(named, target)),
             qPrintable(m_err));
    QVERIFY2(m_err.contains(QStringLiteral("rien n'y est envoyé, ni le mot de passe")),
             qPrintable(m_err));
    // Compared both ways: the sentence about HTTPS must be there when the account is in HTTPS, and
    // must not be when it is not.
    QCOMPARE(m_err.contains(QStringLiteral("un compte en HTTPS n'est jamais suivi en HTTP")), tls);
    QVERIFY(!proxy.requests().isEmpty());
    // The password would go with a request, so not even one may arrive, whatever its method or
    // path.
    QCOMPARE(elsewhere.requests().size(), 0);
}

void TestSyncHostile::itemOutsideTheCollectionIsLeftAlone_data()
{
    QTest::addColumn<QByteArray>("stray"); // as the listing writes it
    QTest::addColumn<QString>("named");    // as the warning names it, after the server's address
    QTest::newRow("another user's item")
        << QByteArray("/u/other/victim.vcf") << "/u/other/victim.vcf";
    // From /ab/book/, the two ".." climb over "book" and "ab" to the root, which leaves
    // /u/other/victim.vcf. The next row writes the same climb with its dots encoded, in both cases
    // of the hexadecimal digits.
    QTest::newRow("climbing out by ..")
        << QByteArray("/ab/book/../../u/other/victim.vcf") << "/u/other/victim.vcf";
    QTest::newRow("climbing out by .. percent-encoded")
        << QByteArray("/ab/book/%2e%2e/%2E%2E/u/other/victim.vcf") << "/u/other/victim.vcf";
    // An empty name means that the warning gives the address just as listed, since it already
    // carries a host of its own.
    QTest::newRow("the same path on another host")
        << QByteArray("http://127.0.0.2/ab/book/victim.vcf") << QString();
}

// A listing that names an item outside the address book listed: nothing of it is read, it is
// named once, and the rest syncs.
void TestSyncHostile::itemOutsideTheCollectionIsLeftAlone()
{
    QFETCH(QByteArray, stray);
    QFETCH(QString, named);
    SmallDav dav;
    // One ordinary item, /ab/book/0.vcf, is listed beside the stray, to show that the rest of the
    // pass goes on.
    dav.count = 1;
    dav.strays = {stray};
    const QByteArray victim = card("victim", "Victime");
    // Wherever the sync would read it from, the server hands it over.
    dav.items = {{"/ab/book/0.vcf", card("ana", "Ana")},
                 {stray, victim},
                 {QUrl(QStringLiteral("http://x/ab/book/"))
                      .resolved(QUrl::fromEncoded(stray))
                      .path(QUrl::FullyEncoded)
                      .toUtf8(),
                  victim}};
    HostileServer server([&](const HostileServer::Request &request) { return dav.answer(request); });
    QVERIFY(server.listen());
    if (named.isEmpty())
        named = QString::fromLatin1(stray);
    else
        named = server.url(named.toUtf8());

    // The status is 1 although Ana is synced: an item left aside is reported, not passed over in
    // silence.
    QCOMPARE(sync(server.url()), 1);
    const QString warning = QStringLiteral("élément hors de la collection « %1 », laissé de côté "
                                           "(rien n'en est lu, écrit ni supprimé) : %2")
                                .arg(server.url("/ab/book/"), named);
    QVERIFY2(m_err.contains(warning), qPrintable(m_err));
    QCOMPARE(m_err.count(QStringLiteral("hors de la collection")), 1);
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne")),
             QList<QVariantList>({{"Ana"}}));
    // Neither a path nor a body may name the stray, because a REPORT asks for items by listing
    // their addresses in its body.
    for (const HostileServer::Request &request : server.requests()) {
        QVERIFY2(!request.body.contains("victim"), request.body.constData());
        QVERIFY2(!request.path.contains("victim"), request.path.constData());
    }
}

void TestSyncHostile::keptItemOutsideIsNeverWritten_data()
{
    QTest::addColumn<bool>("deleted"); // in the file; else changed
    QTest::newRow("deleted in the file") << true;
    QTest::newRow("changed in the file") << false;
}

// The state of an older version kept an item outside the address book for a person: a
// deletion or a change of that person never goes there.
void TestSyncHostile::keptItemOutsideIsNeverWritten()
{
    QFETCH(bool, deleted);
    SmallDav dav;
    dav.strays = {"/ab/book/victim.vcf"};
    dav.items = {{"/ab/book/victim.vcf", card("victim", "Victime")}};
    HostileServer server([&](const HostileServer::Request &request) { return dav.answer(request); });
    QVERIFY(server.listen());
    // A normal pass comes first, with the card inside the address book, so that the state holds a
    // genuine entry to move.
    QCOMPARE(sync(server.url()), 0);
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne")),
             QList<QVariantList>({{"Victime"}}));
    {
        // The block closes the state before the next pass opens it.
        morvane::sync::SyncState state;
        QString error;
        QVERIFY2(state.open(m_db->path(), &error), qPrintable(error));
        const QList<morvane::sync::StateItem> items = state.items(QStringLiteral("contacts"));
        QCOMPARE(items.size(), 1);
        morvane::sync::StateItem kept = items.first();
        // An entry is found by its href, so the old one is removed before the changed one is put.
        // Otherwise the state would hold two entries for one person.
        QVERIFY(state.remove(QStringLiteral("contacts"), kept.href));
        kept.href = QStringLiteral("/u/other/victim.vcf");
        QVERIFY(state.put(QStringLiteral("contacts"), kept));
    }
    // The server now lists and would serve the item at the address outside, so nothing but the
    // sync's own check keeps it from being written.
    dav.strays = {"/u/other/victim.vcf"};
    dav.items = {{"/u/other/victim.vcf", card("victim", "Victime")}};
    m_db->exec(deleted ? QStringLiteral("DELETE FROM personne")
                       : QStringLiteral("UPDATE personne SET Tph = '02'"));
    // The first pass made requests too; only those after this point are looked at.
    const qsizetype before = server.requests().size();

    QCOMPARE(sync(server.url()), 1);
    QVERIFY2(m_err.contains(QStringLiteral("laissé de côté (rien n'en est lu, écrit ni supprimé) : "
                                           "%1")
                                .arg(server.url("/u/other/victim.vcf"))),
             qPrintable(m_err));
    QStringList writes;
    for (const HostileServer::Request &request : server.requests().mid(before))
        if (request.method == "PUT" || request.method == "DELETE")
            writes << QString::fromLatin1(request.method + ' ' + request.path);
    // A DELETE fails this check wherever it goes, and so does a PUT outside the address book.
    for (const QString &write : std::as_const(writes))
        QVERIFY2(write.startsWith(QLatin1String("PUT /ab/book/")), qPrintable(write));
    // The change stays the file's, and goes into the address book as a card of its own.
    QCOMPARE(writes.size(), deleted ? 0 : 1);
    // The deleted person does not come back from the item still listed, and the changed one keeps
    // the new number.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers, Tph FROM personne")),
             deleted ? QList<QVariantList>() : QList<QVariantList>({{"Victime", "02"}}));
}

void TestSyncHostile::calendarOfJournalsNotToBeHad_data()
{
    // The answer to MKCALENDAR; 0: made, of events alone; -1: no calendar home is given.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("told");
    QTest::addColumn<int>("made"); // MKCALENDAR requests in two passes
    // The calendar made in the first pass is found again by the second, hence a single MKCALENDAR.
    // After a refusal nothing exists, so each pass asks once more, which makes 2. Without a
    // calendar home there is no place to ask for, which makes 0.
    QTest::newRow("made of events alone")
        << 0
        << "le serveur a créé l'agenda « Morvane » (%1) sans journaux (VJOURNAL) : il n'y prend "
           "que VEVENT ;"
        << 1;
    QTest::newRow("refused") << 403
                             << "le serveur refuse de créer un agenda de journaux (VJOURNAL) à %1 "
                                "(réponse 403) ;"
                             << 2;
    QTest::newRow("not a method it knows")
        << 405 << "le serveur refuse de créer un agenda de journaux (VJOURNAL) à %1 (réponse 405) ;"
        << 2;
    QTest::newRow("an address book server alone")
        << -1
        << "le serveur n'offre pas d'agenda à ce compte (il ne donne pas de calendar-home-set) ;"
        << 0;
}

// A proxy in front of Radicale plays a server that makes calendars of events whatever it is
// asked for, or none: the contacts sync, the memos stay in the file, and no pass makes a
// second calendar.
void TestSyncHostile::calendarOfJournalsNotToBeHad()
{
    QFETCH(int, refusal);
    QFETCH(QString, told);
    QFETCH(int, made);
    if (!Radicale::available())
        QSKIP("radicale is not installed (scripts/packages.txt lists it)");
    Radicale radicale;
    QVERIFY2(radicale.start(), qPrintable(radicale.log()));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    // Taken by value, because the body may be rewritten before it goes on to Radicale.
    HostileServer proxy([&](HostileServer::Request request) {
        if (request.method == "MKCALENDAR" && refusal > 0) {
            HostileServer::Answer refused;
            refused.status = refusal;
            return refused;
        }
        // Radicale really makes the calendar at the address asked for, but of events, so the
        // second pass meets it as an existing collection that takes no journals.
        if (request.method == "MKCALENDAR")
            request.body.replace("VJOURNAL", "VEVENT");
        HostileServer::Answer answer = forward(request, QUrl(radicale.url()));
        if (refusal < 0) {
            // Takes out the whole element, whether it closes itself or holds an href, and with any
            // prefix. The rest of the answer is untouched, so the address book is still found.
            static const QRegularExpression
                home(QStringLiteral(
                         "<([A-Za-z0-9]+:)?calendar-home-set\\b[^>]*?(/>|>.*?</([A-Za-z0-9]+:)?"
                         "calendar-home-set>)"),
                     QRegularExpression::DotMatchesEverythingOption);
            answer.body = QString::fromUtf8(answer.body).remove(home).toUtf8();
        }
        return answer;
    });
    QVERIFY(proxy.listen());
    const QString calendar = proxy.url("/alice/morvane-memos/");

    // The message changes at the second pass when the calendar was made: the first says that it
    // was created without journals, the second that it takes none. In the other rows both passes
    // say the same.
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(sync(proxy.url()), 1);
        const QString now = pass == 1 && refusal == 0
                                ? QStringLiteral("l'agenda « Morvane » (%1) ne prend pas de "
                                                 "journaux (VJOURNAL), seulement VEVENT ;")
                                : told;
        // A replacement rather than arg(), because the row without a calendar home has no %1 to
        // fill.
        QVERIFY2(m_err.contains(QString(now).replace(QLatin1String("%1"), calendar)),
                 qPrintable(m_err));
        QCOMPARE(m_err.count(QStringLiteral("les mémos de la semaine et le bloc-notes restent "
                                            "dans le fichier sans être synchronisés, les "
                                            "contacts le sont")),
                 1);
        // Cleared so that the count of one above holds for each pass.
        m_err.clear();
    }
    qsizetype mkcalendars = 0;
    for (const HostileServer::Request &request : proxy.requests())
        mkcalendars += request.method == "MKCALENDAR";
    QCOMPARE(mkcalendars, made);
    // The calendar of events stays on the server, unused, where it was made; in the other rows the
    // address book is alone.
    QCOMPARE(radicale.collections(),
             refusal == 0 ? QStringList({"morvane-contacts", "morvane-memos"})
                          : QStringList({"morvane-contacts"}));
    // Still one card after two passes that both ended with 1: the trouble with the calendar does
    // not make the contacts go up twice.
    QCOMPARE(radicale.items(QStringLiteral("morvane-contacts")).size(), 1);
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{9, "neuf"}}));
}

void TestSyncHostile::slowServerMeetsADeadline_data()
{
    // Each row puts one limit at 2 s and the other at two minutes, so that only the limit under
    // test can end the pass.
    QTest::addColumn<int>("requestMs");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("trickleMs");
    QTest::addColumn<QString>("message");
    // Each answer comes one byte a second: every byte starts the transfer's own timeout again.
    QTest::newRow("one answer too long")
        << 2000 << 120000 << 1000
        << "le serveur n'a pas fini de répondre en 2 s à PROPFIND %1.well-known/carddav";
    // The first byte of the answer would come in two minutes.
    QTest::newRow("nothing received for too long")
        << 120000 << 2000 << 120000
        << "la synchronisation n'a plus rien reçu du serveur depuis 2 s (arrêtée à PROPFIND %1";
}

void TestSyncHostile::slowServerMeetsADeadline()
{
    QFETCH(int, requestMs);
    QFETCH(int, stallMs);
    QFETCH(int, trickleMs);
    QFETCH(QString, message);
    HostileServer slow([trickleMs](const HostileServer::Request &) {
        HostileServer::Answer answer;
        answer.status = 207;
        // Twenty bytes at one a second would take some 20 s, ten times the 2 s allowed to the
        // request.
        answer.body = multistatus({}).left(20);
        answer.trickleMs = trickleMs;
        return answer;
    });
    QVERIFY(slow.listen());
    m_limits.requestMs = requestMs;
    m_limits.stallMs = stallMs;

    QCOMPARE(sync(slow.url()), 1);
    QVERIFY2(m_err.contains(message.arg(slow.url())), qPrintable(m_err));
    // A deadline ends the pass at once: the request is not repeated and no other address is tried.
    QCOMPARE(slow.requests().size(), 1);
}

// The stall limit bounds the silence, not the length of the pass. With bytes coming all the time,
// a pass more than three times as long as the limit must still end well.
void TestSyncHostile::passThatKeepsBeingAnsweredGoesOn()
{
    SmallDav dav;
    dav.count = 3;
    dav.items = {{"/ab/book/0.vcf", card("ana", "Ana")},
                 {"/ab/book/1.vcf", card("rene", "René")},
                 {"/ab/book/2.vcf", card("zoe", "Zoé")}};
    HostileServer server([&](const HostileServer::Request &request) {
        HostileServer::Answer answer = dav.answer(request);
        // At 2 ms a byte, 750 bytes already take the 1.5 s of the stall limit, so the answers
        // together go well past it while no pause comes near it. An answer sent in parts is not
        // slowed.
        answer.trickleMs = answer.parts > 0 ? 0 : 2;
        return answer;
    });
    QVERIFY(server.listen());
    m_limits.stallMs = 1500;
    QElapsedTimer pass;
    pass.start();
    QCOMPARE(sync(server.url()), 0);
    // Otherwise the pass would not have met what it is about.
    QVERIFY2(pass.elapsed() > 3 * m_limits.stallMs,
             qPrintable(QStringLiteral("%1 ms").arg(pass.elapsed())));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Ana"}, {"René"}, {"Zoé"}}));
}

// A server that writes an item's text before its href: the answer that overflows names no
// item, so the batch is asked again in halves until the item stands alone, and is left aside.
void TestSyncHostile::itemTooLargeNamedAfterItsTextIsLeftAside()
{
    SmallDav dav;
    dav.count = 5;
    // Three times the 1 Mio that the message gives as the bound for one item, so that any batch
    // holding it is too large as well.
    const QByteArray huge = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:gros\r\nFN:Gros\r\nNOTE:"
                            + QByteArray(3 * 1024 * 1024, 'x') + "\r\nEND:VCARD\r\n";
    for (qint64 i = 0; i < dav.count; ++i)
        dav.items.insert("/ab/book/" + QByteArray::number(i) + ".vcf",
                         i == 3 ? huge
                                : card("p" + QByteArray::number(i),
                                       "Personne " + QByteArray::number(i)));
    int multigets = 0;
    HostileServer server([&](const HostileServer::Request &request) {
        if (request.method != "REPORT")
            return dav.answer(request);
        ++multigets;
        QByteArray found;
        // Reads the addresses asked for out of the request, so that the answer holds just the
        // items of that batch, however the sync cuts it.
        static const QRegularExpression href(QStringLiteral("<d:href>([^<]*)</d:href>"));
        for (const QRegularExpressionMatch &match :
             href.globalMatch(QString::fromUtf8(request.body))) {
            const QByteArray path = match.captured(1).toUtf8();
            // The href closes the response instead of opening it. When the reading is cut off
            // inside the text, the client has not yet learned which item it belongs to.
            found += "<d:response><d:propstat><d:prop><d:getetag>\"" + path
                     + "\"</d:getetag><card:address-data>" + dav.items.value(path)
                     + "</card:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                       "</d:propstat><d:href>"
                     + path + "</d:href></d:response>";
        }
        HostileServer::Answer answer;
        answer.status = 207;
        answer.body = multistatus(found);
        return answer;
    });
    QVERIFY(server.listen());

    QCOMPARE(sync(server.url()), 1);
    QCOMPARE(m_err.count(QStringLiteral("/ab/book/3.vcf")), 1);
    QVERIFY2(m_err.contains(QStringLiteral("/ab/book/3.vcf (il dépasse les 1 Mio qu'un élément "
                                           "peut faire)")),
             qPrintable(m_err));
    // An answer too large is not to be told as a server that cannot be reached.
    QVERIFY2(!m_err.contains(QStringLiteral("injoignable")), qPrintable(m_err));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Personne 0"}, {"Personne 1"}, {"Personne 2"}, {"Personne 4"}}));
    // At least one batch has to be cut. At worst the five go as 5, then 2 and 3, the 3 as 1 and 2,
    // and that 2 as 1 and 1: seven requests. More would mean that batches already read are asked
    // for again.
    QVERIFY2(multigets > 1 && multigets <= 7, qPrintable(QString::number(multigets)));
}

// The server stops answering at the very last request, the listing that confirms the pass's
// own sends, which the pass could do without: the pass has still met its bound, and fails.
void TestSyncHostile::stallAfterTheSendsFailsThePass()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    SmallDav dav;
    int puts = 0;
    HostileServer server([&](const HostileServer::Request &request) {
        HostileServer::Answer answer = dav.answer(request);
        // Counts the sends, to show later that the card had gone up before the server fell silent.
        puts += request.method == "PUT" ? 1 : 0;
        // The address book is announced with sync-collection, which leads the pass to list by
        // token; the other answers are those of the SmallDav.
        if (request.method == "PROPFIND" && request.path == "/ab/") {
            answer.body = multistatus(
                response("/ab/book/",
                         "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
                         "<d:displayname>Morvane</d:displayname><d:supported-report-set>"
                         "<d:supported-report><d:report><d:sync-collection/></d:report>"
                         "</d:supported-report></d:supported-report-set>"));
        } else if (request.method == "REPORT" && request.path == "/ab/book/"
                   && request.body.contains("sync-collection")) {
            // The token is handed out with no item. A request that holds ">t1<" asks what changed
            // since then, and that is the one left hanging.
            answer.body = multistatus("<d:sync-token>t1</d:sync-token>");
            // Asked again from the first token: the first byte, then nothing.
            if (request.body.contains(">t1<"))
                answer.trickleMs = 120000;
        }
        return answer;
    });
    QVERIFY(server.listen());
    m_limits.stallMs = 1500;

    QCOMPARE(sync(server.url()), 1);
    // The send went through once. The status is 1 all the same, because of the listing after it.
    QCOMPARE(puts, 1);
    // The limit is told in milliseconds here, as 1500 is not a whole number of seconds; a limit of
    // 2000 is told as 2 s.
    QVERIFY2(m_err.contains(QStringLiteral("la synchronisation n'a plus rien reçu du serveur "
                                           "depuis 1500 ms (arrêtée à REPORT %1ab/book/)")
                                .arg(server.url())),
             qPrintable(m_err));
}

void TestSyncHostile::listingBeyondTheBoundIsRefused()
{
    SmallDav dav;
    // One more than the bound: the smallest listing that must be refused.
    dav.count = morvane::sync::DavClient::maxListedItems + 1;
    HostileServer server([&](const HostileServer::Request &request) { return dav.answer(request); });
    QVERIFY(server.listen());

    QCOMPARE(sync(server.url()), 1);
    QVERIFY2(m_err.contains(QStringLiteral("le serveur liste plus de 100 000 éléments dans « %1 »")
                                .arg(server.url("/ab/book/"))),
             qPrintable(m_err));
    // Refused as it came in: nothing was asked of the server after the listing.
    QCOMPARE(server.requests().last().path, QByteArray("/ab/book/"));
}

// A server that keeps a card's bytes as another device sent them, Latin-1 here, and puts them
// into its XML as they are.
void TestSyncHostile::itemNotInUtf8IsSkippedAndNamed()
{
    SmallDav dav;
    dav.count = 3;
    // The byte E9 is "é" in Latin-1, but in UTF-8 it opens a sequence of three bytes that does not
    // follow. C3 A9 in the next card is the same letter in valid UTF-8, so an accent by itself is
    // no reason to skip a card.
    dav.items = {{"/ab/book/0.vcf", card("ana", "Ana")},
                 {"/ab/book/1.vcf", card("rene", "Ren\xe9")},
                 {"/ab/book/2.vcf", card("zoe", "Zo\xc3\xa9")}};
    HostileServer server([&](const HostileServer::Request &request) { return dav.answer(request); });
    QVERIFY(server.listen());

    QCOMPARE(sync(server.url()), 1);
    QVERIFY2(m_err.contains(QStringLiteral("élément illisible sur le serveur, laissé de côté : "
                                           "/ab/book/1.vcf (son texte n'est pas de l'UTF-8)")),
             qPrintable(m_err));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Ana"}, {"Zoé"}}));
}

void TestSyncHostile::certificateRefusalsAreTold_data()
{
    QTest::addColumn<QString>("address"); // the certificate's subjectAltName
    QTest::addColumn<int>("days");        // valid for, from now; negative: expired since
    QTest::addColumn<bool>("selfSigned");
    QTest::addColumn<bool>("authorityGiven"); // --ca-file with the test's authority
    QTest::addColumn<QString>("message");
    // In each row one thing is wrong. The last two give the authority, so that the chain is
    // accepted and the name or the date is left as the only ground for refusal.
    QTest::newRow("signed by itself")
        << "IP:127.0.0.1" << 2 << true << false
        << "certificat du serveur refusé : il est signé par lui-même (« 127.0.0.1 »), non par "
           "une autorité reconnue ; donnez-le avec --ca-file si vous lui faites confiance";
    QTest::newRow("unknown authority")
        << "IP:127.0.0.1" << 2 << false << false
        << "certificat du serveur refusé : son autorité « Autorité de test » n'est pas "
           "reconnue ; donnez-la avec --ca-file si vous lui faites confiance";
    QTest::newRow("another name") << "DNS:localhost" << 2 << false << true
                                  << "certificat du serveur refusé : il est fait pour "
                                     "« localhost », non pour « 127.0.0.1 »";
    // The message is compared up to the date, which depends on the day of the run.
    QTest::newRow("expired") << "IP:127.0.0.1" << -1 << false << true
                             << "certificat du serveur refusé : il a expiré le ";
}

// A TLS server of the test's own whose certificate no check lets through; the refusal names
// what is wrong with it, in French.
void TestSyncHostile::certificateRefusalsAreTold()
{
    QFETCH(QString, address);
    QFETCH(int, days);
    QFETCH(bool, selfSigned);
    QFETCH(bool, authorityGiven);
    QFETCH(QString, message);
    if (!Certificates::available())
        QSKIP("openssl is needed to make the certificates");
    Certificates certificates;
    // The authority comes first, as the server's certificate is signed with it unless it signs
    // itself.
    QVERIFY(certificates.makeAuthority());
    QVERIFY(certificates.makeServer(QStringLiteral("server"), address, days, selfSigned));
    HostileServer server([](const HostileServer::Request &) { return HostileServer::Answer(); });
    QVERIFY(server.useTls(certificates.path(QStringLiteral("server.pem")),
                          certificates.path(QStringLiteral("server.key"))));
    QVERIFY(server.listen());

    QCOMPARE(sync(server.url(),
                  authorityGiven ? certificates.path(QStringLiteral("authority.pem")) : QString()),
             1);
    QVERIFY2(m_err.contains(message), qPrintable(m_err));
    // The refusal falls during the TLS handshake, before any HTTP request, so the password has not
    // left.
    QVERIFY(server.requests().isEmpty());
}

void TestSyncHostile::caFileProblemsAreTold_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message"); // %1: the folder of the test
    QTest::newRow("missing file") << "missing file"
                                  << "--ca-file : le fichier « %1/absent.pem » n'existe pas.";
    // The file's own folder is absent here, and the message names that folder rather than the file
    // in it.
    QTest::newRow("missing folder") << "missing folder"
                                    << "--ca-file : le dossier « %1/absent » n'existe pas.";
    QTest::newRow("a folder") << "a folder"
                              << "--ca-file : « %1 » est un dossier, non un fichier.";
    QTest::newRow("unreadable")
        << "unreadable"
        << "--ca-file : les droits d'accès interdisent de lire « %1/authority.pem » (ou "
           "d'entrer dans son dossier).";
}

void TestSyncHostile::caFileProblemsAreTold()
{
    QFETCH(QString, problem);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // Left as it is, this is the row "a folder": the path exists but cannot be read as a
    // certificate.
    QString path = dir.path();
    if (problem == QLatin1String("missing file")) {
        path = dir.filePath(QStringLiteral("absent.pem"));
    } else if (problem == QLatin1String("missing folder")) {
        path = dir.filePath(QStringLiteral("absent/authority.pem"));
    } else if (problem == QLatin1String("unreadable")) {
        // Permissions do not stop root, so the file would be read and the message would not come.
        if (geteuid() == 0)
            QSKIP("root reads any file: sync.hostile.unprivileged runs this as nobody");
        path = dir.filePath(QStringLiteral("authority.pem"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN CERTIFICATE-----\n");
        file.close();
        // No permission at all, not even for the owner. It is set after the writing, which needs
        // the file open.
        QVERIFY(file.setPermissions(QFileDevice::Permissions()));
    }
    HostileServer server([](const HostileServer::Request &) { return HostileServer::Answer(); });
    QVERIFY(server.listen());

    // The server speaks plain HTTP and would need no authority. The file named is checked all the
    // same, before anything is sent.
    QCOMPARE(sync(server.url(), path), 1);
    QVERIFY2(m_err.contains(message.arg(dir.path())), qPrintable(m_err));
    QVERIFY(server.requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestSyncHostile)
#include "tst_synchostile.moc"
