/*
 * Runs whole syncs between a database file and a live CardDAV and CalDAV server, then compares the
 * rows of the file with the items the server holds. The usual path is to fill m_db by SQL, call
 * sync() once to give both sides a common base, change one side or both, sync again and check the
 * two. Many tests end with one more sync that must change nothing, which proves that the result
 * has settled. The database, the server, the captured output and the day taken as today are shared
 * through members of the base class. Tests about how changes are listed put a ListingRelay between
 * the sync and the server and read the recorded requests back.
 */
#include "tests/sync/relayproxy.h"
#include "tests/sync/syncserver.h"

#include <QMutex>

// What passes from one side to the other: the file's and the server's changes, both sides
// changed, what neither side can read, and the dry run.
class TestSyncContent : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void firstSyncSendsEverythingThenNothing();
    void serverChangesReachTheFile();
    void fileChangesReachTheServerKeepingForeignProperties();
    // Qt Test runs the slot ending in _data first to fill a table, then the slot of the same name
    // without the ending once per row. The pair is matched by name alone, so both must be renamed
    // together.
    void bothSidesChanged_data();
    void bothSidesChanged();
    void itemChangedBetweenListingAndPut_data();
    void itemChangedBetweenListingAndPut();
    void listingWithoutToken_data();
    void listingWithoutToken();
    void wholeListingEveryFewDays_data();
    void wholeListingEveryFewDays();
    void malformedServerItemIsSkippedAndNamed();
    void dryRunChangesNothing();
    void fileMetAgainPairsWithTheServer_data();
    void fileMetAgainPairsWithTheServer();
    void freedRowNumberIsAnotherPerson();
    void differentFieldsOnTwoDevicesMerge();
    void threeDevicesOneConflictCopy();
};

// Covers how each column is written to the server, then that a second pass is idle. The values
// compared are the raw text of the items, so backslash escapes show up in the expected strings.
void TestSyncContent::firstSyncSendsEverythingThenNothing()
{
    // The values follow the order of the columns: name, telephone, e-mail, fax, mobile. The
    // semicolon in the name is deliberate input, since it separates the parts of N in a vCard and
    // has to be escaped.
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES (?, ?, ?, ?, ?)"),
               {"Dupont; Jean",
                "01 40 00 00 01",
                "jean@example.org",
                "01 40 00 00 02",
                "06 00 00 00 03"});
    // A name alone, with letters outside ASCII: its card must exist and hold no TEL line at all,
    // rather than an empty one.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Çağla Öz')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (44, ?)"),
               {"ligne 1\nligne 2, avec virgule"});
    // An empty text in a week's row is still a memo and gets an entry, found below as "Semaine 2",
    // while the NULL of the next row gets none.
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (2, '')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (3, NULL)"));
    // An UPDATE changes nothing in an empty table, so this relies on the test database already
    // holding a row of Tableau_Mémo. Two areas get text; the others stay without an entry.
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'bloc un', Mémo4 = 'quatre'"));

    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());

    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(cards.size(), 2);
    const QByteArray jean = findItem(cards, QStringLiteral("FN"), QStringLiteral("Dupont\\; Jean"));
    QVERIFY(!jean.isEmpty());
    QCOMPARE(value(jean, QStringLiteral("VERSION")), m_server->cardVersion());
    // The whole name goes into the first of N's five parts and the other four stay empty. It is
    // not split into family and given name, so a row's name is not altered by a guess.
    QCOMPARE(value(jean, QStringLiteral("N")), QStringLiteral("Dupont\\; Jean;;;;"));
    // With the last argument true, the helper returns the full line with its parameters, so that
    // the type of each number is checked too. Sorting makes the check independent of the order of
    // the lines in the card.
    QStringList tels = values(jean, QStringLiteral("TEL"), true);
    tels.sort();
    QCOMPARE(tels,
             QStringList({"TEL;TYPE=cell:06 00 00 00 03",
                          "TEL;TYPE=fax:01 40 00 00 02",
                          "TEL;TYPE=voice:01 40 00 00 01"}));
    QCOMPARE(value(jean, QStringLiteral("EMAIL")), QStringLiteral("jean@example.org"));
    QVERIFY(!value(jean, QStringLiteral("UID")).isEmpty());
    const QByteArray cagla = findItem(cards, QStringLiteral("FN"), QStringLiteral("Çağla Öz"));
    QVERIFY(values(cagla, QStringLiteral("TEL")).isEmpty());

    const QMap<QString, QByteArray> journals = m_server->items(memos);
    // Two memos (the Null one is no memo) and two memo pad areas (the empty ones are none).
    QCOMPARE(journals.size(), 4);
    const QByteArray week44 = findItem(journals,
                                       QStringLiteral("SUMMARY"),
                                       QStringLiteral("Semaine 44"));
    // The week is kept in a property of its own, beside the summary and the date. For the date
    // checked next, 43 weeks are 301 days, which lead to 28 October in the leap year 2024, and two
    // days back give 26 October.
    QCOMPARE(value(week44, QStringLiteral("X-MORVANE-WEEK")), QStringLiteral("44"));
    // 1 January 2024 + 7 * 43 days - 2 days.
    QCOMPARE(values(week44, QStringLiteral("DTSTART"), true),
             QStringList{"DTSTART;VALUE=DATE:20241026"});
    QCOMPARE(value(week44, QStringLiteral("DESCRIPTION")),
             QStringLiteral("ligne 1\\nligne 2\\, avec virgule"));
    QVERIFY(!findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Semaine 2")).isEmpty());
    QCOMPARE(value(findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Mémo 4")),
                   QStringLiteral("DESCRIPTION")),
             QStringLiteral("quatre"));
    QVERIFY(!findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Mémo 1")).isEmpty());
    QVERIFY(findItem(journals, QStringLiteral("SUMMARY"), QStringLiteral("Mémo 2")).isEmpty());

    // Nothing new: nothing written on either side.
    const QString contactsToken = m_server->syncToken(contacts);
    const QString memosToken = m_server->syncToken(memos);
    // The token must be empty exactly when the server gives no tokens, so the comparison fails in
    // both directions: a token missing where one is due, or present where none is expected.
    QCOMPARE(contactsToken.isEmpty(), !m_server->syncTokens());
    // The hash covers the bytes of the file, so it also catches a pass that rewrites the file
    // while leaving the rows alike.
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts), cards);
    QCOMPARE(m_server->items(memos), journals);
    // Equal items do not prove that nothing was sent, as a PUT of the same content would leave
    // them equal. Asking the server for the changes since the earlier token can show such a write.
    if (m_server->syncTokens()) {
        QCOMPARE(m_server->changesSince(contacts, contactsToken), 0);
        QCOMPARE(m_server->changesSince(memos, memosToken), 0);
    }
}

