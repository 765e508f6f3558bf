#include "tests/sync/syncserver.h"

// Passes that meet trouble: a window on the file, a server that stops, a pass killed midway.
class TestSyncRobust : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (skipped())
            QSKIP("radicale is not installed (scripts/packages.txt lists it)");
    }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void openWindowIsNotWrittenUnder();
    void serverStoppedMidSync();
    void syncKilledMidway();
    void progressOnTerminalOnly();
};

// The window's hold on its file, taken here as the window takes it.
void TestSyncRobust::openWindowIsNotWrittenUnder()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + "new.vcf",
                          card("new", "FN:Bruno\r\nN:;Bruno;;;\r\n")));
    const QByteArray before = fileHash(m_db->path());
    {
        morvane::data::FileOwner window(m_db->path());
        QVERIFY(window.take());
        QCOMPARE(sync(), 1);
        QVERIFY2(m_err.contains(
                     QStringLiteral("ouvert (processus %1)").arg(QCoreApplication::applicationPid()))
                     && m_err.contains(QStringLiteral("rien n'a été changé dans le fichier")),
                 qPrintable(m_err));
        QCOMPARE(fileHash(m_db->path()), before);
    }
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList({"Ana|01|∅|∅|∅", "Bruno|∅|∅|∅|∅"}));
}

void TestSyncRobust::serverStoppedMidSync()
{
    addPersons(300);
    const QByteArray before = fileHash(m_db->path());
    QProcess *process = startSyncProcess();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->items(contacts).size() >= 50, 60000);
    m_server->stop();
    QVERIFY(process->waitForFinished(60000));
    QCOMPARE(process->exitCode(), 1);
    QVERIFY2(QString::fromUtf8(process->readAllStandardError())
                 .contains(QLatin1String("serveur injoignable")),
             "no reason given");
    QCOMPARE(fileHash(m_db->path()), before);
    const int stored = int(m_server->items(contacts).size());
    QVERIFY(stored < 300);

    QVERIFY(m_server->start());
    QCOMPARE(sync(), 0);
    QSet<QString> names;
    for (const QByteArray &item : m_server->items(contacts))
        names.insert(value(item, QStringLiteral("FN")));
    QCOMPARE(m_server->items(contacts).size(), 300);
    QCOMPARE(names.size(), 300);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM personne")), QVariant(300));
}

void TestSyncRobust::syncKilledMidway()
{
    QCOMPARE(sync(), 0); // makes the collections
    addPersons(1500);
    // Waiting on the server too: what another device added comes down once.
    for (int i = 0; i < 10; ++i)
        QVERIFY(m_server->put(m_server->collectionPath(contacts)
                                  + QStringLiteral("phone-%1.vcf").arg(i),
                              card(QStringLiteral("phone-%1").arg(i),
                                   "FN:Téléphone " + QByteArray::number(i) + "\r\nN:;x;;;\r\n")));
    QProcess *process = startSyncProcess();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->items(contacts).size() >= 400, 60000);
    ::kill(pid_t(process->processId()), SIGKILL);
    QVERIFY(process->waitForFinished(10000));
    QVERIFY(m_server->items(contacts).size() < 1510);

    QCOMPARE(sync(), 0);
    QMap<QString, int> names;
    for (const QByteArray &item : m_server->items(contacts))
        ++names[value(item, QStringLiteral("FN"))];
    QCOMPARE(names.size(), 1510);
    QCOMPARE(m_server->items(contacts).size(), 1510);
    const QList<QVariantList> counts = m_db->rows(
        QStringLiteral("SELECT count(*), count(DISTINCT Nom_pers) FROM personne"));
    QCOMPARE(counts, QList<QVariantList>({{1510, 1510}}));
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts).size(), 1510);
}

void TestSyncRobust::progressOnTerminalOnly()
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("script (util-linux) is needed for a terminal");
    addPersons(30);
    const QString command = QStringLiteral("'%1' sync '%2' --url '%3' --user %4 "
                                           "--password-file '%5'")
                                .arg(QStringLiteral(MORVANE_DB_EXECUTABLE),
                                     m_db->dir(),
                                     m_server->url(),
                                     QString::fromLatin1(Radicale::user),
                                     m_server->passwordFile());
    QProcess terminal;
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
                 QString::fromLatin1(Radicale::user),
                 QStringLiteral("--password-file"),
                 m_server->passwordFile()});
    QVERIFY(timer.waitForFinished(60000));
    QCOMPARE(timer.exitCode(), 0);
    QCOMPARE(timer.readAllStandardError(), QByteArray());
    QCOMPARE(timer.readAllStandardOutput(), QByteArray());
    QCOMPARE(value(m_server->items(contacts).first(), QStringLiteral("TEL")), QStringLiteral("x"));
}

QTEST_GUILESS_MAIN(TestSyncRobust)
#include "tst_syncrobust.moc"
