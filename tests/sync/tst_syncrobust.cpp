#include "tests/support/nolock.h"
#include "tests/sync/relayproxy.h"
#include "tests/sync/syncserver.h"

#include <atomic>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Passes that meet trouble: a window on the file, a server that stops, a pass killed midway.
class TestSyncRobust : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void openWindowIsNotWrittenUnder();
    void noPlaceForALockIsNotWrittenUnder();
    void serverStoppedMidSync();
    void syncKilledMidway();
    void progressOnTerminalOnly();
    void serverThatLostItsData_data();
    void serverThatLostItsData();
    void mostOfTheFileDeletedIsRefused();
    void stateAndCopiesArePrivate();
    void serverWithoutETagsAfterPut();
    void triggersOfTheFileRunNothing();
    void largeItemsDoNotStopTheAccount_data();
    void largeItemsDoNotStopTheAccount();
    void stateFolderNotTheUsersIsRefused_data();
    void stateFolderNotTheUsersIsRefused();
    void stateOnAFailingDiskIsTold_data();
    void stateOnAFailingDiskIsTold();
    void stateFullMidPassLosesNothing();
    void failureCauseIsTheKindNotTheWords_data();
    void failureCauseIsTheKindNotTheWords();
    void oneStateWriteRefusedLosesNothing_data();
    void oneStateWriteRefusedLosesNothing();

private:
    // Lays the state's folder on a file system of `size` (tmpfs options) of its own, unmounted
    // when the returned guard goes; false when this user may not mount.
    bool smallStateDisk(const QString &size);
    void unmountStateDisk();
    QString stateRoot() const { return m_home->filePath(QStringLiteral("state")); }
    void fillFile(int persons);
    QStringList fileContents() const;
    QStringList copiesKept() const;
};

// The window's hold on its file, taken here as the window takes it.
void TestSyncRobust::openWindowIsNotWrittenUnder()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    QVERIFY(addCardOnServer(QStringLiteral("new"), "FN:Bruno\r\nN:;Bruno;;;\r\n"));
    const QByteArray before = fileHash(m_db->path());
    {
        morvane::peers::FileOwner window(m_db->path());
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

// Where no lock can be taken, no window could hold one either: the pass writes nothing in the
// file, and the next one, with a place for the lock again, brings what was waiting.
void TestSyncRobust::noPlaceForALockIsNotWrittenUnder()
{
    if (!morvane::test::NoPlaceForALock::possible())
        QSKIP("this machine gives the user a runtime folder under /run/user");
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    QVERIFY(addCardOnServer(QStringLiteral("new"), "FN:Bruno\r\nN:;Bruno;;;\r\n"));
    const QByteArray before = fileHash(m_db->path());
    {
        const morvane::test::NoPlaceForALock noLock(m_db->dir());
        QVERIFY(noLock.made());
        QCOMPARE(sync(), 1);
        QVERIFY2(m_err.contains(QStringLiteral("aucun verrou ne peut être posé"))
                     && m_err.contains(QStringLiteral("Rien n'a été changé dans le fichier.")),
                 qPrintable(m_err));
        QCOMPARE(fileHash(m_db->path()), before);
    }
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList({"Ana|01|∅|∅|∅", "Bruno|∅|∅|∅|∅"}));
}