// After a common base, the server gets one change, one deletion and one new item in each
// collection, and a change to a memo pad area. One pass must bring them all into the file and send
// none of them back.
void TestSyncContent::serverChangesReachTheFile()
{
    // The added column stands for data the sync knows nothing about. Its text must survive the
    // change to Ana's row, which would fail if the row were deleted and inserted anew from the
    // card.
    m_db->exec(QStringLiteral("ALTER TABLE personne ADD COLUMN Remarque TEXT"));
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES ('Ana', '01', NULL, NULL, NULL, "
                              "'remarque gardée')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Bruno')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (5, 'cinq')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (6, 'six')"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = 'deux'"));
    QCOMPARE(sync(), 0);

    // Another device: Ana's numbers change, Bruno goes, Chloé comes (as phones write her), week
    // 5 changes, week 6 goes, week 12 comes, the memo pad's area 2 changes.
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Ana"),
                         "TEL;TYPE=voice:01",
                         "TEL;TYPE=voice:01 99\r\nTEL;TYPE=CELL:06 77"));
    QVERIFY(removeOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Bruno")));
    // The types are written in upper case, and there is a work number but no voice number. The
    // work number is expected in the telephone column, the CELL number in the mobile column, and
    // the given name alone must serve as the name.
    QVERIFY(addCardOnServer(QStringLiteral("chloe"),
                            "FN:Chloé\r\nN:;Chloé;;;\r\nTEL;TYPE=CELL:06 12\r\n"
                            "TEL;TYPE=WORK:01 45\r\nEMAIL;TYPE=INTERNET:c@example.org\r\n"));
    QVERIFY(editOnServer(memos,
                         QStringLiteral("SUMMARY"),
                         QStringLiteral("Semaine 5"),
                         "DESCRIPTION:cinq",
                         "DESCRIPTION:cinq\\, corrigé\\nsur le téléphone"));
    QVERIFY(removeOnServer(memos, QStringLiteral("SUMMARY"), QStringLiteral("Semaine 6")));
    QVERIFY(m_server->put(m_server->collectionPath(memos) + "phone-12.ics",
                          journalEntry("phone-12",
                                       "SUMMARY:Semaine 12\r\nX-MORVANE-WEEK:12\r\n"
                                       "DESCRIPTION:douze\r\n")));
    QVERIFY(editOnServer(memos,
                         QStringLiteral("SUMMARY"),
                         QStringLiteral("Mémo 2"),
                         "DESCRIPTION:deux",
                         "DESCRIPTION:deux bis"));

    QCOMPARE(sync(), 0);
    // Each row reads name, telephone, e-mail, fax, mobile, with ∅ for NULL. Ana's second number,
    // of type CELL, fills her mobile column, which was NULL before.
    QCOMPARE(personRows(),
             QStringList({"Ana|01 99|∅|∅|06 77", "Chloé|01 45|c@example.org|∅|06 12"}));
    // The row was updated in place: the column that has no counterpart in the card still holds its
    // text.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Remarque FROM personne WHERE Nom_pers = 'Ana'")),
             QVariant(QStringLiteral("remarque gardée")));
    // The escaped comma and line break of the entry arrive as a plain comma and a real line break.
    // Week 6 is gone and week 12 has come.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             QList<QVariantList>({{5, "cinq, corrigé\nsur le téléphone"}, {12, "douze"}}));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo2 FROM Tableau_Mémo")),
             QVariant(QStringLiteral("deux bis")));
    // What came down does not go up again.
    QCOMPARE(m_server->items(contacts).size(), 2);
    // The three entries are weeks 5 and 12 and area 2 of the memo pad. A fourth would mean that an
    // item just received had been sent up again as new.
    QCOMPARE(m_server->items(memos).size(), 3);
    const QByteArray before = fileHash(m_db->path());
    const QMap<QString, QByteArray> cardsBefore = m_server->items(contacts);
    QCOMPARE(sync(), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->items(contacts), cardsBefore);
}

