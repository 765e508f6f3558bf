#include "sync/davxml.h"
#include "tests/support/files.h"
#include "tests/sync/syncserver.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray crlf(QByteArray text)
{
    // vCard and iCalendar lines end in CRLF. The text must come in with bare line feeds: a "\r\n"
    // already there would become "\r\r\n". The parameter is a copy, so replacing in place leaves
    // the caller's text alone.
    return text.replace("\n", "\r\n");
}

// The lines of the properties called `name` in an item, unfolded, parameters and all, sorted.
QStringList lines(const QByteArray &item, const QString &name)
{
    QStringList found = values(item, name, true);
    found.sort();
    return found;
}

// The item of `items` whose FN is `name`, and its file name.
QByteArray cardNamed(const QMap<QString, QByteArray> &items, const QString &name, QString *file)
{
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        if (lines(it.value(), QStringLiteral("FN")).contains(QStringLiteral("FN:") + name)) {
            *file = it.key();
            return it.value();
        }
    }
    return {};
}

// Every item of `items` read by Debian's python3-vobject, validating: its complaints, by item.
QString strictReaderComplaints(const QMap<QString, QByteArray> &items)
{
    // The items are written here under their own names, which the script prints in front of a
    // complaint. The folder and its files go when the function returns.
    QTemporaryDir dir;
    // With -c, sys.argv[0] is "-c" itself, so the paths start at 1. The file is opened with
    // newline='' to keep its CRLF line ends as written. The try stands inside the loop, so one bad
    // item does not hide the complaints about the next ones, and a complaint leaves the exit code
    // at 0.
    QStringList arguments{QStringLiteral("-c"),
                          QStringLiteral(
                              "import sys, vobject\n"
                              "for path in sys.argv[1:]:\n"
                              "    try:\n"
                              "        with open(path, encoding='utf-8', newline='') as item:\n"
                              "            found = vobject.readOne(item.read(), validate=True)\n"
                              "        found.transformChildrenToNative()\n"
                              "        found.serialize(validate=True)\n"
                              "    except Exception as error:\n"
                              "        print('%s: %s: %s' % (path.rsplit('/', 1)[-1],\n"
                              "                              type(error).__name__, error))\n")};
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        QFile file(dir.filePath(it.key()));
        // A failure here is returned as text too: the callers test for an empty result, so
        // whatever kept the reader from doing its work fails the test like a complaint would.
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return QStringLiteral("%1: cannot be written for the reader").arg(it.key());
        arguments << file.fileName();
    }
    QProcess python;
    // Merged so that a Python traceback, for instance from a failed import of vobject, is part of
    // the text returned below.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("/usr/bin/python3"), arguments);
    // The minute is for the whole batch, since one process reads the items one after the other. A
    // non-zero exit code means that the script itself broke off, not that an item was found
    // invalid.
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return QStringLiteral("the reader did not run: ") + QString::fromUtf8(python.readAll());
    return QString::fromUtf8(python.readAll()).trimmed();
}

} // namespace

// What Morvane writes into the cards and journal entries of other devices, on a real server
// (Radicale, or Xandikos as MORVANE_TEST_SERVER says): another device's item is put by HTTP,
// changed in the file, and read back after the pass.
class TestSyncCards : public SyncServerTest
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void foreignCardKeepsWhatWasTyped_data();
    void foreignCardKeepsWhatWasTyped();
    void foreignLinesComeBackByteForByte_data();
    void foreignLinesComeBackByteForByte();
    void cardsOfNoPersonAreLeftAlone();
    void foreignJournalKeepsItsTitleAndStart_data();
    void foreignJournalKeepsItsTitleAndStart();
    void undatedForeignJournalKeepsItsWeek();
    void weekNumbersTravelAsTheyAre();
    void freedRowNumberGetsANewAddress();
    void valuesAreReadAsTyped();
    void everythingWrittenReadsStrictly();
};