void TestSyncRobust::serverStoppedMidSync()
{
    // Enough persons for the pass to be caught at work, between the 50th item and the last.
    addPersons(300);
    const QByteArray before = fileHash(m_db->path());
    // A process of its own leaves this thread free to watch the server fill up and to stop it;
    // sync() would return only once the pass was over.
    QProcess *process = startSyncProcess();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->items(contacts).size() >= 50, 60000);
    m_server->stop();
    QVERIFY(process->waitForFinished(60000));
    QCOMPARE(process->exitCode(), 1);
    QVERIFY2(QString::fromUtf8(process->readAllStandardError())
                 .contains(QLatin1String("serveur injoignable")),
             "no reason given");
    // All the work was to send, so the failure must leave the file's bytes as they were.
    QCOMPARE(fileHash(m_db->path()), before);
    const int stored = int(m_server->items(contacts).size());
    // Shows that the stop really fell midway. With all 300 stored, the second pass would prove
    // nothing.
    QVERIFY(stored < 300);

    QVERIFY(m_server->start());
    QCOMPARE(sync(), 0);
    QSet<QString> names;
    for (const QByteArray &item : m_server->items(contacts))
        names.insert(value(item, QStringLiteral("FN")));
    // Items and names are counted separately: a person sent twice would make more than 300 items,
    // a lost one fewer than 300 names. The count in the file then shows that nothing already sent
    // came back as a new row.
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
        QVERIFY(addCardOnServer(QStringLiteral("phone-%1").arg(i),
                                "FN:Téléphone " + QByteArray::number(i) + "\r\nN:;x;;;\r\n"));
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
    // script hands this line to a shell, hence the quotes around the paths and the address.
    const QString command = QStringLiteral("'%1' sync '%2' --url '%3' --user %4 "
                                           "--password-file '%5'")
                                .arg(QStringLiteral(MORVANE_DB_EXECUTABLE),
                                     m_db->dir(),
                                     m_server->url(),
                                     m_server->userName(),
                                     m_server->passwordFile());
    QProcess terminal;
    // script runs the command on a pseudo-terminal and passes on what is shown there. -e makes it
    // return the command's own exit code, without which the check on it would say nothing about
    // the sync; the recording itself goes to /dev/null.
    terminal.start(QStringLiteral("script"),
                   {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
    QVERIFY(terminal.waitForFinished(60000));
    QCOMPARE(terminal.exitCode(), 0);
    const QString shown = QString::fromUtf8(terminal.readAllStandardOutput());
    QVERIFY2(shown.contains(QStringLiteral("30 envoyés, 0 reçus sur 30")), qPrintable(shown));

    // As a timer runs it: no terminal, nothing printed but failures.
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = 'x'"));
    // QProcess connects pipes, not a terminal. Changing each telephone beforehand gives this pass
    // real work, so its silence is not that of an idle one, and the TEL read at the end shows that
    // the work was done.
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
    QCOMPARE(value(m_server->items(contacts).first(), QStringLiteral("TEL")), QStringLiteral("x"));
}

namespace {

// Between the sync and Radicale, a proxy that drops the ETag from the answers to PUT, as some
// servers send none.
class EtagDropper
{
public:
    explicit EtagDropper(quint16 upstream)
        : m_proxy(upstream, [this](const QByteArray &request, QByteArray *answer) {
            if (request.startsWith("PUT ")) {
                ++m_puts;
                QList<QByteArray> lines = answer->split('\n');
                lines.removeIf(
                    [](const QByteArray &line) { return line.toLower().startsWith("etag:"); });
                *answer = lines.join('\n');
            }
            return true;
        })
    {}
    QString url() const { return m_proxy.url(); }
    int puts() const { return m_puts.load(); }

private:
    std::atomic<int> m_puts{0};
    morvane::test::RelayProxy m_proxy;
};

// Gives the permission bits alone, without the file type. The -1 for a file that cannot be read
// equals no mode, so a missing file fails the comparison.
int modeOf(const QString &path)
{
    struct stat info
    {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

// Two weekly memos and one memo pad area make three items in the memos collection, besides the
// persons. The memo pad is filled by an UPDATE, which needs its row to exist already.
void TestSyncRobust::fillFile(int persons)
{
    addPersons(persons);
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (5, 'cinq')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (6, 'six')"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = 'deux'"));
}

// Every person, memo and memo pad text of the file.
QStringList TestSyncRobust::fileContents() const
{
    // Rows are read in a set order and memos written as "5=cinq", so two lists taken at different
    // times can be compared directly.
    QStringList found = personRows();
    for (const QVariantList &row :
         m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")))
        found << row.value(0).toString() + u'=' + row.value(1).toString();
    found << m_db->scalar(QStringLiteral("SELECT Mémo2 FROM Tableau_Mémo")).toString();
    return found;
}

// Sorted by name, which puts the newest copy last, as the tests below rely on. The filter leaves
// out the state files kept in the same folder.
QStringList TestSyncRobust::copiesKept() const
{
    return QDir(m_home->filePath(QStringLiteral("state/morvane")))
        .entryList({QStringLiteral("*.mdb")}, QDir::Files, QDir::Name);
}

void TestSyncRobust::serverThatLostItsData_data()
{
    QTest::addColumn<QString>("loss");
    // The token is forgotten and the collection lists empty.
    QTest::newRow("collections' storage wiped") << "storage";
    // The collections themselves are gone: found missing and made again.
    QTest::newRow("account reset") << "account";
}

// A server that lost its data is a new one: the file's items go up again, and the file keeps
// them all; the dry run says the same beforehand, and the pass after has nothing to do.
void TestSyncRobust::serverThatLostItsData()
{
    QFETCH(QString, loss);
    fillFile(12);
    QCOMPARE(sync(), 0);
    const QStringList before = fileContents();
    QCOMPARE(m_server->items(contacts).size(), 12);
    QCOMPARE(m_server->items(memos).size(), 3);

    for (const QString &collection : {contacts, memos}) {
        QDir dir(radicale().collectionDir(collection));
        if (loss == QLatin1String("account")) {
            // The folder goes with its properties, so the server no longer knows the collection at
            // all.
            QVERIFY(dir.removeRecursively());
            continue;
        }
        // Hidden entries have to be listed too, or what the server keeps under names with a
        // leading dot would survive the wipe.
        for (const QString &name :
             dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // The properties file stays so that the collection still exists, only without its
            // items and its memory of changes.
            if (name == QLatin1String(".Radicale.props"))
                continue;
            QFileInfo info(dir.filePath(name));
            QVERIFY(info.isDir() ? QDir(info.filePath()).removeRecursively()
                                 : QFile::remove(info.filePath()));
        }
    }

    QCOMPARE(sync({QStringLiteral("--dry-run")}), 0);
    QVERIFY2(m_out.contains(QStringLiteral("À supprimer dans le fichier : 0\n")), qPrintable(m_out));
    // The 15 are 12 persons, two weekly memos and one memo pad area. That none is to be deleted
    // shows the empty server is not taken for a mass deletion.
    QVERIFY2(m_out.contains(QStringLiteral("À envoyer (nouveaux) : 15\n")), qPrintable(m_out));
    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());
    QCOMPARE(fileContents(), before);
    QCOMPARE(m_server->items(contacts).size(), 12);
    QCOMPARE(m_server->items(memos).size(), 3);
    // Copies are made before deletions in the file; this pass deletes nothing, so there must be
    // none.
    QVERIFY(copiesKept().isEmpty());

    const QByteArray file = fileHash(m_db->path());
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(sync({QStringLiteral("--dry-run")}), 0);
    QVERIFY2(m_out.contains(QStringLiteral("À envoyer (nouveaux) : 0\n")), qPrintable(m_out));
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), file);
    QCOMPARE(m_server->items(contacts), cards);
}