// A card can hold more than the file has columns for. The sync has to change just its own lines in
// the card the server holds; writing a fresh card from the row would lose the address, the photo
// and the home number.
void TestSyncContent::fileChangesReachTheServerKeepingForeignProperties()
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
    // Replacing END:VCARD by new lines followed by END:VCARD adds properties at the end of the
    // card. The item's name comes back in anaFile, which later finds the same card whatever its
    // content has become.
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Ana"),
                         "END:VCARD",
                         "ADR;TYPE=home:;;3 rue Haute;Lyon;;69001;France\r\n"
                         "TEL;TYPE=home:04 00\r\nPHOTO:data:image/png;base64,iVBORw0KGgo=\r\n"
                         "END:VCARD",
                         &anaFile));
    // UID, photo and address are noted as the server returns them, not as they were sent, so a
    // server that rewrites lines in its own form does not disturb the later comparison.
    const QString uid = value(m_server->items(contacts).value(anaFile), QStringLiteral("UID"));
    const QStringList photo = values(m_server->items(contacts).value(anaFile),
                                     QStringLiteral("PHOTO"));
    const QStringList address = values(m_server->items(contacts).value(anaFile),
                                       QStringLiteral("ADR"));
    QCOMPARE(photo.size(), 1);
    QCOMPARE(address.size(), 1);
    QCOMPARE(sync(), 0);
    // The home number has no column of its own and must not replace the voice number: Ana's
    // telephone is still 01, and nothing else in her row moves.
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
    // Emptying an area removes its entry from the server, and filling one creates an entry. Both
    // happen in a single row of the table, so each area has to be followed as an item of its own.
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo3 = '', mémo1 = 'un'"));
    QCOMPARE(sync(), 0);

    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(cards.size(), 2);
    // Found under the name noted before the change, which together with the UID shows that the
    // card was changed in place and not replaced by another.
    const QByteArray ana = cards.value(anaFile);
    QCOMPARE(value(ana, QStringLiteral("UID")), uid);
    QStringList tels = values(ana, QStringLiteral("TEL"), true);
    tels.sort();
    // The voice line took the new number, a fax line was added, and the home line that the file
    // cannot hold is still there.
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
    // Before this pass the entries were weeks 5 and 6 and area 3. Week 6 and area 3 are gone, area
    // 1 has come, and week 5 keeps its entry with the new text.
    QCOMPARE(summaries, QStringList({"Mémo 1=un", "Semaine 5=cinq modifié"}));
}