void TestSyncCards::init()
{
    setUp();
    // The collections, for the other device to write into.
    QCOMPARE(sync(), 0);
}

void TestSyncCards::foreignCardKeepsWhatWasTyped_data()
{
    QTest::addColumn<QByteArray>("card");
    QTest::addColumn<QString>("change");       // an assignment of the person's fields, in SQL
    QTest::addColumn<QStringList>("expected"); // VERSION, N, TEL, EMAIL and PHOTO lines

    const QByteArray fontaine = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:phone-1\n"
                                     "FN:Dr. Anne-Sophie de la Fontaine\n"
                                     "N:de la Fontaine;Anne-Sophie;;Dr.;\n"
                                     "TEL;TYPE=WORK,VOICE:01 11\nTEL;TYPE=CELL:06 00\n"
                                     "EMAIL;TYPE=HOME:anne@example.org\nEND:VCARD\n");
    QTest::newRow("3.0: the mobile changed, N and every TYPE stay")
        << fontaine << "Portable = '06 99'"
        << QStringList{"EMAIL;TYPE=HOME:anne@example.org",
                       "N:de la Fontaine;Anne-Sophie;;Dr.;",
                       "TEL;TYPE=CELL:06 99",
                       "TEL;TYPE=WORK,VOICE:01 11",
                       "VERSION:3.0"};
    QTest::newRow("3.0: the e-mail changed, the numbers' TYPE stay")
        << fontaine << "E_mail = 'anne@example.net'"
        << QStringList{"EMAIL;TYPE=HOME:anne@example.net",
                       "N:de la Fontaine;Anne-Sophie;;Dr.;",
                       "TEL;TYPE=CELL:06 00",
                       "TEL;TYPE=WORK,VOICE:01 11",
                       "VERSION:3.0"};
    QTest::newRow("3.0: renamed, N keeps the parts the new name holds")
        << fontaine << "Nom_pers = 'Dr. Anne-Sophie Martin'"
        << QStringList{"EMAIL;TYPE=HOME:anne@example.org",
                       "N:Martin;Anne-Sophie;;Dr.;",
                       "TEL;TYPE=CELL:06 00",
                       "TEL;TYPE=WORK,VOICE:01 11",
                       "VERSION:3.0"};
    QTest::newRow("3.0 with an inline photo stays 3.0")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nUID:phone-1\nFN:Paul\nN:;Paul;;;\n"
                "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\nTEL;TYPE=HOME:01\nEND:VCARD\n")
        << "Tph = '02'"
        << QStringList{"N:;Paul;;;",
                       "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==",
                       "TEL;TYPE=HOME:02",
                       "VERSION:3.0"};
}

void TestSyncCards::foreignCardKeepsWhatWasTyped()
{
    QFETCH(QByteArray, card);
    QFETCH(QString, change);
    QFETCH(QStringList, expected);
    const QString href = m_server->collectionPath(contacts) + QStringLiteral("phone-1.vcf");
    QVERIFY(m_server->put(href, card));
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows().size(), 1);

    m_db->exec(QStringLiteral("UPDATE personne SET ") + change);
    QCOMPARE(sync(), 0);
    const QByteArray back = m_server->items(contacts).value(QStringLiteral("phone-1.vcf"));
    QStringList found;
    for (const char *name : {"VERSION", "N", "TEL", "EMAIL", "PHOTO"})
        found << lines(back, QString::fromLatin1(name));
    found.sort();
    QCOMPARE(found, expected);
}