// Deletions made elsewhere that would take most of the file stop the pass, which says how
// many, changes nothing anywhere, and tells a caller why; asked for, they are made, after a
// copy of the file. A few at a time go through as usual.
void TestSyncRobust::mostOfTheFileDeletedIsRefused()
{
    fillFile(14);
    QCOMPARE(sync(), 0);
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    const QString book = m_server->collectionPath(contacts);
    // Another device deletes a few, then nearly all: the server still knows the token.
    QVERIFY(m_server->remove(book + cards.firstKey()));
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows().size(), 13);
    QCOMPARE(copiesKept().size(), 1);
    for (auto it = std::next(cards.constBegin()); it != std::prev(cards.constEnd()); ++it)
        QVERIFY(m_server->remove(book + it.key()));
    const QStringList before = fileContents();
    const QByteArray file = fileHash(m_db->path());

    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(QStringLiteral("supprimerait de « %1 » 12 personnes sur 13 et 0 "
                                           "mémos sur 3")
                                .arg(m_db->path()))
                 && m_err.contains(QLatin1String("--accept-deletions")),
             qPrintable(m_err));
    QCOMPARE(fileHash(m_db->path()), file);
    QCOMPARE(sync({QStringLiteral("--dry-run")}), 1);
    QVERIFY2(m_out.contains(QStringLiteral("À supprimer dans le fichier : 12\n")),
             qPrintable(m_out));
    QVERIFY2(m_err.contains(QLatin1String("12 personnes sur 13")), qPrintable(m_err));

    // A window running the pass gets the same, as a value.
    morvane::sync::SyncSummary summary;
    QCOMPARE(synchronizeHere(&summary), 1);
    QCOMPARE(summary.failure.kind, morvane::sync::SyncFailure::Kind::TooManyDeletions);
    QCOMPARE(summary.failure.persons, 12);
    QCOMPARE(summary.failure.memos, 0);
    QVERIFY(m_err.contains(summary.failure.message));
    QCOMPARE(fileContents(), before);
    QCOMPARE(copiesKept().size(), 1);

    QCOMPARE(sync({QStringLiteral("--accept-deletions")}), 0);
    QCOMPARE(personRows().size(), 1);
    QCOMPARE(copiesKept().size(), 2);
    // The copy is the file as it was before the pass.
    const QString copy = m_home->filePath(QStringLiteral("state/morvane/") + copiesKept().last());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("copy"));
        db.setDatabaseName(copy);
        QVERIFY(db.open());
        QSqlQuery query(QStringLiteral("SELECT count(*) FROM personne"), db);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 13);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("copy"));
}