// Gives the rules for an item that changed on both sides: a change wins over a deletion whichever
// side deleted, two memo texts are joined, and two values of one field of a person end up in two
// persons.
void TestSyncContent::bothSidesChanged_data()
{
    QTest::addColumn<QString>("fileChange");
    QTest::addColumn<QString>("serverChange"); // a DESCRIPTION or TEL value, or "delete"
    QTest::addColumn<QString>("item");         // "memo" or "person"
    // The test sorts what it reads, so both lists of expected values must be given in sorted
    // order. "Ana (conflit)|…" comes before "Ana|…" because a space sorts before the bar.
    QTest::addColumn<QStringList>("fileAfter");
    QTest::addColumn<QStringList>("serverAfter");

    // The file holds real line breaks around the separator, while the expected server text has
    // them as a backslash and an n, the escaped form in the entry.
    const QString separator = QStringLiteral("\n—— version du serveur ——\n");
    QTest::newRow("memo changed on both sides: both texts, file's first")
        << "texte du fichier"
        << "texte du serveur"
        << "memo" << QStringList{"texte du fichier" + separator + "texte du serveur"}
        << QStringList{"texte du fichier\\n—— version du serveur ——\\ntexte du serveur"};
    // Equal texts are no conflict: the result is the one text, without the separator and without a
    // second copy.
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
    // A telephone number cannot be joined with another as two memo texts can. The file's value
    // stays under the person's own name, and the server's goes to a second person marked
    // "(conflit)", present on both sides.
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

// Both a person and a memo are created for every row of the table, but just the one named by item
// is changed. The first sync gives the common base without which a change could not be told from a
// difference.
void TestSyncContent::bothSidesChanged()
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
    const QString property = memo ? QStringLiteral("SUMMARY") : QStringLiteral("FN");
    const QString wanted = memo ? QStringLiteral("Semaine 9") : QStringLiteral("Ana");
    if (serverChange == QLatin1String("delete")) {
        QVERIFY(removeOnServer(collection, property, wanted));
    } else {
        // The edit replaces exact text, so it needs the line as the sync wrote it, such as
        // "TEL;TYPE=voice:01". QVERIFY stops the test if no such item could be edited, since the
        // sync would then face a change on one side alone.
        QVERIFY(editOnServer(collection,
                             property,
                             wanted,
                             memo ? "DESCRIPTION:neuf" : "TEL;TYPE=voice:01",
                             (memo ? "DESCRIPTION:" : "TEL;TYPE=voice:") + serverChange.toUtf8()));
    }
    // The statements have no WHERE clause, as each table holds a single row at this point.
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

void TestSyncContent::itemChangedBetweenListingAndPut_data()
{
    QTest::addColumn<bool>("memo");
    QTest::newRow("person") << false;
    QTest::newRow("memo") << true;
}

// A PUT meets 412 when another device changed the item after the sync listed the
// collection. The sync is made to list it after that change by giving it the server's newest
// sync token, so that its PUT carries the ETag it knew before.
void TestSyncContent::itemChangedBetweenListingAndPut()
{
    QFETCH(bool, memo);
    if (!m_server->syncTokens())
        QSKIP("this server lists every ETag at each pass: the listing sees the change");
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);

    const QString collection = memo ? memos : contacts;
    QString name;
    QVERIFY(editOnServer(collection,
                         memo ? QStringLiteral("SUMMARY") : QStringLiteral("FN"),
                         memo ? QStringLiteral("Semaine 9") : QStringLiteral("Ana"),
                         memo ? "DESCRIPTION:neuf" : "TEL;TYPE=voice:01",
                         memo ? "DESCRIPTION:du téléphone" : "TEL;TYPE=voice:01 téléphone",
                         &name));
    // The token is read after the edit, so the changes listed since it no longer include that
    // edit. Read before it, the listing would show the new ETag and the PUT would not be refused.
    const QString token = m_server->syncToken(collection);
    QVERIFY(!token.isEmpty());
    // Just the token is moved forward. The ETag recorded for the item is still the one from the
    // first sync, so the server sees a PUT based on an older version.
    stateExec(QStringLiteral("UPDATE meta SET value = ? WHERE key = ?"),
              {token, memo ? "memos.token" : "contacts.token"});

    m_db->exec(memo ? QStringLiteral("UPDATE mémo SET Commentaire = 'du fichier'")
                    : QStringLiteral("UPDATE personne SET Tph = '01 fichier'"));
    QCOMPARE(sync(), 0);
    // The refused PUT must end as if the listing had shown the change: the same joined text for a
    // memo, the same second person for a card, and an exit code of 0.
    if (memo) {
        const QString merged = QStringLiteral("du fichier\n—— version du serveur ——\n"
                                              "du téléphone");
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo")), QVariant(merged));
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

namespace {

// The passes' requests, kept whole by the tests' relay, and what they listed of the address
// book in the order sent ("token" for the changes since `kept`, "new token" since another,
// "whole"), and the cards they read.
class ListingRelay
{
public:
    // The callback given to the proxy stores each request under the lock. The methods that clear
    // or read the list take the same lock, so a request arriving meanwhile cannot change the list
    // under them.
    explicit ListingRelay(DavServer &server)
        : m_server(server)
        , m_proxy(QUrl(server.url()).port(), [this](const QByteArray &request, QByteArray *) {
            const QMutexLocker locked(&m_lock);
            m_requests << request;
            return true;
        })
    {}

    // The port of the relay, not of the server. A sync has to be pointed at this port for its
    // requests to be recorded.
    int port() const { return QUrl(m_proxy.url()).port(); }
    void clear()
    {
        const QMutexLocker locked(&m_lock);
        m_requests.clear();
    }
    QString sent()
    {
        const QMutexLocker locked(&m_lock);
        return QString::fromUtf8(m_requests.join("\n---\n"));
    }

    // Sorts the recorded requests for one collection into listings and cards read, adding to the
    // caller's lists. A GET or a multiget names cards; a sync-collection REPORT or a request with
    // "Depth: 1" is a listing. The header is compared in lower case, since header names may be
    // written in any case.
    void read(const QString &book, const QString &kept, QStringList *listings, QStringList *cards)
    {
        const QByteArray path = m_server.collectionPath(book).toUtf8();
        // Accepts any namespace prefix before href. A match ends with the "<" of the closing tag,
        // so the search goes on after it and the closing tag is not taken for another opening one.
        const QRegularExpression href(QStringLiteral("<[^>]*href>([^<]+)<"));
        const QMutexLocker locked(&m_lock);
        for (const QByteArray &request : std::as_const(m_requests)) {
            const QByteArray line = request.left(request.indexOf("\r\n"));
            const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
            // The path ends with a slash, so this matches items inside the collection. The last
            // part of the request's target is the name of the item: "GET /book/a.vcf HTTP/1.1"
            // gives "a.vcf".
            if (line.startsWith("GET " + path))
                *cards << QString::fromUtf8(line.split(' ').value(1)).section(u'/', -1);
            // The space after the path demands the collection itself as the target, which leaves
            // out requests for a single item below it and for other collections.
            if (!line.startsWith("REPORT " + path + ' ')
                && !line.startsWith("PROPFIND " + path + ' '))
                continue;
            // A multiget is also a REPORT on the collection, but it fetches cards that were
            // already listed. It is taken out first so that it does not count as a listing. Names
            // are percent-decoded to compare equal to those the server helper returns.
            if (body.contains("multiget")) {
                QRegularExpressionMatchIterator hrefs = href.globalMatch(QString::fromUtf8(body));
                while (hrefs.hasNext())
                    *cards << QUrl::fromPercentEncoding(
                        hrefs.next().captured(1).section(u'/', -1).toUtf8());
            } else if (body.contains("sync-collection")) {
                // An empty token element, or none, means that everything is asked for, hence
                // "whole". With "abc" as the kept token, a request carrying "abc" is "token" and
                // one carrying "abd" is "new token".
                const QString token = QRegularExpression(
                                          QStringLiteral("<[^>]*sync-token>([^<]*)<"))
                                          .match(QString::fromUtf8(body))
                                          .captured(1);
                *listings << (token.isEmpty()                    ? QStringLiteral("whole")
                              : token == kept && !kept.isEmpty() ? QStringLiteral("token")
                                                                 : QStringLiteral("new token"));
            } else if (request.toLower().contains("\r\ndepth: 1")) {
                *listings << QStringLiteral("whole");
            }
        }
        // Cards may be fetched in any order, so they are sorted for comparison. The listings keep
        // the order in which they were sent, because the tests check which came first.
        cards->sort();
    }

private:
    // Held by reference: the server must outlive the relay.
    DavServer &m_server;
    QMutex m_lock;
    QList<QByteArray> m_requests;
    // Declared last on purpose. Members are built in order of declaration and destroyed in
    // reverse, so the lock and the list that the callback uses exist before the proxy starts and
    // until it is gone.
    morvane::test::RelayProxy m_proxy;
};

} // namespace

void TestSyncContent::listingWithoutToken_data()
{
    QTest::addColumn<QString>("stateEdit");
    QTest::addColumn<bool>("forget");  // the server forgets the changes it kept
    QTest::addColumn<bool>("byToken"); // the pass asks for the changes since the kept token
    QTest::addColumn<bool>("whole");   // then lists the collection whole, without a token
    QTest::newRow("sync token") << QString() << false << true << false;
    // Both flags are true: the pass first asks with the token it kept, and when that fails it
    // lists the whole collection. The LIKE pattern changes the tokens of both collections.
    QTest::newRow("token the server no longer knows")
        << "UPDATE meta SET value = 'http://radicale.org/ns/sync/0000' WHERE key LIKE '%.token'"
        << false << true << true;
    QTest::newRow("changes the server no longer keeps") << QString() << true << true << true;
    // With the ".sync" values set to 0, the pass must not try a token at all and goes straight to
    // the whole listing.
    QTest::newRow("ETags only") << "UPDATE meta SET value = '0' WHERE key LIKE '%.sync'" << false
                                << false << true;
}

// Whichever way the server's changes are listed, changes and deletions on the server are seen,
// and what did not change is not fetched. A server that gives tokens is asked for the changes
// since the one kept; one that no longer knows it (refused with 403 and DAV:valid-sync-token
// by Radicale and SabreDAV, with a 500 by Xandikos, answered with all it holds by DAViCal) is
// listed whole once more. Every pass goes through a relay that keeps the requests.
void TestSyncContent::listingWithoutToken()
{
    QFETCH(QString, stateEdit);
    QFETCH(bool, forget);
    QFETCH(bool, byToken);
    QFETCH(bool, whole);
    if (!m_server->syncTokens()) {
        // Listed whole at every pass.
        byToken = false;
        whole = true;
    }
    if (forget && !m_server->forgottenChangesShown())
        QSKIP("this server answers a token whose changes it dropped as though nothing had "
              "changed, which no client can tell (SabreDAV): see wholeListingEveryFewDays");
    // Made after the last skip that needs no sync, and used by both passes. The edits standing for
    // other devices are made through the helpers, apart from the passes under test.
    ListingRelay relay(*m_server);

    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    QCOMPARE(sync(accountOnPort(relay.port())), 0);
    // The state can be edited only once the first pass has written it, since an UPDATE finds no
    // rows before that.
    if (!stateEdit.isEmpty())
        stateExec(stateEdit);

    QString anaFile;
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Ana"),
                         "TEL;TYPE=voice:01",
                         "TEL;TYPE=voice:01 bis",
                         &anaFile));
    QVERIFY(removeOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Bruno")));
    // Forgetting comes after the edit and the deletion, so that those very changes are the ones
    // the server can no longer list.
    if (forget && !m_server->forgetChanges(contacts))
        QSKIP("this server keeps every change (Xandikos, in its git history)");
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '03 bis' WHERE Nom_pers = 'Chloé'"));
    // Read after any edit of the state, so it is the token the next pass will start from, even
    // where the test put in one the server does not know. The check on its presence applies just
    // where the state was left alone.
    const QString kept = stateMeta(QStringLiteral("contacts.token"));
    if (stateEdit.isEmpty())
        QCOMPARE(kept.isEmpty(), !m_server->syncTokens());
    // Drops the requests of the first pass, which lists everything and would hide what the second
    // one does.
    relay.clear();

    QCOMPARE(sync(accountOnPort(relay.port())), 0);
    QCOMPARE(personRows(), QStringList({"Ana|01 bis|∅|∅|∅", "Chloé|03 bis|∅|∅|∅"}));
    QStringList server;
    for (const QByteArray &entry : m_server->items(contacts))
        server << value(entry, QStringLiteral("FN")) + u'|' + value(entry, QStringLiteral("TEL"));
    server.sort();
    QCOMPARE(server, QStringList({"Ana|01 bis", "Chloé|03 bis"}));

    QStringList listings, read;
    relay.read(contacts, kept, &listings, &read);
    QVERIFY2(!listings.isEmpty(), qPrintable(relay.sent()));
    // The first listing shows how the pass began, and the search for "whole" shows whether it had
    // to fall back. For the unknown token, "token" comes first and "whole" must appear after it.
    QCOMPARE(listings.first(), byToken ? QStringLiteral("token") : QStringLiteral("whole"));
    QCOMPARE(listings.contains(QStringLiteral("whole")), whole);
    // Of the three cards, Bruno's was deleted and Chloé's changed in the file alone, so Ana's is
    // the one card worth fetching, even when the whole collection was listed.
    QCOMPARE(read, QStringList{anaFile});
}

void TestSyncContent::wholeListingEveryFewDays_data()
{
    QTest::addColumn<QString>("stateEdit");
    QTest::addColumn<bool>("forget"); // the server forgets the changes it kept
    QTest::addColumn<int>("days");    // from the last pass to this one
    QTest::addColumn<bool>("whole");  // the pass lists the address book whole
    // The two rows mark the bound from both sides: five days after the last whole listing the
    // token is still enough, and on the sixth day the address book is listed whole.
    QTest::newRow("within the bound: the token alone") << QString() << false << 5 << false;
    QTest::newRow("past the bound: listed whole") << QString() << false << 6 << true;
    // No days pass in this row or the next, so what forces the whole listing is the date itself,
    // missing here and in the future there. A future date taken at face value would put off the
    // next whole listing for years.
    QTest::newRow("a state that names no whole listing")
        << "DELETE FROM meta WHERE key LIKE '%.listed'" << false << 0 << true;
    QTest::newRow("a day to come: the clock set back")
        << "UPDATE meta SET value = '2099-01-01' WHERE key LIKE '%.listed'" << false << 0 << true;
    // Every card left changed, so that nothing is listed as the last pass saw it: DAViCal's
    // answer of all it holds to a pruned token, and SabreDAV's of nothing to a token whose
    // changes it dropped, name no deletion.
    QTest::newRow("changes the server dropped, a week later") << QString() << true << 7 << true;
}

// However the server forgets its changes, a card deleted on another device goes from the file
// within a few days: the address book is then listed whole, whatever the token, and compared
// with what the last pass saw. Within those days the token alone is asked.
void TestSyncContent::wholeListingEveryFewDays()
{
    QFETCH(QString, stateEdit);
    QFETCH(bool, forget);
    QFETCH(int, days);
    QFETCH(bool, whole);
    ListingRelay relay(*m_server);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    QCOMPARE(sync(accountOnPort(relay.port())), 0);
    // The first pass lists everything and notes the day. The later rows depend on this date, as it
    // is what the number of days is counted from.
    QVERIFY(!stateMeta(QStringLiteral("contacts.listed")).isEmpty());
    if (!stateEdit.isEmpty())
        stateExec(stateEdit);

    // Two entries are made beforehand because the edits write the item names through pointers to
    // them. They are sorted afterwards, as the relay returns the cards it saw in sorted order.
    QStringList changed(2);
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Ana"),
                         "TEL;TYPE=voice:01",
                         "TEL;TYPE=voice:01 bis",
                         &changed[0]));
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Chloé"),
                         "TEL;TYPE=voice:03",
                         "TEL;TYPE=voice:03 bis",
                         &changed[1]));
    changed.sort();
    QVERIFY(removeOnServer(contacts, QStringLiteral("FN"), QStringLiteral("Bruno")));
    if (forget && !m_server->forgetChanges(contacts))
        QSKIP("this server keeps every change (Xandikos, in its git history)");
    const QString kept = stateMeta(QStringLiteral("contacts.token"));
    // Moves the day the next pass takes as today, without waiting. It must follow the first pass,
    // so that exactly this number of days lies between the two.
    m_today = m_today.addDays(days);
    relay.clear();

    QCOMPARE(sync(accountOnPort(relay.port())), 0);
    QCOMPARE(personRows(), QStringList({"Ana|01 bis|∅|∅|∅", "Chloé|03 bis|∅|∅|∅"}));
    QStringList listings, read;
    relay.read(contacts, kept, &listings, &read);
    QVERIFY2(!listings.isEmpty(), qPrintable(relay.sent()));
    // When the whole listing is due, it has to come first and not as a fallback after the token;
    // otherwise no whole listing may appear at all. A server without tokens gets exactly one
    // listing, a whole one.
    if (m_server->syncTokens()) {
        QCOMPARE(listings.first(), whole ? QStringLiteral("whole") : QStringLiteral("token"));
        QCOMPARE(listings.contains(QStringLiteral("whole")), whole);
    } else {
        QCOMPARE(listings, QStringList{QStringLiteral("whole")});
    }
    QCOMPARE(read, changed);
    // A whole listing starts the count of days again from today. Were the old date kept, each pass
    // from then on would list everything.
    if (whole)
        QCOMPARE(stateMeta(QStringLiteral("contacts.listed")), m_today.toString(Qt::ISODate));
}