void TestSyncCards::foreignLinesComeBackByteForByte_data()
{
    QTest::addColumn<QByteArray>("card");
    QTest::addColumn<QString>("mobile");    // the mobile typed in the file
    QTest::addColumn<QByteArray>("before"); // the value of the mobile's line on the server
    QTest::addColumn<QByteArray>("after");  // and once the pass wrote the mobile typed

    // Their REV in the form DAViCal keeps: one it rewrites makes it render the card anew.
    QTest::newRow("3.0 of a phone: quotes, case, groups, folding") << crlf(
        "BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Apple Inc.//iOS 17.2//EN\nN:Lopez;Ana;;;\n"
        "FN:Ana Lopez\nUID:phone-7\n"
        "item1.ADR;type=HOME;type=pref;LABEL=\"1 place X\\nLyon\":;;1 place X;Lyon;;69001;\n"
        "item1.X-ABLabel:_$!<Home>!$_\n"
        "NOTE;LANGUAGE=fr:une note assez longue pour que le programme qui l'a écrite la\n"
        "  plie\\, sur deux lignes\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQ\n"
        " NDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEB\n"
        "item2.TEL;type=\"CELL\";type=VOICE:06 00\nREV:20240101T000000Z\nEND:VCARD\n")
                                                                   << "06 11"
                                                                   << QByteArray(":06 00")
                                                                   << QByteArray(":06 11");
    QTest::newRow("4.0 with tel: URIs: the one edited stays a tel: URI")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nPRODID:-//Other//EN\nUID:phone-7\nFN:Ana Lopez\n"
                "TEL;VALUE=uri;TYPE=cell:tel:+33600\nTEL;VALUE=uri;TYPE=voice:tel:+33100\n"
                "PHOTO:data:image/png;base64,iVBORw0KGgo=\nREV:20240101T000000Z\nEND:VCARD\n")
        << "+33 6 01" << QByteArray(":tel:+33600") << QByteArray(":tel:+33%206%2001");
}

// A card as another program writes it: what Morvane does not map comes back as the server held
// it, byte for byte, and the card carries a REV of now and Morvane's PRODID (without a REV,
// DAViCal renders a card anew, escaping a data: PHOTO and breaking an unquoted LABEL).
void TestSyncCards::foreignLinesComeBackByteForByte()
{
    QFETCH(QByteArray, card);
    QFETCH(QString, mobile);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const QString href = m_server->collectionPath(contacts) + QStringLiteral("phone-7.vcf");
    QVERIFY(m_server->put(href, card));
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows().size(), 1);
    // The server may store the card in its own rendering (Radicale does): that is what stays.
    const QByteArray held = m_server->items(contacts).value(QStringLiteral("phone-7.vcf"));
    QByteArray expected;
    for (const QByteArray &line : held.split('\n')) {
        if (line.isEmpty())
            continue;
        QByteArray kept = line.chopped(1);
        if (kept.startsWith("REV:"))
            kept = "REV:now";
        else if (kept.startsWith("PRODID:"))
            kept = "PRODID:" + morvane::sync::davxml::productId();
        else if (kept.contains("TEL") && kept.endsWith(before))
            kept = kept.chopped(before.size()) + after;
        expected += kept + "\r\n";
    }

    m_db->exec(QStringLiteral("UPDATE personne SET Portable = ?"), {mobile});
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-1);
    QCOMPARE(sync(), 0);
    const QDateTime end = QDateTime::currentDateTimeUtc().addSecs(1);
    QByteArray back = m_server->items(contacts).value(QStringLiteral("phone-7.vcf"));
    const QStringList revs = lines(back, QStringLiteral("REV"));
    QCOMPARE(revs.size(), 1);
    QDateTime revised = QDateTime::fromString(revs.first(),
                                              QStringLiteral("'REV:'yyyyMMdd'T'HHmmss'Z'"));
    revised.setTimeSpec(Qt::UTC);
    QVERIFY2(revised >= start && revised <= end, qPrintable(revs.first()));
    back.replace(revs.first().toUtf8() + "\r\n", "REV:now\r\n");
    QCOMPARE(QString::fromUtf8(back), QString::fromUtf8(expected));
    // A second device reads the number as typed.
    TestDatabase second;
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(morvane::test::personRows(second).value(0).section(u'|', 4), mobile);
}

