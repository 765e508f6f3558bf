#include "sync/davclient.h"
#include "sync/syncengine.h"
#include "tests/support/hostileserver.h"
#include "tests/support/radicale.h"
#include "tests/support/testdatabase.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using morvane::test::HostileServer;
using namespace morvane::test::dav;
using morvane::test::Radicale;
using morvane::test::TestDatabase;

namespace {

// Certificates made by openssl for one test: an authority of the test's own, and servers'
// certificates signed by it or by themselves.
class Certificates
{
public:
    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    bool makeAuthority()
    {
        return run({"req",
                    "-utf8",
                    "-x509",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-days",
                    "2",
                    "-subj",
                    "/CN=Autorité de test",
                    "-keyout",
                    "authority.key",
                    "-out",
                    "authority.pem"});
    }

    // `name`.pem and `name`.key for the address `address`, signed by the authority, valid for
    // `days` from now (a negative number: expired since), or signed by itself.
    bool makeServer(const QString &name, const QString &address, int days, bool selfSigned)
    {
        QFile ext(path(name + QStringLiteral(".ext")));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=" + address.toUtf8() + "\n");
        ext.close();
        const QString subject = QStringLiteral("/CN=") + address.section(u':', 1);
        if (selfSigned)
            return run({"req",
                        "-x509",
                        "-newkey",
                        "rsa:2048",
                        "-nodes",
                        "-days",
                        QString::number(days),
                        "-subj",
                        subject,
                        "-addext",
                        QStringLiteral("subjectAltName=") + address,
                        "-keyout",
                        name + ".key",
                        "-out",
                        name + ".pem"});
        return run({"req",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-subj",
                    subject,
                    "-keyout",
                    name + ".key",
                    "-out",
                    name + ".csr"})
               && run({"x509",
                       "-req",
                       "-in",
                       name + ".csr",
                       "-CA",
                       "authority.pem",
                       "-CAkey",
                       "authority.key",
                       "-CAcreateserial",
                       "-days",
                       QString::number(days),
                       "-extfile",
                       name + ".ext",
                       "-out",
                       name + ".pem"});
    }

private:
    bool run(const QStringList &arguments)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
               && openssl.exitCode() == 0;
    }

    QTemporaryDir m_dir;
};

} // namespace

// The sync against servers that do what no well-behaved one does: send the password elsewhere,
// answer without end, list without end, hand over bytes that are not UTF-8.
class TestSyncHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void redirectElsewhereIsRefused_data();
    void redirectElsewhereIsRefused();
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
    int sync(const QString &url, const QString &caFile = {});

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<TestDatabase> m_db;
    morvane::sync::DavLimits m_limits;
    QString m_err;
};

void TestSyncHostile::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    qputenv("XDG_STATE_HOME", m_home->filePath(QStringLiteral("state")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home->filePath(QStringLiteral("config")).toUtf8());
    const QString runtime = m_home->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    m_db = std::make_unique<TestDatabase>();
    m_limits = {};
    m_err.clear();
}

void TestSyncHostile::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning("sync said: %s", qPrintable(m_err));
    m_db.reset();
}

int TestSyncHostile::sync(const QString &url, const QString &caFile)
{
    morvane::sync::SyncOptions options;
    options.databasePath = m_db->path();
    options.url = QUrl(url);
    options.credentials = {QString::fromLatin1(Radicale::user),
                           QString::fromLatin1(Radicale::password)};
    options.caFile = caFile;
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
        answer.headers << qMakePair(QByteArray("Location"),
                                    elsewhere.url().toUtf8() + request.path.mid(1));
        return answer;
    });
    Certificates certificates;
    QString caFile;
    if (tls) {
        if (!Certificates::available())
            QSKIP("openssl is needed to make the certificates");
        QVERIFY(certificates.makeAuthority());
        QVERIFY(certificates.makeServer(QStringLiteral("server"),
                                        QStringLiteral("IP:127.0.0.1"),
                                        2,
                                        false));
        QVERIFY(redirecting.useTls(certificates.path(QStringLiteral("server.pem")),
                                   certificates.path(QStringLiteral("server.key"))));
        caFile = certificates.path(QStringLiteral("authority.pem"));
    }
    QVERIFY(redirecting.listen(QHostAddress(from)));

    QCOMPARE(sync(redirecting.url(), caFile), 1);
    QVERIFY2(m_err.contains(QStringLiteral("le serveur renvoie vers « %1").arg(elsewhere.url())),
             qPrintable(m_err));
    QVERIFY2(m_err.contains(QStringLiteral("le mot de passe n'y est pas envoyé")),
             qPrintable(m_err));
    QVERIFY(!redirecting.requests().isEmpty());
    QCOMPARE(QDir(elsewhere.collectionDir(QString())).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList());
}