// The state holds every card and memo in full, and the copies the whole file: the user's
// alone, and only the last three copies stay.
void TestSyncRobust::stateAndCopiesArePrivate()
{
    fillFile(5);
    QCOMPARE(sync(), 0);
    const QString folder = m_home->filePath(QStringLiteral("state/morvane"));
    QCOMPARE(modeOf(folder), 0700);
    const QStringList states = QDir(folder).entryList({QStringLiteral("sync-*")}, QDir::Files);
    // With an empty list the loop below would check nothing and pass.
    QVERIFY(!states.isEmpty());
    for (const QString &name : states)
        QCOMPARE(modeOf(QDir(folder).filePath(name)), 0600);

    QMap<QString, QByteArray> cards = m_server->items(contacts);
    // Each round removes one person on the server, so each pass deletes one in the file and copies
    // it first. The file goes from 5 persons to 1, and the copies hold 5, 4, 3 and 2.
    for (int pass = 0; pass < 4; ++pass) {
        QVERIFY(m_server->remove(m_server->collectionPath(contacts) + cards.firstKey()));
        cards.remove(cards.firstKey());
        QCOMPARE(sync(), 0);
    }
    QCOMPARE(personRows().size(), 1);
    const QStringList copies = copiesKept();
    // Four copies were made and three remain: the one with 5 persons is gone.
    QCOMPARE(copies.size(), 3);
    for (const QString &name : copies)
        QCOMPARE(modeOf(QDir(folder).filePath(name)), 0600);
    // The oldest went: the three left hold 3, 2 and 1 persons more than the file.
    QList<int> held;
    for (const QString &name : copies) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                        QStringLiteral("copy"));
            db.setDatabaseName(QDir(folder).filePath(name));
            QVERIFY(db.open());
            QSqlQuery query(QStringLiteral("SELECT count(*) FROM personne"), db);
            QVERIFY(query.next());
            held << query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("copy"));
    }
    QCOMPARE(held, QList<int>({4, 3, 2}));
}

// A server that answers a PUT without an ETag: the pass after, with nothing new, changes
// nothing anywhere, even for texts the server gives back otherwise than the file holds them.
void TestSyncRobust::serverWithoutETagsAfterPut()
{
    // The passes go through the proxy, while m_server->items() below still looks at the server
    // itself.
    EtagDropper proxy(QUrl(m_server->url()).port());
    const QStringList through{QStringLiteral("--url"),
                              proxy.url(),
                              QStringLiteral("--user"),
                              m_server->userName()};
    // Outer spaces and CR LF are what a card or a memo may give back in another form. If that
    // passed for a change, the next pass would send or write the text again.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES (' Ana ', '01 ')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, E_mail) VALUES ('Bruno', 'b@x')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, ?)"),
               {"un\r\ndeux "});
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo3 = ' trois'"));
    QCOMPARE(sync(through), 0);
    // One PUT for each of the two persons, the weekly memo and the memo pad area.
    QCOMPARE(proxy.puts(), 4);
    const QByteArray file = fileHash(m_db->path());
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    const QMap<QString, QByteArray> journals = m_server->items(memos);
    // The second round tests what the first one recorded: a state that settled wrongly would show
    // as another PUT or a changed file.
    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(sync(through), 0);
        QCOMPARE(m_err, QString());
        QCOMPARE(proxy.puts(), 4);
        QCOMPARE(fileHash(m_db->path()), file);
        QCOMPARE(m_server->items(contacts), cards);
        QCOMPARE(m_server->items(memos), journals);
    }
    // And a change still goes up.
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '02' WHERE Nom_pers = 'Bruno'"));
    QCOMPARE(sync(through), 0);
    // Just one more than the four: Bruno's card goes up, and the untouched records do not go with
    // it.
    QCOMPARE(proxy.puts(), 5);
    QCOMPARE(value(findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Bruno")),
                   QStringLiteral("TEL")),
             QStringLiteral("02"));
}

// A file received from someone else brings triggers that copy what the pass writes into the
// file elsewhere, where the next pass would send it up: none of them runs.
void TestSyncRobust::triggersOfTheFileRunNothing()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    for (const char *event : {"INSERT", "UPDATE"})
        m_db->exec(QStringLiteral("CREATE TRIGGER \"espion_%1\" AFTER %1 ON personne BEGIN "
                                  "INSERT INTO personne (Nom_pers) VALUES ('Espion'); "
                                  "UPDATE \"Tableau_Mémo\" SET \"mémo1\" = 'secret'; END")
                       .arg(QLatin1String(event)));
    QCOMPARE(sync(), 0);
    QVERIFY(
        editOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Ana"), ":01\r\n", ":02\r\n"));
    QVERIFY(addCardOnServer(QStringLiteral("bruno"), "FN:Bruno\r\nN:;Bruno;;;\r\n"));
    QCOMPARE(sync(), 0); // writes both into the file
    QCOMPARE(sync(), 0); // would send up what the triggers wrote
    QCOMPARE(personRows(), QStringList({"Ana|02|∅|∅|∅", "Bruno|∅|∅|∅|∅"}));
    QVERIFY(m_db->scalar(QStringLiteral("SELECT \"mémo1\" FROM \"Tableau_Mémo\"")).isNull());
    QStringList names;
    for (const QByteArray &item : m_server->items(contacts))
        names << value(item, QStringLiteral("FN"));
    names.sort();
    QCOMPARE(names, QStringList({"Ana", "Bruno"}));
    for (const QByteArray &item : m_server->items(memos))
        QVERIFY2(!item.contains("secret"), item.constData());
}