// One card that cannot be read must not stop the others. The pass brings in what it can, returns 1
// and names the item along with the reason.
void TestSyncContent::malformedServerItemIsSkippedAndNamed()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Ana')"));
    QCOMPARE(sync(), 0);
    // The server takes it; Morvane cannot read its character set.
    QVERIFY(addCardOnServer(QStringLiteral("bad"),
                            "FN:Mal Formé\r\nN:Formé;Mal;;;\r\nNOTE;CHARSET=X-MARTIAN:abc\r\n"));
    QVERIFY(addCardOnServer(QStringLiteral("good"), "FN:Bien\r\nN:;Bien;;;\r\n"));
    // The entry has neither summary nor week nor DTSTART, just a DTSTAMP in January. That stamp is
    // not used to place the memo: it is expected in week 11, that of the test's today.
    QVERIFY(m_server->put(m_server->collectionPath(memos) + "event.ics",
                          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VJOURNAL\r\n"
                          "UID:j\r\nDTSTAMP:20240101T000000Z\r\nDESCRIPTION:ok\r\nEND:VJOURNAL\r\n"
                          "END:VCALENDAR\r\n"));

    // The exit code is 1 although the good card and the memo did arrive, so that a caller notices
    // that something was left out.
    QCOMPARE(sync(), 1);
    QVERIFY2(m_err.contains(QLatin1String("/bad.vcf")) && m_err.contains(QLatin1String("X-MARTIAN")),
             qPrintable(m_err));
    QCOMPARE(personRows(), QStringList({"Ana|∅|∅|∅|∅", "Bien|∅|∅|∅|∅"}));
    // An entry of another device without a week: the week of its date, here today's.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{11, "ok"}}));
    // The unreadable card stays on the server, untouched, and each pass names it once more.
    QVERIFY(m_server->items(contacts).contains(QStringLiteral("bad.vcf")));
    const QByteArray before = fileHash(m_db->path());
    QCOMPARE(sync(), 1);
    // Exactly one mention: the item is reported again by this pass, but not twice within it.
    QCOMPARE(m_err.count(QLatin1String("/bad.vcf")), 1);
    QVERIFY2(m_err.contains(QLatin1String("X-MARTIAN")), qPrintable(m_err));
    QCOMPARE(fileHash(m_db->path()), before);
    // Ana, the readable card and the unreadable one. A card that could not be read must not be
    // taken for one deleted in the file.
    QCOMPARE(m_server->items(contacts).size(), 3);
}

