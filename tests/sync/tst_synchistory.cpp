// The history beside a sync against a real server: what a pass replaces is kept, a history
// that cannot be written costs the pass nothing, and a person brought back goes up as a new
// card of its own, never as the one deleted.

#include "syncserver.h"

#include "data/datasource.h"
#include "history/history.h"
#include "history/recorder.h"
#include "tests/support/fakecontrol.h"

#include <QDateTime>

using morvane::history::History;
using morvane::history::Kind;

// The database, the server and the captured output come from the base class. Each test changes the
// file or the server, runs sync() to carry the change over, and then reads the history or the rows
// it left behind.
class TestSyncHistory : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void passKeepsWhatItReplaces();
    void unwritableHistoryCostsThePassNothing();
    void personBroughtBackIsANewCard_data();
    void personBroughtBackIsANewCard();

private:
    History openHistory() const;
};

void TestSyncHistory::passKeepsWhatItReplaces()
{
    // The pad is written in the file and sent first: the edit on the server looks for
    // "DESCRIPTION:écrit ici", which is there only once this pass has put it there.
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'écrit ici'"));
    QCOMPARE(sync(), 0);
    QVERIFY(editOnServer(memos,
                         QStringLiteral("SUMMARY"),
                         QStringLiteral("Mémo 1"),
                         "DESCRIPTION:écrit ici",
                         "DESCRIPTION:écrit ailleurs"));
    QCOMPARE(sync(), 0);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT mémo1 FROM Tableau_Mémo")).toString(),
             QStringLiteral("écrit ailleurs"));
    History history;
    QVERIFY(history.open(m_db->path(), QDateTime::currentMSecsSinceEpoch()));
    QStringList kept;
    // Prepending turns the order of versions() around, so that the text replaced comes before the
    // one the server brought.
    for (const morvane::history::Version &version :
         history.versions(Kind::Pad, 1, QStringLiteral("mémo1")))
        kept.prepend(morvane::history::originText(version.origin) + u':' + version.text);
    QCOMPARE(kept.join(u'|'),
             QStringList({"avant une modification:écrit ici", "du serveur:écrit ailleurs"})
                 .join(u'|'));
}

void TestSyncHistory::unwritableHistoryCostsThePassNothing()
{
    // A plain file where the history's folder should be, as a read-only or full disk would.
    QFile blocker(m_home->filePath(QStringLiteral("data")));
    // Opening for writing is what creates the file. It has to be there before the first pass,
    // while the name is still free.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    QCOMPARE(sync(), 0);
    QVERIFY(
        editOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Ana"), "FN:Ana", "FN:Anaïs"));
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList{"Anaïs|∅|∅|∅|∅"});
    // Told once in the run, in French, with what it costs.
    QCOMPARE(m_err.count(QStringLiteral("historique")), 1);
    QVERIFY2(m_err.contains(QStringLiteral("sans leurs versions précédentes")), qPrintable(m_err));
}

void TestSyncHistory::personBroughtBackIsANewCard_data()
{
    // "window" deletes the row through a data source in this process, "device" removes the card on
    // the server. The second needs a pass between, since the file learns of that deletion only by
    // syncing.
    QTest::addColumn<QString>("deletedBy");
    QTest::addColumn<bool>("passBetween");
    QTest::newRow("the window, a pass between") << "window" << true;
    QTest::newRow("the window, no pass between") << "window" << false;
    QTest::newRow("another device") << "device" << true;
}

void TestSyncHistory::personBroughtBackIsANewCard()
{
    QFETCH(QString, deletedBy);
    QFETCH(bool, passBetween);
    // The last row of the table: SQLite would give its key to the next person added.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    // Ana takes key 1 and Jeanne key 2. Once Jeanne is deleted the highest key is 1 again, so the
    // row that brings her back can get key 2, the one her old card went with.
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES ('Dupont Jeanne', '01 40', "
                              "'jeanne@example.org', '01 41', '06 42')"));
    QCOMPARE(sync(), 0);
    QString deletedFile;
    // The card and its file name are taken while it still exists, to be compared at the end with
    // those of the card that replaces it.
    const QByteArray deleted = findItem(m_server->items(contacts),
                                        QStringLiteral("FN"),
                                        QStringLiteral("Dupont Jeanne"),
                                        &deletedFile);
    QVERIFY(!deleted.isEmpty());

    if (deletedBy == QLatin1String("window")) {
        // As the window deletes: its data source tells the history first.
        morvane::history::Recorder recorder(m_db->path());
        morvane::data::DataSource source({QStringLiteral("Data3"),
                                          QStringLiteral("Morvane.mdb"),
                                          QStringLiteral("select * from personne order by "
                                                         "nom_pers")});
        std::vector<std::unique_ptr<morvane::test::FakeControl>> boxes;
        for (const char *field : morvane::data::schema::personFields) {
            // The source gets raw pointers to the controls; the vector owns them and keeps them
            // alive past close().
            boxes.push_back(std::make_unique<morvane::test::FakeControl>(&source));
            source.bind(boxes.back().get(), QString::fromUtf8(field));
        }
        source.setObserver(&recorder);
        QVERIFY(source.open(QDir(m_db->dir())).ok());
        source.findFirst(QStringLiteral("Nom_pers"), QStringLiteral("Dupont Jeanne"));
        source.deleteCurrent();
        source.close();
        recorder.flush();
    } else {
        QVERIFY(removeOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Dupont Jeanne")));
    }
    // With a pass between, the deletion has reached both sides before the person returns. Without
    // one the old card is still on the server, and the last pass has to remove it and send the new
    // one together.
    if (passBetween)
        QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList{"Ana|∅|∅|∅|∅"});

    QCOMPARE(run({QStringLiteral("history"), QStringLiteral("--deleted"), m_db->dir()}), 0);
    // The text before the first tab of the listing is the number that restore takes.
    const QString number = m_out.section(u'\t', 0, 0);
    QVERIFY2(m_out.contains(QStringLiteral("Dupont Jeanne")), qPrintable(m_out));
    QCOMPARE(run({QStringLiteral("restore"), number, m_db->dir()}), 0);
    QCOMPARE(personRows(),
             QStringList({"Ana|∅|∅|∅|∅", "Dupont Jeanne|01 40|jeanne@example.org|01 41|06 42"}));
    QCOMPARE(sync(), 0);

    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    // Ana's card and the new one. A third would be the deleted card left behind.
    QCOMPARE(cards.size(), 2);
    QVERIFY2(!cards.contains(deletedFile), qPrintable(deletedFile));
    QString backFile;
    const QByteArray back
        = findItem(cards, QStringLiteral("FN"), QStringLiteral("Dupont Jeanne"), &backFile);
    QVERIFY(value(back, QStringLiteral("UID")) != value(deleted, QStringLiteral("UID")));
    // Sorted, because the order of the TEL lines in the card is not what is checked: the three
    // numbers of the row must all be there.
    QStringList numbers = values(back, QStringLiteral("TEL"));
    numbers.sort();
    QCOMPARE(numbers, QStringList({"01 40", "01 41", "06 42"}));
    QCOMPARE(value(back, QStringLiteral("EMAIL")), QStringLiteral("jeanne@example.org"));
    // And the next pass finds nothing more to do.
    QCOMPARE(sync(), 0);
    QCOMPARE(m_server->items(contacts).size(), 2);
}

QTEST_GUILESS_MAIN(TestSyncHistory)
#include "tst_synchistory.moc"