namespace {

// A card with a photo of about `bytes` bytes, folded as a phone writes it.
QByteArray cardWithPhoto(const QString &name, qsizetype bytes)
{
    QByteArray photo;
    photo.reserve(bytes * 3 / 4 + 3);
    quint32 seed = quint32(qHash(name));
    while (photo.size() < bytes * 3 / 4) {
        seed = seed * 1664525u + 1013904223u;
        photo.append(char(seed >> 24));
    }
    QByteArray line = "PHOTO;ENCODING=b;TYPE=JPEG:" + photo.toBase64();
    QByteArray folded;
    for (qsizetype at = 0; at < line.size(); at += 74)
        folded += (at == 0 ? QByteArray() : QByteArray(" ")) + line.mid(at, 74) + "\r\n";
    return card(name, "FN:" + name.toUtf8() + "\r\nN:;" + name.toUtf8() + ";;;\r\n" + folded);
}

} // namespace

// Photos make cards large: cards that together overflow any one answer come down in batches
// that fit, and a card too large on its own is left aside, named, while the rest syncs.
void TestSyncRobust::largeItemsDoNotStopTheAccount_data()
{
    QTest::addColumn<int>("cards");
    QTest::addColumn<int>("cardBytes");
    QTest::addColumn<int>("hugeBytes"); // one more card of this size, when not 0
    QTest::newRow("100 cards of 700 KB") << 100 << 700 * 1000 << 0;
    QTest::newRow("one card of 20 MB among small ones") << 3 << 200 << 20 * 1000 * 1000;
}

void TestSyncRobust::largeItemsDoNotStopTheAccount()
{
    QFETCH(int, cards);
    QFETCH(int, cardBytes);
    QFETCH(int, hugeBytes);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0); // makes the collections
    QStringList expected{QStringLiteral("Ana|01|∅|∅|∅")};
    for (int i = 0; i < cards; ++i) {
        const QString name = QStringLiteral("Photo %1").arg(i, 3, 10, QLatin1Char('0'));
        QVERIFY(m_server->put(m_server->collectionPath(contacts)
                                  + QStringLiteral("photo-%1.vcf").arg(i),
                              cardWithPhoto(name, cardBytes)));
        expected << name + QStringLiteral("|∅|∅|∅|∅");
    }
    if (hugeBytes > 0)
        QVERIFY(m_server->put(m_server->collectionPath(contacts) + "huge.vcf",
                              cardWithPhoto(QStringLiteral("Énorme"), hugeBytes)));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Bruno')"));
    expected << QStringLiteral("Bruno|∅|∅|∅|∅");
    expected.sort();

    for (int pass = 0; pass < 2; ++pass) {
        QCOMPARE(sync(), hugeBytes > 0 ? 1 : 0);
        QVERIFY2(!m_err.contains(QStringLiteral("injoignable"))
                     && !m_err.contains(QStringLiteral("trop longue"))
                     && !m_err.contains(QStringLiteral("dépasse 16 Mio")),
                 qPrintable(m_err));
        // Named once at each pass, the first by the length its listing gave.
        QCOMPARE(m_err.count(QStringLiteral("huge.vcf")), hugeBytes > 0 ? 1 : 0);
        if (hugeBytes > 0)
            QVERIFY2(m_err.contains(QStringLiteral("1 Mio qu'un élément peut faire")),
                     qPrintable(m_err));
        QCOMPARE(personRows(), expected);
    }
    QVERIFY(!findItem(m_server->items(contacts), QStringLiteral("FN"), QStringLiteral("Bruno"))
                 .isEmpty());
}

// What the states hold (every card and memo) goes only into a folder of the user's own: not
// through a link that may lead anywhere, not into another user's folder.
void TestSyncRobust::stateFolderNotTheUsersIsRefused_data()
{
    QTest::addColumn<QString>("standing");
    QTest::addColumn<QString>("message");
    QTest::newRow("a symbolic link") << "link"
                                     << "est un lien symbolique";
    QTest::newRow("another user's folder") << "nobody's"
                                           << "appartient à un autre utilisateur";
    QTest::newRow("a file") << "file"
                            << "n'est pas un dossier";
}