// Sets up one case of each kind: Ana changed in the file, Bruno on the server, the memo on both
// sides, and Chloé new in the file. The dry run has to report them without touching either side.
void TestSyncContent::dryRunChangesNothing()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Bruno"),
                         "TEL;TYPE=voice:02",
                         "TEL;TYPE=voice:02 serveur"));
    QVERIFY(editOnServer(memos,
                         QStringLiteral("SUMMARY"),
                         QStringLiteral("Semaine 9"),
                         "DESCRIPTION:neuf",
                         "DESCRIPTION:serveur"));
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 fichier' WHERE Nom_pers = 'Ana'"));
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'fichier'"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Chloé')"));
    // The three snapshots are taken after all the edits, so any difference found later comes from
    // the dry run itself.
    const QByteArray before = fileHash(m_db->path());
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    const QMap<QString, QByteArray> journals = m_server->items(memos);

    QCOMPARE(sync({QStringLiteral("--dry-run")}), 0);
    // Checks the heading, its count and the name below it as one piece of text, so a name listed
    // under the wrong heading fails. Chloé belongs to the new items and Ana to the changed ones.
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

    // The real pass right after must still find every change. Had the dry run recorded anything in
    // the sync's state, such as a new token, Bruno's number from the server could be missed here.
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(),
             QStringList({"Ana|01 fichier|∅|∅|∅", "Bruno|02 serveur|∅|∅|∅", "Chloé|∅|∅|∅|∅"}));
}