// A group, an organisation, a place: none comes into the file, and none is written to.
void TestSyncCards::cardsOfNoPersonAreLeftAlone()
{
    const QString book = m_server->collectionPath(contacts);
    const QMap<QString, QByteArray> others{
        {QStringLiteral("group.vcf"),
         crlf("BEGIN:VCARD\nVERSION:4.0\nUID:group\nKIND:group\nFN:Amis\n"
              "MEMBER:urn:uuid:phone-2\nEND:VCARD\n")},
        {QStringLiteral("apple-group.vcf"),
         crlf("BEGIN:VCARD\nVERSION:3.0\nUID:apple-group\nFN:Famille\nN:Famille;;;;\n"
              "X-ADDRESSBOOKSERVER-KIND:group\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:phone-2\n"
              "END:VCARD\n")},
        {QStringLiteral("org.vcf"),
         crlf("BEGIN:VCARD\nVERSION:4.0\nUID:org\nKIND:org\nFN:Mairie\nTEL:01 40\n"
              "END:VCARD\n")},
    };
    for (auto it = others.constBegin(); it != others.constEnd(); ++it)
        QVERIFY(m_server->put(book + it.key(), it.value()));
    QVERIFY(m_server->put(book + "phone-2.vcf",
                          crlf("BEGIN:VCARD\nVERSION:3.0\nUID:phone-2\nFN:Zoé\nN:;Zoé;;;\n"
                               "END:VCARD\n")));
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList({"Zoé|∅|∅|∅|∅"}));

    const QMap<QString, QByteArray> before = m_server->items(contacts);
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 23'"));
    QCOMPARE(sync(), 0);
    QCOMPARE(personRows(), QStringList({"Zoé|01 23|∅|∅|∅"}));
    const QMap<QString, QByteArray> after = m_server->items(contacts);
    for (auto it = others.constBegin(); it != others.constEnd(); ++it)
        QVERIFY2(after.value(it.key()) == before.value(it.key()), qPrintable(it.key()));
}

void TestSyncCards::foreignJournalKeepsItsTitleAndStart_data()
{
    QTest::addColumn<QByteArray>("entry"); // its lines, but UID, DTSTAMP and DESCRIPTION
    QTest::addColumn<int>("week");         // the memo's week in the file

    QTest::newRow("titled, weekly") << crlf("SUMMARY:Réunion hebdo\nDTSTART;VALUE=DATE:20240108\n"
                                            "RRULE:FREQ=WEEKLY;BYDAY=MO\n")
                                    << 2;
    QTest::newRow("without a title, of another year, four times")
        << crlf("DTSTART;VALUE=DATE:20250310\nRRULE:FREQ=WEEKLY;COUNT=4\n") << 11;
    QTest::newRow("titled \"Semaine 30\" by another program, on a Monday")
        << crlf("SUMMARY:Semaine 30\nDTSTART;VALUE=DATE:20270726\n") << 30;
}

