#include "tests/sync/syncserver.h"

using morvane::test::SabreDav;

// What servers configured otherwise than the user's own Radicale do to a pass, on SabreDAV set
// up as such servers are: cards without ETags (a backend that does not keep them byte for
// byte), an address book or a calendar the account may only read (shared or delegated).
class TestSyncSharing : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void serverWithoutEtags_data();
    void serverWithoutEtags();
    void readOnlyAddressBook();
    void readOnlyCalendar();

private:
    SabreDav &sabre()
    {
        Q_ASSERT(on(morvane::test::RealServer::SabreDav));
        return static_cast<SabreDav &>(*m_server);
    }
    // The cards on the server as "name|telephone", sorted.
    QStringList serverPersons()
    {
        QStringList found;
        for (const QByteArray &card : m_server->items(contacts))
            found << value(card, QStringLiteral("FN")) + u'|' + value(card, QStringLiteral("TEL"));
        found.sort();
        return found;
    }
    // The memos on the server as "summary=description", sorted.
    QStringList serverMemos()
    {
        QStringList found;
        for (const QByteArray &entry : m_server->items(memos))
            found << value(entry, QStringLiteral("SUMMARY")) + u'='
                         + value(entry, QStringLiteral("DESCRIPTION"));
        found.sort();
        return found;
    }
    QString cardFile(const QString &name)
    {
        QString file;
        findItem(m_server->items(contacts), QStringLiteral("FN"), name, &file);
        return file;
    }
    int told(const QString &text) const { return int(m_err.count(text)); }
};

void TestSyncSharing::serverWithoutEtags_data()
{
    QTest::addColumn<bool>("fromTheStart");
    QTest::newRow("no ETag ever") << true;
    QTest::newRow("ETags gone after the first pass") << false;
}

// A card the pass knows is written over without a precondition that cannot hold (never
// If-None-Match: *, never an ETag the server no longer gives), both ways, and settles.
void TestSyncSharing::serverWithoutEtags()
{
    QFETCH(bool, fromTheStart);
    if (fromTheStart)
        sabre().setEtags(false);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    QCOMPARE(sync(), 0);
    sabre().setEtags(false);
    const QString book = m_server->collectionPath(contacts);
    const DavServer::Answer ana = m_server->request("GET", book + cardFile(QStringLiteral("Ana")));
    QCOMPARE(ana.status, 200);
    QCOMPARE(ana.etag, QByteArray()); // the server is what the case is about

    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 fichier' WHERE Nom_pers = 'Ana'"));
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Bruno'"));
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Chloé"),
                         "TEL;TYPE=voice:03",
                         "TEL;TYPE=voice:03 serveur"));

    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());
    QCOMPARE(personRows(), QStringList({"Ana|01 fichier|∅|∅|∅", "Chloé|03 serveur|∅|∅|∅"}));
    QCOMPARE(serverPersons(), QStringList({"Ana|01 fichier", "Chloé|03 serveur"}));

    const QByteArray before = fileHash(m_db->path());
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts), cards);
}