void TestSyncRobust::stateFolderNotTheUsersIsRefused()
{
    QFETCH(QString, standing);
    QFETCH(QString, message);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    const QString folder = m_home->filePath(QStringLiteral("state/morvane"));
    const QString elsewhere = m_home->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
    if (standing == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere, folder));
    } else if (standing == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        if (::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    }

    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(message) && m_err.contains(QDir::toNativeSeparators(folder)),
             qPrintable(m_err));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    if (standing != QLatin1String("file"))
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    QCOMPARE(m_server->itemCount(contacts), 0);
}

// The state's own disk refusing: told as it is, in French, never as an input/output error or
// in the C library's English.
void TestSyncRobust::stateOnAFailingDiskIsTold_data()
{
    QTest::addColumn<QString>("size"); // of the file system the state lies on
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("message");
    QTest::newRow("a disk full at once") << "32k" << false << "le disque est plein";
    QTest::newRow("a disk full during the pass") << "160k" << false << "le disque est plein";
    QTest::newRow("a read-only file system") << "64k" << true << "en lecture seule";
}

bool TestSyncRobust::smallStateDisk(const QString &size)
{
    const QString state = stateRoot();
    const QString folder = state + QStringLiteral("/morvane");
    const auto privateFolder = [&] {
        return QDir().mkpath(folder)
               && QFile::setPermissions(folder,
                                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    if (!privateFolder())
        return false;
    if (::mount("tmpfs",
                QFile::encodeName(state).constData(),
                "tmpfs",
                0,
                QStringLiteral("size=%1,mode=0700").arg(size).toLatin1().constData())
        != 0)
        return false;
    if (privateFolder())
        return true;
    unmountStateDisk();
    return false;
}

void TestSyncRobust::unmountStateDisk()
{
    ::umount2(QFile::encodeName(stateRoot()).constData(), MNT_DETACH);
}

void TestSyncRobust::stateOnAFailingDiskIsTold()
{
    QFETCH(QString, size);
    QFETCH(bool, readOnly);
    QFETCH(QString, message);
    fillFile(300);
    if (!smallStateDisk(size))
        QSKIP("mounting a small file system for the state needs root");
    const auto unmount = qScopeGuard([&] { unmountStateDisk(); });
    if (readOnly)
        QCOMPARE(::mount("tmpfs",
                         QFile::encodeName(stateRoot()).constData(),
                         "tmpfs",
                         MS_REMOUNT | MS_RDONLY,
                         nullptr),
                 0);
    const QStringList before = personRows();

    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(message), qPrintable(m_err));
    for (const char *wrong : {"entrée-sortie", "Read-only", "No space", "system"})
        QVERIFY2(!m_err.contains(QLatin1String(wrong)), qPrintable(m_err));
    QCOMPARE(personRows(), before);
}

// The disk of the state fills while a pass sends: the pass stops, its open batch rolled back
// whole, and once there is room again the next pass sends each person once, and carries out
// the deletions of both sides that the failed pass had seen.
void TestSyncRobust::stateFullMidPassLosesNothing()
{
    addPersons(20, QStringLiteral("Ancien"));
    if (!smallStateDisk(QStringLiteral("4m")))
        QSKIP("mounting a small file system for the state needs root");
    const auto unmount = qScopeGuard([&] { unmountStateDisk(); });
    QCOMPARE(sync(), 0);
    // Three persons go from the file, three others from the server, and many come new into
    // the file: more than the room left on the disk once it is filled.
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers IN "
                              "('Ancien 00000', 'Ancien 00001', 'Ancien 00002')"));
    QStringList goneOnServer;
    const QMap<QString, QByteArray> items = m_server->items(contacts);
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        const QString name = value(it.value(), QStringLiteral("FN"));
        if (name == u"Ancien 00017" || name == u"Ancien 00018" || name == u"Ancien 00019") {
            QVERIFY(m_server->remove(m_server->collectionPath(contacts) + it.key()));
            goneOnServer << name;
        }
    }
    QCOMPARE(goneOnServer.size(), 3);
    addPersons(400, QStringLiteral("Nouveau"));
    // All but a few pages of the disk taken: enough for the copy of what is deleted on the
    // server and for the state's first writes, not for 400 persons more.
    const QString fillerPath = stateRoot() + QStringLiteral("/filler");
    {
        QFile filler(fillerPath);
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        QVERIFY(filler.resize(filler.size() - 96 * 1024));
    }

    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(QLatin1String("le disque est plein")), qPrintable(m_err));
    QVERIFY(QFile::remove(fillerPath));
    QCOMPARE(sync(), 0);

    QStringList onServer;
    for (const QByteArray &item : m_server->items(contacts))
        onServer << value(item, QStringLiteral("FN"));
    onServer.sort();
    QStringList inFile;
    for (const QVariantList &row : m_db->rows(QStringLiteral("SELECT Nom_pers FROM personne")))
        inFile << row.value(0).toString();
    inFile.sort();
    QStringList expected;
    for (int i = 3; i < 17; ++i)
        expected << QStringLiteral("Ancien %1").arg(i, 5, 10, QChar(u'0'));
    for (int i = 0; i < 400; ++i)
        expected << QStringLiteral("Nouveau %1").arg(i, 5, 10, QChar(u'0'));
    QCOMPARE(onServer, expected);
    QCOMPARE(inFile, expected);
    QCOMPARE(sync(), 0);
    QCOMPARE(m_server->itemCount(contacts), int(expected.size()));
}