// Another program's journal entry keeps its title (or its lack of one), its start and its rule
// when its text changes in the file: only its text and its stamp are Morvane's to write.
void TestSyncCards::foreignJournalKeepsItsTitleAndStart()
{
    QFETCH(QByteArray, entry);
    QFETCH(int, week);
    const QString href = m_server->collectionPath(memos) + QStringLiteral("meeting.ics");
    QVERIFY(m_server->put(href,
                          crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Agenda//EN\n"
                               "BEGIN:VJOURNAL\nUID:meeting\nDTSTAMP:20240101T090000Z\n")
                              + entry
                              + crlf("DESCRIPTION:ordre du jour\nEND:VJOURNAL\nEND:VCALENDAR\n")));
    QCOMPARE(sync(), 0);
    const QList<QVariantList> memo = m_db->rows(
        QStringLiteral("SELECT Semaine, Commentaire FROM mémo"));
    QCOMPARE(memo.size(), 1);
    QCOMPARE(memo.first().value(0).toInt(), week);
    QCOMPARE(memo.first().value(1), QVariant(QStringLiteral("ordre du jour")));

    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'ordre du jour, revu'"));
    QCOMPARE(sync(), 0);
    const QByteArray back = m_server->items(memos).value(QStringLiteral("meeting.ics"));
    for (const char *name : {"SUMMARY", "DTSTART", "RRULE", "X-MORVANE-WEEK"})
        QCOMPARE(lines(back, QString::fromLatin1(name)), lines(entry, QString::fromLatin1(name)));
    QCOMPARE(lines(back, QStringLiteral("DESCRIPTION")),
             QStringList{"DESCRIPTION:ordre du jour\\, revu"});
    // Read again, by this file and by a second one, the entry is the same memo.
    QCOMPARE(sync(), 0);
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             (QList<QVariantList>{{week, QStringLiteral("ordre du jour, revu")}}));
    TestDatabase second;
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(second.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             (QList<QVariantList>{{week, QStringLiteral("ordre du jour, revu")}}));
}

// Another program's entry that names no week (no DTSTART, no "Semaine N") stays in the week
// of the pass that first took it into the file, whatever week the later passes run in: its
// text changed on the server, changed in the file, the entry saved again unchanged, or met by
// a file that already holds it.
void TestSyncCards::undatedForeignJournalKeepsItsWeek()
{
    const QString href = m_server->collectionPath(memos) + QStringLiteral("undated.ics");
    const auto entry = [](const QByteArray &stamp, const QByteArray &description) {
        return crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Agenda//EN\nBEGIN:VJOURNAL\n"
                    "UID:undated\nDTSTAMP:"
                    + stamp + "\nDESCRIPTION:" + description + "\nEND:VJOURNAL\nEND:VCALENDAR\n");
    };
    const auto memoRows = [](TestDatabase &db) {
        return db.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo"));
    };
    QVERIFY(m_server->put(href, entry("20240101T090000Z", "ordre du jour")));
    QCOMPARE(sync(), 0); // 14 March 2024: week 11
    QCOMPARE(memoRows(*m_db), (QList<QVariantList>{{11, QStringLiteral("ordre du jour")}}));

    QVERIFY(m_server->put(href, entry("20240415T090000Z", "ordre du jour revu")));
    m_today = QDate(2024, 4, 18); // week 16
    QCOMPARE(sync(), 0);
    QCOMPARE(memoRows(*m_db), (QList<QVariantList>{{11, QStringLiteral("ordre du jour revu")}}));

    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = 'ordre du jour fini'"));
    m_today = QDate(2024, 5, 2); // week 18
    QCOMPARE(sync(), 0);
    const QByteArray back = m_server->items(memos).value(QStringLiteral("undated.ics"));
    QCOMPARE(lines(back, QStringLiteral("DESCRIPTION")),
             QStringList{"DESCRIPTION:ordre du jour fini"});
    for (const char *name : {"DTSTART", "X-MORVANE-WEEK", "SUMMARY"})
        QCOMPARE(lines(back, QString::fromLatin1(name)), QStringList());
    QCOMPARE(memoRows(*m_db), (QList<QVariantList>{{11, QStringLiteral("ordre du jour fini")}}));

    QVERIFY(m_server->put(href, entry("20240603T090000Z", "ordre du jour fini")));
    m_today = QDate(2024, 6, 6); // week 23
    QCOMPARE(sync(), 0);
    QCOMPARE(memoRows(*m_db), (QList<QVariantList>{{11, QStringLiteral("ordre du jour fini")}}));

    // A file of its own that holds the same memo pairs with the entry: no second copy of it,
    // on either side.
    TestDatabase second;
    second.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (11, 'ordre du "
                               "jour fini')"));
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(memoRows(second), (QList<QVariantList>{{11, QStringLiteral("ordre du jour fini")}}));
    QCOMPARE(m_server->items(memos).size(), 1);
    QCOMPARE(sync(), 0);
    QCOMPARE(memoRows(*m_db), (QList<QVariantList>{{11, QStringLiteral("ordre du jour fini")}}));
}

