#include "tests/sync/syncserver.h"

// Finding the server, the account and the collections, and the ways there fail: passwords,
// certificates, the keyring, the command line.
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
    void commandLine_data();
    void commandLine();
};

void TestSyncDiscovery::secondDeviceFindsTheCollections_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("server root, found by /.well-known/") << QString();
    QTest::newRow("principal") << "principal";
}

// A second computer's file meets a server that already holds the collections: it finds
// them, takes the same person as one, and merges its memo of the same week.
void TestSyncDiscovery::secondDeviceFindsTheCollections()
{
    QFETCH(QString, path);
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
    QCOMPARE(m_server->collections(), made);
    QCOMPARE(m_server->items(contacts).size(), 2);
    QCOMPARE(second.rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Ana"}, {"Zoé"}}));
    QCOMPARE(second.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{9, "second\n—— version du serveur ——\npremier"}}));
    QCOMPARE(sync({QStringLiteral("--url"),
                   m_server->url() + path,
                   QStringLiteral("--user"),
                   m_server->userName()}),
             0);
    QCOMPARE(personRows(), QStringList({"Ana|01|∅|∅|∅", "Zoé|∅|∅|∅|∅"}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo")),
             QVariant(QStringLiteral("second\n—— version du serveur ——\npremier")));
}

void TestSyncDiscovery::failuresLeaveTheFileAlone_data()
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

void TestSyncDiscovery::failuresLeaveTheFileAlone()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    QString name;
    QByteArray ana
        = findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Ana"), &name);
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
        extra << QStringLiteral("--password-file") << file.fileName();
    } else if (fault == QLatin1String("stopped")) {
        m_server->stop();
    } else {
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

void TestSyncDiscovery::privateAuthority_data()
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
void TestSyncDiscovery::privateAuthority()
{
    QFETCH(QString, caFile);
    QFETCH(int, status);
    QFETCH(QString, message);
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("openssl is needed to make the certificates");
    if (morvane::test::realServerIsXandikos())
        QSKIP("a server of its own, Radicale with TLS: the pass against Radicale covers it");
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
    QCOMPARE(https.items(contacts).size(), status == 0 ? 1 : 0);
    // A pass that fails writes nothing in the file; one that sends marks it as the file it
    // saw, and changes nothing else in it.
    if (status != 0)
        QCOMPARE(fileHash(m_db->path()), before);
    else
        QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne")),
                 QList<QVariantList>({{QStringLiteral("Ana")}}));
}

void TestSyncDiscovery::setupNeedsAKeyring()
{
    // No desktop session: no keyring answers, and the password lands in no file.
    const QByteArray previousBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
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

void TestSyncDiscovery::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("url without user") << QStringList{"sync", "--url", "https://x.example/"} << 2
                                      << "--url et --user vont ensemble";
    QTest::newRow("setup without user")
        << QStringList{"sync", "--setup", "https://x.example/"} << 2 << "--setup URL NOM";
    QTest::newRow("two folders") << QStringList{"sync", "a", "b"} << 2 << "argument en trop « b »";
    QTest::newRow("nothing saved") << QStringList{"sync"} << 1 << "--setup URL UTILISATEUR";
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
    QCOMPARE(morvane::tools::runCli(QStringList{QStringLiteral("morvane-db")} + arguments,
                                    outStream,
                                    errStream,
                                    today()),
             status);
    errStream.flush();
    QVERIFY2(err.contains(message), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestSyncDiscovery)
#include "tst_syncdiscovery.moc"