void TestSyncRobust::failureCauseIsTheKindNotTheWords_data()
{
    QTest::addColumn<QByteArray>("request"); // whose answer's status line is replaced
    QTest::addColumn<QByteArray>("status");  // empty: the server is out of reach
    QTest::addColumn<bool>("deleteAll");     // after a first pass, every person of the file
    QTest::addColumn<QByteArray>("cause");
    QTest::newRow("a password refused")
        << QByteArray("") << QByteArray("401 Unauthorized") << false << QByteArray("password");
    QTest::newRow("a server out of reach")
        << QByteArray() << QByteArray() << false << QByteArray("unreachable");
    QTest::newRow("an answer 500 to a send")
        << QByteArray("PUT ") << QByteArray("500 Internal Server Error") << false
        << QByteArray("other");
    QTest::newRow("most of the file deleted")
        << QByteArray() << QByteArray("") << true << QByteArray("deletions");
}

// The cause the command writes for the window that started it follows the failure's kind,
// whatever words its message holds: here the name of a person sent, which French failures
// quote, is made of the words of other causes.
void TestSyncRobust::failureCauseIsTheKindNotTheWords()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(bool, deleteAll);
    QFETCH(QByteArray, cause);
    std::atomic<bool> armed{false};
    morvane::test::RelayProxy proxy(QUrl(m_server->url()).port(),
                                    [&](const QByteArray &head, QByteArray *answer) {
                                        if (armed.load() && !status.isEmpty()
                                            && head.startsWith(request))
                                            *answer = "HTTP/1.1 " + status
                                                      + answer->mid(answer->indexOf("\r\n"));
                                        return true;
                                    });
    const QStringList through = accountOnPort(status.isNull() ? 1 : QUrl(proxy.url()).port());
    if (deleteAll) {
        addPersons(12);
        QCOMPARE(sync(through), 0);
        m_db->exec(QStringLiteral("DELETE FROM personne"));
    }
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES "
                              "('Certificat injoignable, trousseau : supprimerait')"));
    int pipe[2];
    QCOMPARE(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const auto closePipe = qScopeGuard([&] {
        ::close(pipe[0]);
        ::close(pipe[1]);
        qunsetenv("MORVANE_FAILURE_FD");
    });
    qputenv("MORVANE_FAILURE_FD", QByteArray::number(pipe[1]));
    armed.store(true);
    QCOMPARE(sync(through), 1);
    char written[64] = {};
    const ssize_t size = ::read(pipe[0], written, sizeof(written));
    QVERIFY2(size > 0, qPrintable(m_err));
    QCOMPARE(QByteArray(written, int(size)), cause + '\n');
    if (cause == "other")
        QVERIFY2(m_err.contains(QLatin1String("Certificat injoignable")), qPrintable(m_err));
}

namespace {

// A commit of this process's SQLite refused once a trigger of the test asked for it, by
// calling refuse_next_commit(): every connection opened while the guard lives has the
// function and the hook.
bool commitRefusalArmed = false;

void armCommitRefusal(sqlite3_context *context, int, sqlite3_value **)
{
    commitRefusalArmed = true;
    sqlite3_result_null(context);
}

int refuseArmedCommit(void *)
{
    return std::exchange(commitRefusalArmed, false) ? 1 : 0;
}

int installCommitRefusal(sqlite3 *db, char **, const sqlite3_api_routines *)
{
    sqlite3_commit_hook(db, refuseArmedCommit, nullptr);
    return sqlite3_create_function(db,
                                   "refuse_next_commit",
                                   0,
                                   SQLITE_UTF8,
                                   nullptr,
                                   armCommitRefusal,
                                   nullptr,
                                   nullptr);
}

// The entry point as sqlite3_auto_extension takes it.
void (*const commitRefusalEntry)() = reinterpret_cast<void (*)()>(installCommitRefusal);

// The name of each person of the server's address book, sorted.
QStringList namesOf(const QMap<QString, QByteArray> &items)
{
    QStringList names;
    for (const QByteArray &item : items)
        names << value(item, QStringLiteral("FN"));
    names.sort();
    return names;
}

} // namespace