// An address book the account may only read: the server's changes still come down, the
// calendar still syncs, each refused change is named once with what it was; the file keeps
// an edit and an addition, to be tried again, and gets back what it deleted; once the address
// book may be written again, what the file kept goes up.
void TestSyncSharing::readOnlyAddressBook()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);
    // The owner's other device adds Dora before the book is shared to read only.
    const QString book = m_server->collectionPath(contacts);
    QVERIFY(
        addCardOnServer(QStringLiteral("dora"), "FN:Dora\r\nN:;Dora;;;\r\nTEL;TYPE=VOICE:04\r\n"));
    sabre().setReadOnly(book);
    QVERIFY(!m_server->remove(book + "dora.vcf"));

    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 fichier' WHERE Nom_pers = 'Ana'"));
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Bruno'"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'neuf fichier'"));

    QCOMPARE(sync(), 1);
    QCOMPARE(told(QStringLiteral("la modification de « Ana »")), 1);
    QCOMPARE(told(QStringLiteral("la suppression de « Bruno »")), 1);
    QCOMPARE(told(QStringLiteral("l'ajout de « Chloé »")), 1);
    QCOMPARE(told(QStringLiteral("morvane-db sync : ")), 3);
    QVERIFY2(!m_err.contains(QLatin1String("l'envoi")), qPrintable(m_err));
    QCOMPARE(personRows(),
             QStringList(
                 {"Ana|01 fichier|∅|∅|∅", "Bruno|02|∅|∅|∅", "Chloé|03|∅|∅|∅", "Dora|04|∅|∅|∅"}));
    QCOMPARE(serverPersons(), QStringList({"Ana|01", "Bruno|02", "Dora|04"}));
    QCOMPARE(serverMemos(), QStringList{"Semaine 9=neuf fichier"});

    // The next pass tries the edit and the addition again, and says so again.
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 1);
    QCOMPARE(told(QStringLiteral("la modification de « Ana »")), 1);
    QCOMPARE(told(QStringLiteral("l'ajout de « Chloé »")), 1);
    QCOMPARE(told(QStringLiteral("morvane-db sync : ")), 2);
    QCOMPARE(fileHash(m_db->path()), before);

    sabre().setReadOnly(book, false);
    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());
    QCOMPARE(serverPersons(), QStringList({"Ana|01 fichier", "Bruno|02", "Chloé|03", "Dora|04"}));
    QCOMPARE(personRows().size(), 4);
}

// The same of a calendar, with a memo changed on both sides: both texts stay in the file, and
// the server's change is not taken again for a new one at the next pass.
void TestSyncSharing::readOnlyCalendar()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (10, 'dix')"));
    QCOMPARE(sync(), 0);
    const QString calendar = m_server->collectionPath(memos);
    QVERIFY(editOnServer(memos,
                         QStringLiteral("SUMMARY"),
                         QStringLiteral("Semaine 10"),
                         "DESCRIPTION:dix",
                         "DESCRIPTION:dix serveur"));
    sabre().setReadOnly(calendar);

    m_db->exec(QStringLiteral("DELETE FROM mémo WHERE Semaine = 9"));
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'dix fichier' WHERE Semaine = 10"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo1 = 'un'"));
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 fichier'"));

    QCOMPARE(sync(), 1);
    QCOMPARE(told(QStringLiteral("la suppression de « Semaine 9 »")), 1);
    QCOMPARE(told(QStringLiteral("la modification de « Semaine 10 »")), 1);
    QCOMPARE(told(QStringLiteral("l'ajout de « Mémo 1 »")), 1);
    QCOMPARE(told(QStringLiteral("morvane-db sync : ")), 3);
    const QString merged = QStringLiteral("dix fichier\n—— version du serveur ——\ndix serveur");
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             QList<QVariantList>({{9, "neuf"}, {10, merged}}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo1 FROM Tableau_Mémo")), QVariant("un"));
    QCOMPARE(serverMemos(), QStringList({"Semaine 10=dix serveur", "Semaine 9=neuf"}));
    QCOMPARE(serverPersons(), QStringList{"Ana|01 fichier"});

    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 1);
    QCOMPARE(told(QStringLiteral("la modification de « Semaine 10 »")), 1);
    QCOMPARE(told(QStringLiteral("l'ajout de « Mémo 1 »")), 1);
    QCOMPARE(told(QStringLiteral("morvane-db sync : ")), 2);
    QCOMPARE(fileHash(m_db->path()), before);

    sabre().setReadOnly(calendar, false);
    QCOMPARE(sync(), 0);
    QCOMPARE(serverMemos(),
             QStringList({"Mémo 1=un",
                          "Semaine 10=dix fichier\\n—— version du serveur ——\\ndix serveur",
                          "Semaine 9=neuf"}));
}

QTEST_GUILESS_MAIN(TestSyncSharing)
#include "tst_syncsharing.moc"