// The file takes any week number: each reaches a second device as it is.
void TestSyncCards::weekNumbersTravelAsTheyAre()
{
    const QList<int> weeks{0, 1, 52, 53, 54, 99};
    for (const int week : weeks)
        m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
                   {week, QStringLiteral("semaine %1").arg(week)});
    QCOMPARE(sync(), 0);
    TestDatabase second;
    QCOMPARE(sync({}, second.dir()), 0);
    QList<QVariantList> expected;
    for (const int week : weeks)
        expected << QVariantList{week, QStringLiteral("semaine %1").arg(week)};
    QCOMPARE(second.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             expected);
    // And back, changed on the second device.
    second.exec(QStringLiteral("UPDATE mémo SET Commentaire = Commentaire || ' revue'"));
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(sync(), 0);
    for (QVariantList &row : expected)
        row[1] = row.at(1).toString() + QStringLiteral(" revue");
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Semaine")),
             expected);
}

// A person added in the row number of one deleted in an earlier pass is a new card, at an
// address and with a UID of its own: a device that missed the deletion meets two cards, never
// the old one changed. Each deletion goes once.
void TestSyncCards::freedRowNumberGetsANewAddress()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Ana', '01')"));
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Bruno', '02')"));
    QCOMPARE(sync(), 0);
    const QMap<QString, QByteArray> first = m_server->items(contacts);
    QCOMPARE(first.size(), 2);
    QString brunoFile;
    const QStringList brunoUid = lines(cardNamed(first, QStringLiteral("Bruno"), &brunoFile),
                                       QStringLiteral("UID"));
    QVERIFY(!brunoUid.isEmpty());
    const QVariant row = m_db->rows(QStringLiteral(
                                        "SELECT rowid FROM personne WHERE Nom_pers = 'Bruno'"))
                             .value(0)
                             .value(0);

    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Bruno'"));
    QCOMPARE(sync(), 0);
    QCOMPARE(m_server->items(contacts).size(), 1);
    // The pass after the deletion has nothing to send, the deletion above all.
    QCOMPARE(sync({QStringLiteral("--dry-run")}), 0);
    QVERIFY2(m_out.contains(QStringLiteral("À supprimer sur le serveur : 0\n")), qPrintable(m_out));
    QString token = m_server->syncToken(contacts);
    QCOMPARE(sync(), 0);
    QCOMPARE(m_err, QString());
    QCOMPARE(m_server->changesSince(contacts, token), 0);

    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Chloé', '03')"));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT rowid FROM personne WHERE Nom_pers = 'Chloé'"))
                 .value(0)
                 .value(0),
             row); // SQLite gave the freed row number again
    QCOMPARE(sync(), 0);
    const QMap<QString, QByteArray> now = m_server->items(contacts);
    QCOMPARE(now.size(), 2);
    QString chloeFile;
    const QByteArray chloe = cardNamed(now, QStringLiteral("Chloé"), &chloeFile);
    QVERIFY(!chloe.isEmpty());
    QVERIFY2(chloeFile != brunoFile, qPrintable(chloeFile));
    QCOMPARE(lines(chloe, QStringLiteral("UID")).size(), 1);
    QVERIFY2(lines(chloe, QStringLiteral("UID")) != brunoUid, qPrintable(brunoUid.join(u',')));
    token = m_server->syncToken(contacts);
    QCOMPARE(sync(), 0);
    QCOMPARE(m_server->changesSince(contacts, token), 0);
}

