#include "tests/sync/relayproxy.h"
#include "tests/sync/syncserver.h"

#include <atomic>

#include <csignal>

// What keeps a pass from emptying either side: a file made anew or copied back from a backup
// pairs with the server instead of deleting from it, most of the server's items deleted at once
// wait to be asked for, and a pass killed once its PUT reached the server leaves nothing
// doubled.
class TestSyncGuards : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void fileNotTheOneSeenPairs_data();
    void fileNotTheOneSeenPairs();
    void mostOfTheServerDeletedIsRefused();
    void killedOnceThePutArrived_data();
    void killedOnceThePutArrived();

private:
    QStringList names() const;
    QStringList serverNames(const QString &property = QStringLiteral("FN"));
    QStringList deletedCopies() const;
    void makeFileAnew();
};

QStringList TestSyncGuards::names() const
{
    QStringList found;
    for (const QVariantList &row : m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne")))
        found << row.value(0).toString();
    found.sort();
    return found;
}

QStringList TestSyncGuards::serverNames(const QString &property)
{
    QStringList found;
    for (const QByteArray &item : m_server->items(contacts))
        found << value(item, property);
    found.sort();
    return found;
}

QStringList TestSyncGuards::deletedCopies() const
{
    return QDir(m_home->filePath(QStringLiteral("state/morvane")))
        .entryList({QStringLiteral("deleted-*")}, QDir::Files, QDir::Name);
}

// As a user starts afresh: the file removed, then `morvane-db init` at the same place.
void TestSyncGuards::makeFileAnew()
{
    for (const QString &ending : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(m_db->path() + ending);
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    QCOMPARE(morvane::tools::runCli({QStringLiteral("morvane-db"),
                                     QStringLiteral("init"),
                                     m_db->dir()},
                                    outStream,
                                    errStream,
                                    today()),
             0);
}

void TestSyncGuards::fileNotTheOneSeenPairs_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status"); // of the pass over the file put in place
    QTest::newRow("removed, then made anew by init") << "init" << 0;
    QTest::newRow("a backup copied back after another device added 12") << "backup" << 0;
    // A state kept before files were marked cannot tell: the guard on the server's deletions
    // stops the pass instead.
    QTest::newRow("made anew, the state of before marks") << "init, old state" << 1;
}

// A Morvane.mdb that is not the one the last pass saw deletes nothing on the server: what it
// lacks comes back into it, and the pass after has nothing left to do.
void TestSyncGuards::fileNotTheOneSeenPairs()
{
    QFETCH(QString, how);
    QFETCH(int, status);
    addPersons(how == QLatin1String("backup") ? 28 : 40);
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (5, 'cinq')"));
    QCOMPARE(sync(), 0);
    QByteArray backup;
    {
        QFile file(m_db->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        backup = file.readAll();
    }
    if (how == QLatin1String("backup")) {
        for (int i = 0; i < 12; ++i)
            QVERIFY(addCardOnServer(QStringLiteral("phone-%1").arg(i),
                                    "FN:Téléphone " + QByteArray::number(i) + "\r\nN:;x;;;\r\n"));
        QCOMPARE(sync(), 0);
        QCOMPARE(names().size(), 40);
        // As `cp` does: the same file, its bytes replaced.
        QFile file(m_db->path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(backup), backup.size());
    } else {
        if (how == QLatin1String("init, old state"))
            stateExec(QStringLiteral("DELETE FROM meta WHERE key LIKE 'mark-%'"));
        makeFileAnew();
    }
    const QStringList onServer = serverNames();
    QCOMPARE(onServer.size(), 40);
    const QMap<QString, QByteArray> journals = m_server->items(memos);

    QCOMPARE(sync({QStringLiteral("--dry-run")}), status);
    QVERIFY2(m_out.contains(status == 0 ? QStringLiteral("À supprimer sur le serveur : 0\n")
                                        : QStringLiteral("À supprimer sur le serveur : 41\n")),
             qPrintable(m_out));
    QCOMPARE(sync(), status);
    QCOMPARE(serverNames(), onServer);
    QCOMPARE(m_server->items(memos), journals);
    if (status != 0) {
        QVERIFY2(m_err.contains(QStringLiteral("supprimerait sur le serveur 40 personnes sur 40 et "
                                               "1 mémos sur 1"))
                     && m_err.contains(QLatin1String("--accept-deletions")),
                 qPrintable(m_err));
        QVERIFY(names().isEmpty());
        return;
    }
    QCOMPARE(m_err, QString());
    QCOMPARE(names(), onServer);
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{5, QStringLiteral("cinq")}}));
    QVERIFY(deletedCopies().isEmpty());

    // The file is now the one the state knows: a deletion in it goes up as usual.
    const QByteArray file = fileHash(m_db->path());
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), file);
    QCOMPARE(serverNames(), onServer);
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = ?"), {onServer.first()});
    QCOMPARE(sync(), 0);
    QCOMPARE(serverNames(), onServer.mid(1));
}