void TestSyncHostile::slowServerMeetsADeadline_data()
{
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
        answer.body = multistatus({}).left(20);
        answer.trickleMs = trickleMs;
        return answer;
    });
    QVERIFY(slow.listen());
    m_limits.requestMs = requestMs;
    m_limits.stallMs = stallMs;

    QCOMPARE(sync(slow.url()), 1);
    QVERIFY2(m_err.contains(message.arg(slow.url())), qPrintable(m_err));
    QCOMPARE(slow.requests().size(), 1);
}

void TestSyncHostile::passThatKeepsBeingAnsweredGoesOn()
{
    SmallDav dav;
    dav.count = 3;
    dav.items = {{"/ab/book/0.vcf", card("ana", "Ana")},
                 {"/ab/book/1.vcf", card("rene", "René")},
                 {"/ab/book/2.vcf", card("zoe", "Zoé")}};
    HostileServer server([&](const HostileServer::Request &request) {
        HostileServer::Answer answer = dav.answer(request);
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
        static const QRegularExpression href(QStringLiteral("<d:href>([^<]*)</d:href>"));
        for (const QRegularExpressionMatch &match :
             href.globalMatch(QString::fromUtf8(request.body))) {
            const QByteArray path = match.captured(1).toUtf8();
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
    QVERIFY2(!m_err.contains(QStringLiteral("injoignable")), qPrintable(m_err));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Personne 0"}, {"Personne 1"}, {"Personne 2"}, {"Personne 4"}}));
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
        puts += request.method == "PUT" ? 1 : 0;
        if (request.method == "PROPFIND" && request.path == "/ab/") {
            answer.body = multistatus(
                response("/ab/book/",
                         "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
                         "<d:displayname>Morvane</d:displayname><d:supported-report-set>"
                         "<d:supported-report><d:report><d:sync-collection/></d:report>"
                         "</d:supported-report></d:supported-report-set>"));
        } else if (request.method == "REPORT" && request.path == "/ab/book/"
                   && request.body.contains("sync-collection")) {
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
    QCOMPARE(puts, 1);
    QVERIFY2(m_err.contains(QStringLiteral("la synchronisation n'a plus rien reçu du serveur "
                                           "depuis 1500 ms (arrêtée à REPORT %1ab/book/)")
                                .arg(server.url())),
             qPrintable(m_err));
}

void TestSyncHostile::listingBeyondTheBoundIsRefused()
{
    SmallDav dav;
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
    QVERIFY(server.requests().isEmpty());
}

void TestSyncHostile::caFileProblemsAreTold_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message"); // %1: the folder of the test
    QTest::newRow("missing file") << "missing file"
                                  << "--ca-file : le fichier « %1/absent.pem » n'existe pas.";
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
    QString path = dir.path();
    if (problem == QLatin1String("missing file")) {
        path = dir.filePath(QStringLiteral("absent.pem"));
    } else if (problem == QLatin1String("missing folder")) {
        path = dir.filePath(QStringLiteral("absent/authority.pem"));
    } else if (problem == QLatin1String("unreadable")) {
        if (geteuid() == 0)
            QSKIP("root reads any file: sync.hostile.unprivileged runs this as nobody");
        path = dir.filePath(QStringLiteral("authority.pem"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN CERTIFICATE-----\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::Permissions()));
    }
    HostileServer server([](const HostileServer::Request &) { return HostileServer::Answer(); });
    QVERIFY(server.listen());

    QCOMPARE(sync(server.url(), path), 1);
    QVERIFY2(m_err.contains(message.arg(dir.path())), qPrintable(m_err));
    QVERIFY(server.requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestSyncHostile)
#include "tst_synchostile.moc"