void TestSyncContent::fileMetAgainPairsWithTheServer_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("state lost") << "state lost";
    QTest::newRow("file copied elsewhere") << "copied";
    QTest::newRow("folder renamed") << "moved";
}

// A first pass of a file whose items the server holds already makes one item of each, even
// where the server gives a text back otherwise than the file holds it (outer spaces, line
// ends); a moved file keeps its state.
void TestSyncContent::fileMetAgainPairsWithTheServer()
{
    QFETCH(QString, how);
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES (' Ana ', '01 ')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Bruno')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, ?)"),
               {"ligne 1\r\nligne 2"});
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = ' deux '"));
    QCOMPARE(sync(), 0);
    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    const QMap<QString, QByteArray> journals = m_server->items(memos);
    QCOMPARE(cards.size(), 2);
    QCOMPARE(journals.size(), 2);
    // Notes the rows with their outer spaces and line ends. They are compared again after the
    // second pass, so a text that differs just in these must not be overwritten by the server's
    // form of it.
    const QStringList persons = personRows();
    const QList<QVariantList> memosBefore = m_db->rows(
        QStringLiteral("SELECT Semaine, Commentaire FROM mémo"));

    const QString state = m_home->filePath(QStringLiteral("state/morvane"));
    // Declared outside the branches because the directory is deleted with the object, while the
    // copied or renamed file in it is needed until the end of the test.
    QTemporaryDir elsewhere;
    QString dir = m_db->dir();
    if (how == QLatin1String("state lost")) {
        // Without the state the sync has no common base and no link between rows and cards. It has
        // to pair them by content, or every item would be there twice.
        QVERIFY(QDir(state).removeRecursively());
    } else if (how == QLatin1String("copied")) {
        QVERIFY(QFile::copy(m_db->path(), elsewhere.filePath(QStringLiteral("Morvane.mdb"))));
        dir = elsewhere.path();
    } else {
        dir = elsewhere.filePath(QStringLiteral("renamed"));
        QVERIFY(QDir().rename(m_db->dir(), dir));
    }
    QCOMPARE(sync({}, dir), 0);
    // Just the counts are compared here, as a pass that pairs items anew may write a card again.
    // The stricter check on unchanged cards applies below to the moved folder.
    QCOMPARE(m_server->items(contacts).size(), 2);
    QCOMPARE(m_server->items(memos).size(), 2);
    // The file is read by path through the free functions, since after a copy or a rename it no
    // longer lies where m_db expects it.
    const QString file = dir + QStringLiteral("/Morvane.mdb");
    QCOMPARE(morvane::test::personRows(file), persons);
    QCOMPARE(morvane::test::rows(file, QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             memosBefore);
    QCOMPARE(morvane::test::rows(file, QStringLiteral("SELECT Mémo2 FROM Tableau_Mémo")),
             QList<QVariantList>({{" deux "}}));
    if (how == QLatin1String("moved")) {
        // Its state followed it: nothing was fetched again, nothing sent.
        QCOMPARE(m_server->items(contacts), cards);
        QCOMPARE(QDir(state).entryList({QStringLiteral("sync-*.sqlite")}).size(), 1);
    }
    // Whatever the pairing pass wrote, the next one must leave the cards as they are, which would
    // fail if two forms of one text were sent back and forth.
    const QMap<QString, QByteArray> settled = m_server->items(contacts);
    QCOMPARE(sync({}, dir), 0);
    QCOMPARE(m_server->items(contacts), settled);
}