// Deletions in the file that would take most of the server's persons stop the pass, which
// says how many, changes nothing anywhere and tells a caller why; asked for, they are made,
// after a copy of the server's cards. A few at a time go through as usual, with their copy.
void TestSyncGuards::mostOfTheServerDeletedIsRefused()
{
    addPersons(40);
    QCOMPARE(sync(), 0);
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE rowid <= 3"));
    QCOMPARE(sync(), 0);
    QCOMPARE(m_server->items(contacts).size(), 37);
    QCOMPARE(deletedCopies().size(), 1);

    m_db->exec(QStringLiteral("DELETE FROM personne WHERE rowid <= 33"));
    const QMap<QString, QByteArray> before = m_server->items(contacts);
    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(QStringLiteral("supprimerait sur le serveur 30 personnes sur 37 et 0 "
                                           "mémos sur 0"))
                 && m_err.contains(QLatin1String("--accept-deletions")),
             qPrintable(m_err));
    QCOMPARE(m_server->items(contacts), before);
    QCOMPARE(sync({QStringLiteral("--dry-run")}), 1);
    QVERIFY2(m_out.contains(QStringLiteral("À supprimer sur le serveur : 30\n")), qPrintable(m_out));

    // A window running the pass gets the same, as a value.
    morvane::sync::SyncSummary summary;
    QCOMPARE(synchronizeHere(&summary), 1);
    QVERIFY(m_err.contains(summary.failure.message));
    QCOMPARE(summary.failure.kind, morvane::sync::SyncFailure::Kind::TooManyDeletions);
    QCOMPARE(summary.failure.serverPersons, 30);
    QCOMPARE(summary.failure.serverMemos, 0);
    QCOMPARE(summary.failure.persons, 0);
    QCOMPARE(m_server->items(contacts), before);

    QCOMPARE(sync({QStringLiteral("--accept-deletions")}), 0);
    QCOMPARE(m_server->items(contacts).size(), 7);
    const QStringList copies = deletedCopies();
    QCOMPARE(copies.size(), 2);
    // The copy holds the server's very cards that went.
    QFile copy(m_home->filePath(QStringLiteral("state/morvane/") + copies.last()));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    const QByteArray kept = copy.readAll();
    QCOMPARE(kept.count("BEGIN:VCARD"), 30);
    QStringList gone;
    const QMap<QString, QByteArray> left = m_server->items(contacts);
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        if (!left.contains(it.key()))
            gone << value(it.value(), QStringLiteral("UID"));
    QStringList uids = values(kept, QStringLiteral("UID"));
    gone.sort();
    uids.sort();
    QCOMPARE(uids, gone);
}

void TestSyncGuards::killedOnceThePutArrived_data()
{
    QTest::addColumn<QString>("kind");  // memo, pad, person
    QTest::addColumn<QString>("after"); // what the file holds once the pass is killed; "=": sent
    QTest::newRow("memo, nothing typed since") << "memo"
                                               << "=";
    QTest::newRow("memo typed into since") << "memo"
                                           << "lundi puis mardi";
    QTest::newRow("memo pad area typed into since") << "pad"
                                                    << "lundi puis mardi";
    QTest::newRow("person's telephone changed again") << "person"
                                                      << "03";
}

// The server has taken the pass's PUT and the pass is killed before it keeps the answer (a
// proxy holds the answer back): the next pass takes the server's text for what this device
// sent, so the file's text goes up alone, with no second version beside it.
void TestSyncGuards::killedOnceThePutArrived()
{
    QFETCH(QString, kind);
    QFETCH(QString, after);
    const bool person = kind == QLatin1String("person");
    const QString sql = person ? QStringLiteral("UPDATE personne SET Tph = ?")
                        : kind == QLatin1String("pad")
                            ? QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = ?")
                            : QStringLiteral("UPDATE mémo SET Commentaire = ?");
    const QString collection = m_server->collectionPath(person ? contacts : memos);
    std::atomic<bool> armed{false}, held{false};
    morvane::test::RelayProxy proxy(QUrl(m_server->url()).port(),
                                    [&](const QByteArray &request, QByteArray *) {
                                        if (!armed.load()
                                            || !request.startsWith("PUT " + collection.toUtf8()))
                                            return true;
                                        held.store(true);
                                        return false;
                                    });
    // Every pass goes the same way, so that the collections stay the ones the state knows.
    const int port = QUrl(proxy.url()).port();
    const QStringList through = accountOnPort(port);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'lundi')"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = 'lundi'"));
    QCOMPARE(sync(through), 0);

    const QString sent = person ? QStringLiteral("02") : QStringLiteral("lundi puis");
    m_db->exec(sql, {sent});
    armed.store(true);
    QProcess *process = startSyncProcess(urlOnPort(port));
    QTRY_VERIFY_WITH_TIMEOUT(held.load(), 60000);
    ::kill(pid_t(process->processId()), SIGKILL);
    QVERIFY(process->waitForFinished(10000));
    const QString final = after == QLatin1String("=") ? sent : after;
    armed.store(false);
    if (final != sent)
        m_db->exec(sql, {final});

    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(sync(through), 0);
        QCOMPARE(m_err, QString());
        if (person) {
            QCOMPARE(names(), QStringList{QStringLiteral("Ana")});
            QCOMPARE(serverNames(QStringLiteral("TEL")), QStringList{final});
            QCOMPARE(m_db->scalar(QStringLiteral("SELECT Tph FROM personne")).toString(), final);
            continue;
        }
        QCOMPARE(m_db->scalar(kind == QLatin1String("pad")
                                  ? QStringLiteral("SELECT Mémo2 FROM Tableau_Mémo")
                                  : QStringLiteral("SELECT Commentaire FROM mémo"))
                     .toString(),
                 final);
        QStringList texts;
        for (const QByteArray &item : m_server->items(memos))
            texts << value(item, QStringLiteral("DESCRIPTION"));
        texts.sort();
        QStringList expected{final, QStringLiteral("lundi")};
        expected.sort();
        QCOMPARE(texts, expected);
    }
}

QTEST_GUILESS_MAIN(TestSyncGuards)
#include "tst_syncguards.moc"