// Spaces typed before or after a name or a number travel as typed, both ways: a second
// device's file gets them, and a pass with nothing new writes nothing.
void TestSyncCards::valuesAreReadAsTyped()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph, E_mail) VALUES (?, ?, ?)"),
               {" Ana  Lopez ", "01 02 ", " ana@example.org"});
    QVERIFY(m_server->put(m_server->collectionPath(contacts) + "phone-3.vcf",
                          crlf("BEGIN:VCARD\nVERSION:3.0\nUID:phone-3\nFN:Bruno \n"
                               "N:;Bruno ;;;\nTEL;TYPE=CELL: 06 11\nEND:VCARD\n")));
    QCOMPARE(sync(), 0);
    const QStringList rows{" Ana  Lopez |01 02 | ana@example.org|∅|∅", "Bruno |∅|∅|∅| 06 11"};
    QCOMPARE(personRows(), rows);

    TestDatabase second;
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(morvane::test::personRows(second), rows);

    const QByteArray before = fileHash(m_db->path());
    const QString token = m_server->syncToken(contacts);
    QCOMPARE(sync(), 0);
    QCOMPARE(sync({}, second.dir()), 0);
    QCOMPARE(fileHash(m_db->path()), before);
    QCOMPARE(m_server->changesSince(contacts, token), 0);
}