// A person deleted and a new one typed before the next pass take the same row number: the
// new one is not the old one changed, and the old one's card goes.
void TestSyncContent::freedRowNumberIsAnotherPerson()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (9, 'neuf')"));
    QCOMPARE(sync(), 0);
    QString brunoFile;
    // The note and the organisation have no column in the file. They would show up in Chloé's card
    // if her row were taken for Bruno's with a new name, so they serve as the trace to look for.
    QVERIFY(editOnServer(contacts,
                         QStringLiteral("FN"),
                         QStringLiteral("Bruno"),
                         "END:VCARD",
                         "NOTE:le voisin\r\nORG:Garage Bruno\r\nEND:VCARD",
                         &brunoFile));
    const QString brunoUid = value(m_server->items(contacts).value(brunoFile),
                                   QStringLiteral("UID"));
    QCOMPARE(sync(), 0);

    // SQLite normally gives a new row the highest rowid in the table plus one. Bruno has the
    // highest, so once he is deleted Chloé gets his number. The comparison below confirms this, as
    // the test would prove nothing otherwise.
    const QVariant row = m_db->scalar(QStringLiteral("SELECT rowid FROM personne WHERE Nom_pers "
                                                     "= 'Bruno'"));
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Bruno'"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT rowid FROM personne WHERE Nom_pers = 'Chloé'")),
             row);
    // The same for memos: with the one row deleted, the next memo starts again from the same
    // number.
    const QVariant week = m_db->scalar(QStringLiteral("SELECT rowid FROM mémo"));
    m_db->exec(QStringLiteral("DELETE FROM mémo"));
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (12, 'douze')"));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT rowid FROM mémo")), week);
    QCOMPARE(sync(), 0);

    const QMap<QString, QByteArray> cards = m_server->items(contacts);
    QCOMPARE(cards.size(), 2);
    QVERIFY(!cards.contains(brunoFile));
    const QByteArray chloe = findItem(cards, QStringLiteral("FN"), QStringLiteral("Chloé"));
    QVERIFY(!chloe.isEmpty());
    QVERIFY2(!chloe.contains("Garage") && !chloe.contains("voisin"), chloe.constData());
    // A new person needs a new UID, or other devices would take Chloé's card for Bruno's under
    // another name.
    QVERIFY(value(chloe, QStringLiteral("UID")) != brunoUid);
    QStringList weeks;
    for (const QByteArray &item : m_server->items(memos))
        weeks << value(item, QStringLiteral("SUMMARY"));
    QCOMPARE(weeks, QStringList{"Semaine 12"});

    // A second device sees Bruno go and Chloé come.
    TestDatabase second;
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(second.rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers")),
             QList<QVariantList>({{"Ana"}, {"Chloé"}}));
}

// Two devices change different fields of one person between passes: one person with both.
void TestSyncContent::differentFieldsOnTwoDevicesMerge()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    TestDatabase second;
    // The second device starts from its own database and receives Ana in this pass. From here both
    // devices share the same base, against which each later change is told.
    QCOMPARE(sync({}, second.dir()), 0);
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 bis'"));
    second.exec(QStringLiteral("UPDATE personne SET E_mail = 'ana@example.org'"));
    // Three passes are needed: the first device sends the telephone, the second merges it with its
    // own e-mail address and sends that, and the first then fetches the address.
    QCOMPARE(sync(), 0);
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList{"Ana|01 bis|ana@example.org|∅|∅"});
    QCOMPARE(second.rows(QStringLiteral("SELECT Nom_pers, Tph, E_mail FROM personne")),
             QList<QVariantList>({{"Ana", "01 bis", "ana@example.org"}}));
    QCOMPARE(m_server->items(contacts).size(), 1);
}

// Three devices, one person, one field changed differently on two of them: the file's value
// stays, the other comes once as a copy, on every device; the copy changed differently on two
// devices keeps both values and is not copied in turn.
void TestSyncContent::threeDevicesOneConflictCopy()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    QCOMPARE(sync(), 0);
    TestDatabase second, third;
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(sync({}, third.dir()), 0);
    second.exec(QStringLiteral("UPDATE personne SET Tph = '02'"));
    third.exec(QStringLiteral("UPDATE personne SET Tph = '03'"));
    // The order decides who keeps the name. The second device sends 02 first, so the third finds
    // the server changed against its own 03: 03 stays with Ana and 02 goes to the copy.
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(sync({}, third.dir()), 0);
    // The first round carries the result to every device. The second shows that nothing more comes
    // of it, such as another copy made by a device that meets the conflict late.
    for (int round = 0; round < 2; ++round)
        for (const QString &dir : {m_db->dir(), second.dir(), third.dir()})
            QCOMPARE(sync({}, dir), 0);
    const QList<QVariantList> expected{{"Ana", "03"}, {"Ana (conflit)", "02"}};
    const QString query = QStringLiteral("SELECT Nom_pers, Tph FROM personne ORDER BY Nom_pers");
    QCOMPARE(m_db->rows(query), expected);
    QCOMPARE(second.rows(query), expected);
    QCOMPARE(third.rows(query), expected);
    QCOMPARE(m_server->items(contacts).size(), 2);

    // Now the copy itself is changed on two devices. The first one syncs before the second, so it
    // is the second that meets the conflict.
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '02 a' WHERE Nom_pers LIKE '%conflit%'"));
    second.exec(QStringLiteral("UPDATE personne SET Tph = '02 b' WHERE Nom_pers LIKE '%conflit%'"));
    QCOMPARE(sync(), 0);
    QCOMPARE(sync({}, second.dir()), 0);
    for (int round = 0; round < 2; ++round)
        for (const QString &dir : {m_db->dir(), second.dir(), third.dir()})
            QCOMPARE(sync({}, dir), 0);
    // The second device puts its own value first and the server's after it, giving "02 b / 02 a".
    // Making a copy of the copy would add a person at each further conflict, so both values stay
    // in the one field.
    const QList<QVariantList> both{{"Ana", "03"}, {"Ana (conflit)", "02 b / 02 a"}};
    QCOMPARE(m_db->rows(query), both);
    QCOMPARE(second.rows(query), both);
    QCOMPARE(third.rows(query), both);
    QCOMPARE(m_server->items(contacts).size(), 2);
}

// The tests need no window, so a main function with a QCoreApplication is enough. As the class
// with Q_OBJECT is defined in this source file, moc's output has to be included after it.
QTEST_GUILESS_MAIN(TestSyncContent)
#include "tst_synccontent.moc"