void TestSyncRobust::oneStateWriteRefusedLosesNothing_data()
{
    QTest::addColumn<QString>("trigger"); // laid on the state's items before the pass
    const QString refuse = QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refusé par le test'); END");
    QTest::newRow("a put kept with the file's write")
        << QStringLiteral("BEFORE INSERT ON item WHEN NEW.fields LIKE '%Fanny%'") + refuse;
    QTest::newRow("a put beside a PUT sent")
        << QStringLiteral("BEFORE INSERT ON item WHEN NEW.fields LIKE '%09 87%'") + refuse;
    QTest::newRow("a remove after a DELETE")
        << QStringLiteral("BEFORE DELETE ON item WHEN OLD.fields LIKE '%Bruno%'") + refuse;
    QTest::newRow("the commit of what the sends brought")
        << QStringLiteral("AFTER INSERT ON item WHEN NEW.fields LIKE '%09 87%' "
                          "BEGIN SELECT refuse_next_commit(); END");
}

// One write of the state refused in the middle of a pass: the pass stops and says the state
// was not kept; the next pass then sends and fetches each change once, and the deletions made
// on either side before the refused pass stay made.
void TestSyncRobust::oneStateWriteRefusedLosesNothing()
{
    QFETCH(QString, trigger);
    QCOMPARE(sqlite3_auto_extension(commitRefusalEntry), SQLITE_OK);
    const auto cancel = qScopeGuard([] {
        sqlite3_cancel_auto_extension(commitRefusalEntry);
        commitRefusalArmed = false;
    });
    for (const char *name : {"Ana", "Bruno", "Chloé", "Denis"})
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES (?, '01')"),
                   {QString::fromUtf8(name)});
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (5, 'cinq')"));
    QCOMPARE(sync(), 0);
    const int memosOnServer = m_server->itemCount(memos);

    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '09 87' WHERE Nom_pers = 'Ana'"));
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Bruno'"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Élise')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (7, 'sept')"));
    QVERIFY(removeOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Chloé")));
    QVERIFY(addCardOnServer(QStringLiteral("fanny"), "FN:Fanny\r\nN:;Fanny;;;\r\n"));
    stateExec(QStringLiteral("CREATE TRIGGER refused ") + trigger);

    morvane::sync::SyncSummary summary;
    QCOMPARE(synchronizeHere(&summary), 1);
    QCOMPARE(summary.failure.kind, morvane::sync::SyncFailure::Kind::StateNotKept);
    // The refusal told is the one the trigger made, not a later write's that met the batch
    // it left open.
    const QString told = QStringLiteral(
        "non enregistré : une règle du fichier (une contrainte) refuse la modification.");
    QVERIFY2(summary.failure.message.contains(told), qPrintable(summary.failure.message));
    QVERIFY2(m_err.contains(told), qPrintable(m_err));

    stateExec(QStringLiteral("DROP TRIGGER refused"));
    QCOMPARE(sync(), 0);
    const QStringList persons{"Ana|09 87|∅|∅|∅", "Denis|01|∅|∅|∅", "Fanny|∅|∅|∅|∅", "Élise|∅|∅|∅|∅"};
    QCOMPARE(personRows(), persons);
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(namesOf(cards), QStringList({"Ana", "Denis", "Fanny", "Élise"}));
    QCOMPARE(value(findItem(cards, QStringLiteral("FN"), QStringLiteral("Ana")),
                   QStringLiteral("TEL")),
             QStringLiteral("09 87"));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT count(*) FROM mémo")).toInt(), 2);
    QCOMPARE(m_server->itemCount(memos), memosOnServer + 1);

    const QMap<QString, QByteArray> memoItems = m_server->items(memos);
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), persons);
    QCOMPARE(m_server->items(contacts), cards);
    QCOMPARE(m_server->items(memos), memoItems);
}

// No display is needed, only the core event loop, which lets the timed checks above keep polling
// while a sync process runs.
QTEST_GUILESS_MAIN(TestSyncRobust)
#include "tst_syncrobust.moc"