// Everything Morvane writes, new or over another device's item, is read by a strict reader
// that validates it.
void TestSyncCards::everythingWrittenReadsStrictly()
{
    const QString book = m_server->collectionPath(contacts);
    const QString calendar = m_server->collectionPath(memos);
    // The name holds a semicolon and a comma, which need escaping, and 40 times é, which is 80
    // bytes in UTF-8. That takes the name line past 75 bytes, where vCard folds it.
    m_db->exec(QStringLiteral("INSERT INTO personne VALUES (?, ?, ?, ?, ?)"),
               {"Dupont; Jean, dit « le Long » " + QString(40, u'é'),
                "01 40 00 00 01",
                "jean@example.org",
                "01 40 00 00 02",
                "06 00 00 00 03"});
    // A person with an empty name still gets a card, and that card has to pass the validation as
    // well.
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('')"));
    // A line break, a semicolon, a comma and a backslash: the characters that an iCalendar text
    // value has to escape, in one memo.
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (44, ?)"),
               {"ligne 1\nligne 2; avec virgule, et \\ barre"});
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'bloc un', Mémo4 = 'quatre'"));
    // Cards that put different demands on a rewrite: a 3.0 one with an inline photo and a grouped
    // address, a 4.0 one without N whose number is a URI with a quoted TYPE list, and one whose FN
    // is empty while N is filled.
    const QMap<QString, QByteArray> foreign{
        {QStringLiteral("v30.vcf"),
         crlf("BEGIN:VCARD\nVERSION:3.0\nUID:v30\nFN:Paul\nN:;Paul;;;\n"
              "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\nTEL;TYPE=HOME:01\n"
              "item1.ADR;TYPE=HOME:;;1 rue de la Paix;Paris;;75002;France\nEND:VCARD\n")},
        {QStringLiteral("v40.vcf"),
         crlf("BEGIN:VCARD\nVERSION:4.0\nUID:v40\nFN:Ana\n"
              "TEL;VALUE=uri;TYPE=\"cell,work\":tel:+33600\nEMAIL;PREF=1:ana@example.org\n"
              "PHOTO:data:image/png;base64,iVBORw0KGgo=\nEND:VCARD\n")},
        {QStringLiteral("noname.vcf"),
         crlf("BEGIN:VCARD\nVERSION:3.0\nUID:noname\nN:Martin;Paul;;;\nFN:\n"
              "TEL;TYPE=CELL:0611\nEND:VCARD\n")},
    };
    for (auto it = foreign.constBegin(); it != foreign.constEnd(); ++it)
        QVERIFY2(m_server->put(book + it.key(), it.value()), qPrintable(it.key()));
    QVERIFY(m_server->put(calendar + "meeting.ics",
                          crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Agenda//EN\n"
                               "BEGIN:VJOURNAL\nUID:meeting\nDTSTAMP:20240101T090000Z\n"
                               "SUMMARY:Réunion\nDTSTART;VALUE=DATE:20240108\n"
                               "DESCRIPTION:a\nEND:VJOURNAL\nEND:VCALENDAR\n")));
    // Items a strict server refuses and a lenient one keeps: no FN, no PRODID nor DTSTAMP.
    const bool laxCard = m_server->put(book + "nofn.vcf",
                                       crlf("BEGIN:VCARD\nVERSION:3.0\nUID:nofn\n"
                                            "N:Petit;Luc;;;\nEND:VCARD\n"));
    // Whether the put succeeded is kept, not checked, because either answer is fine. The two flags
    // correct the lists and counts below, so the same test runs on both servers.
    const bool laxEntry = m_server->put(calendar + "lax.ics",
                                        crlf("BEGIN:VCALENDAR\nBEGIN:VJOURNAL\nUID:lax\n"
                                             "SUMMARY:Notes\nDESCRIPTION:b\nEND:VJOURNAL\n"
                                             "END:VCALENDAR\n"));
    QCOMPARE(sync(), 0);
    // What this first pass wrote: the file's items, not yet another device's.
    QMap<QString, QByteArray> made = m_server->items(contacts);
    // Both collections go into one map. Equal file names would overwrite one another, and the
    // count of 5 below would then fall short.
    made.insert(m_server->items(memos));
    QStringList theirs = foreign.keys() << QStringLiteral("meeting.ics");
    if (laxCard)
        theirs << QStringLiteral("nofn.vcf");
    if (laxEntry)
        theirs << QStringLiteral("lax.ics");
    // Items of other devices are taken out because their own faults would be held against Morvane.
    // remove() returns how many entries it dropped, so the 1 also proves that the item is still on
    // the server after the pass.
    for (const QString &name : std::as_const(theirs))
        QVERIFY2(made.remove(name) == 1, qPrintable(name));
    QCOMPARE(made.size(), 5); // two persons, a memo, two memo pad areas
    const QString madeComplaints = strictReaderComplaints(made);
    QVERIFY2(madeComplaints.isEmpty(), qPrintable(madeComplaints));
    // Every field of every item changed in the file: each property Morvane writes is written.
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '01 99 ' || rowid, "
                              "E_mail = 'x' || rowid || '@example.org', Fax = '01 98', "
                              "Portable = '06 99'"));
    // The card noname.vcf has an empty FN, so this expects its person under the name made from N:
    // "Martin;Paul" read as "Paul Martin". The new name has a comma, to be escaped on the way out.
    m_db->exec(QStringLiteral("UPDATE personne SET Nom_pers = 'Paul Martin, renommé' "
                              "WHERE Nom_pers = 'Paul Martin'"));
    m_db->exec(QStringLiteral("UPDATE mémo SET Commentaire = Commentaire || ' revu'"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'bloc un\nrevu'"));
    QCOMPARE(sync(), 0);

    QMap<QString, QByteArray> items = m_server->items(contacts);
    // Two persons made here and three foreign cards are 5, or 6 where the server took the card
    // without FN. A bool turned into an int adds 0 or 1.
    QCOMPARE(items.size(), 5 + int(laxCard));
    const QMap<QString, QByteArray> journals = m_server->items(memos);
    // The memo of week 44, two memo pad areas and the meeting are 4, or 5 with the entry that has
    // no PRODID.
    QCOMPARE(journals.size(), 4 + int(laxEntry));
    items.insert(journals);
    // The foreign items stay in this time, because the updates above changed their rows too and
    // the second pass had to write them.
    const QString complaints = strictReaderComplaints(items);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
}

// Starts the tests with a core application and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestSyncCards)
#include "tst_synccards.moc"
