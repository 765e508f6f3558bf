/*
 * Checks the three formats synchronization exchanges with a server: iCalendar journal entries,
 * WebDAV multistatus XML and vCards. Fixtures go through journal::parse, davxml::parseMultistatus
 * and contactcard::parse, and the fields, outcome or error that come back are compared. For
 * journals and cards the tests then go the other way: write() gets the new values together with
 * the previous text, and its output is checked for what changed, for what had to stay, and by
 * parsing it again. The dates that decide week numbers are passed in as arguments, so those
 * results do not follow the clock. Only the stamps write() adds do, and the tests cut them out or
 * replace them before comparing whole texts.
 */
#include "sync/contactcard.h"
#include "sync/davxml.h"
#include "sync/journal.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

using namespace morvane::sync;

// What the server sends is read defensively and mapped onto the file's fields; what goes up
// keeps what Morvane does not own.
class TestSyncFormats : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs slots by name: the one ending in _data fills a table first, then its partner
    // runs once for each row. Renaming one of a pair without the other breaks the link.
    void journalIsReadAsMemo_data();
    void journalIsReadAsMemo();
    void journalUpdateKeepsForeignLines();
    void hostileXmlIsRefused_data();
    void hostileXmlIsRefused();
    void multistatusIsRead();
    void cardUpdateKeepsForeignProperties();
    void cardIsReadByType_data();
    void cardIsReadByType();
    void cardOfNoPersonIsSetApart_data();
    void cardOfNoPersonIsSetApart();
    void cardRewriteKeepsWhatWasTyped_data();
    void cardRewriteKeepsWhatWasTyped();
    void nameKeepsItsParts_data();
    void nameKeepsItsParts();
    void journalRewriteKeepsAnotherProgramsEntry_data();
    void journalRewriteKeepsAnotherProgramsEntry();
};

namespace {

// The lines passed in must each end in CRLF, since END:VJOURNAL is glued on right behind them. The
// fixed UID x1 lets tests see whether an entry kept its identity.
QByteArray calendar(const QByteArray &journalLines)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VJOURNAL\r\n"
           "UID:x1\r\n"
           + journalLines + "END:VJOURNAL\r\nEND:VCALENDAR\r\n";
}

// Lets fixtures be written with plain line feeds. Text that already holds CRLF must not pass
// through, as it would end up with a doubled carriage return. An escaped \n inside a value is a
// backslash and a letter, so it is left alone.
QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

} // namespace

// The kind, number and text columns count only for rows whose outcome is Memo; the others fill
// them with 0 and empty strings that are never compared.
void TestSyncFormats::journalIsReadAsMemo_data()
{
    QTest::addColumn<QByteArray>("ics");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");

    // Enum values travel as int, so the table needs no metatype for them.
    const int memo = int(journal::Parsed::Outcome::Memo);
    const int weekly = int(ItemKind::WeeklyMemo);
    const int pad = int(ItemKind::PadArea);
    // The title says 3 and the mark says 12: the mark wins. The text also shows the escapes being
    // undone: backslash-comma and backslash-semicolon lose their backslash, and backslash-n
    // becomes a real line break.
    QTest::newRow("week property wins over summary")
        << calendar("SUMMARY:Semaine 3\r\nX-MORVANE-WEEK:12\r\nDESCRIPTION:a\\, b\\; c\\nd\r\n")
        << memo << weekly << "12"
        << "a, b; c\nd";
    QTest::newRow("summary names the week")
        << calendar("SUMMARY:Semaine 7\r\nDESCRIPTION:x\r\n") << memo << weekly << "7"
        << "x";
    // The file takes any week number: Morvane's mark carries it as it is, never a date.
    for (const char *week : {"0", "53", "54", "99", "-3"})
        QTest::addRow("week %s travels as it is", week)
            << calendar("SUMMARY:Semaine " + QByteArray(week)
                        + "\r\nDTSTART;VALUE=DATE:20260101\r\n"
                          "X-MORVANE-WEEK:"
                        + QByteArray(week) + "\r\nDESCRIPTION:x\r\n")
            << memo << weekly << week << "x";
    // The two sources disagree here. With weeks running from Saturday, as journal::write dates
    // them, 26 July 2027 lies in week 31, which starts on 24 July, so a result of 30 can only come
    // from the title.
    QTest::newRow("another program's title names the week, not its date")
        << calendar("SUMMARY:Semaine 30\r\nDTSTART;VALUE=DATE:20270726\r\nDESCRIPTION:x\r\n")
        << memo << weekly << "30"
        << "x";
    // "Courses" names no week, so the date decides. Week 1 of 2024 starts on Saturday 30 December
    // 2023; 15 March is 76 days later, which is ten full weeks and six days, hence week 11.
    QTest::newRow("another device's entry: week of its date")
        << calendar("SUMMARY:Courses\r\nDTSTART;VALUE=DATE:20240315\r\nDESCRIPTION:pain\r\n")
        << memo << weekly << "11"
        << "pain";
    // With no mark, title or date, the day given to parse() is the last resort: 1 July 2026, which
    // falls in week 27.
    QTest::newRow("no date: the week of today")
        << calendar("DESCRIPTION:vite\r\n") << memo << weekly << "27"
        << "vite";
    QTest::newRow("memo pad area")
        << calendar("SUMMARY:Mémo 3\r\nX-MORVANE-PAD:3\r\nDESCRIPTION:bloc\r\n") << memo << pad
        << "3"
        << "bloc";
    // Unfolding removes the line break and the one space after it, so the space in "un deux" is
    // the one before the break. A second DESCRIPTION is added after a line feed instead of
    // replacing the first.
    QTest::newRow("folded description, several descriptions joined")
        << calendar("X-MORVANE-WEEK:2\r\nDESCRIPTION:un \r\n deux\r\nDESCRIPTION:trois\r\n") << memo
        << weekly << "2"
        << "un deux\ntrois";
    // A well-formed calendar holding something else is told apart from a broken one: the outcome
    // is NotJournal, not Malformed.
    QTest::newRow("an event is no memo")
        << QByteArray("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nSUMMARY:x\r\nEND:VEVENT\r\n"
                      "END:VCALENDAR\r\n")
        << int(journal::Parsed::Outcome::NotJournal) << 0 << ""
        << "";
    const int malformed = int(journal::Parsed::Outcome::Malformed);
    QTest::newRow("no end") << QByteArray("BEGIN:VCALENDAR\r\nBEGIN:VJOURNAL\r\nUID:e\r\n")
                            << malformed << 0 << ""
                            << "";
    // The property name has no colon after it; a single such line makes the whole entry malformed
    // instead of being skipped.
    QTest::newRow("line without value") << calendar("DESCRIPTION\r\n") << malformed << 0 << ""
                                        << "";
    QTest::newRow("not a calendar") << QByteArray("<html>oops</html>") << malformed << 0 << ""
                                    << "";
    // Each BEGIN has its END, but the calendar closes while the journal inside it is still open.
    // Counting pairs would accept this, so the nesting order has to be checked.
    QTest::newRow("crossed components")
        << QByteArray("BEGIN:VCALENDAR\r\nBEGIN:VJOURNAL\r\nEND:VCALENDAR\r\nEND:VJOURNAL\r\n")
        << malformed << 0 << ""
        << "";
}

void TestSyncFormats::journalIsReadAsMemo()
{
    QFETCH(QByteArray, ics);
    QFETCH(int, outcome);
    QFETCH(int, kind);
    QFETCH(QString, number);
    QFETCH(QString, text);

    // The day is fixed so that the row without a date gives week 27 whenever the test is run.
    const journal::Parsed parsed = journal::parse(ics, QDate(2026, 7, 1));
    QCOMPARE(int(parsed.outcome), outcome);
    // A malformed entry must come with a message. The other outcomes are not asked for one.
    if (parsed.outcome == journal::Parsed::Outcome::Malformed)
        QVERIFY(!parsed.error.isEmpty());
    if (parsed.outcome != journal::Parsed::Outcome::Memo)
        return;
    QCOMPARE(int(parsed.content.kind), kind);
    // The order of the values is part of the contract: the week or pad number first, then the
    // text.
    QCOMPARE(parsed.content.values, QStringList({number, text}));
}

void TestSyncFormats::journalUpdateKeepsForeignLines()
{
    // This entry has no DTSTART, so the one looked for below must have been added by write().
    // CATEGORIES and ATTACH stand for properties that ItemContent has no place for.
    const QByteArray previous = calendar("SUMMARY:Semaine 5\r\nX-MORVANE-WEEK:5\r\n"
                                         "CATEGORIES:travail\r\nDESCRIPTION:ancien\r\n"
                                         "ATTACH:https://example.org/a.pdf\r\n");
    // The UID argument is only for entries that have none yet. Here the previous text brings x1,
    // and taking "ignored" instead would turn the update into a different entry for the server.
    const QByteArray written = journal::write({ItemKind::WeeklyMemo, {"5", "nouveau"}},
                                              QStringLiteral("ignored"),
                                              QDate(2024, 3, 14),
                                              previous);
    QVERIFY(written.contains("UID:x1\r\n"));
    QVERIFY(!written.contains("ignored"));
    QVERIFY(written.contains("CATEGORIES:travail\r\n"));
    QVERIFY(written.contains("ATTACH:https://example.org/a.pdf\r\n"));
    QVERIFY(written.contains("DESCRIPTION:nouveau\r\n"));
    // The old description has to be gone, not just followed by the new one: parse() joins several
    // descriptions, so a leftover would come back as part of the memo.
    QVERIFY(!written.contains("ancien"));
    // Week 5 of 2024: 1 January + 28 days - 2 days.
    QVERIFY(written.contains("DTSTART;VALUE=DATE:20240127\r\n"));
    // The title is replaced where it stood; a second SUMMARY beside it would leave two titles in
    // one entry.
    QCOMPARE(written.count("SUMMARY:"), 1);
    const journal::Parsed back = journal::parse(written, QDate(2024, 3, 14));
    QCOMPARE(back.content.values, QStringList({"5", "nouveau"}));
}

void TestSyncFormats::hostileXmlIsRefused_data()
{
    QTest::addColumn<QByteArray>("xml");
    // Apart from its declarations the document is well formed, so those are what gets it refused.
    // Each level multiplies by ten: a is 10 characters, b is 100 and c is 1000, and further levels
    // would grow the same way.
    QTest::newRow("entity expansion")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">"
                      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>&c;</d:href>"
                      "</d:response></d:multistatus>");
    // The entity names a local file. Its content must never end up in an href, so the answer is
    // refused as a whole rather than read with the entity left empty.
    QTest::newRow("external entity")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM "
                      "\"file:///etc/passwd\">]><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                      "<d:href>&x;</d:href></d:response></d:multistatus>");
    // Five named elements and 200 more inside them leave 205 open at once, with none closed.
    QByteArray deep = "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:propstat><d:prop>"
                      "<d:x>";
    for (int i = 0; i < 200; ++i)
        deep += "<d:y>";
    QTest::newRow("nesting without end") << deep;
    // Every tag present is correct, but the text stops before the closing ones, as when a
    // connection drops. The part already read must not pass for a full answer.
    QTest::newRow("truncated") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>");
}

void TestSyncFormats::hostileXmlIsRefused()
{
    QFETCH(QByteArray, xml);
    const davxml::Multistatus status = davxml::parseMultistatus(xml);
    QVERIFY(!status.ok);
    // A refusal has to say why: callers get a message along with ok being false.
    QVERIFY(!status.error.isEmpty());
}

void TestSyncFormats::multistatusIsRead()
{
    // DAV: is the default namespace here, while the refused samples use the prefix d. Properties
    // are looked up by namespace and local name, so the prefix a server picks makes no difference.
    const QByteArray xml = R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">
 <response><href>/u/book/</href>
  <propstat><prop><resourcetype><collection/><C:addressbook/></resourcetype>
   <displayname>Morvane</displayname>
   <supported-report-set><supported-report><report><sync-collection/></report></supported-report>
   </supported-report-set></prop><status>HTTP/1.1 200 OK</status></propstat>
  <propstat><prop><C:supported-address-data/></prop><status>HTTP/1.1 404 Not Found</status>
  </propstat></response>
 <response><href>/u/book/gone.vcf</href><status>HTTP/1.1 404 Not Found</status></response>
 <sync-token>tok-2</sync-token>
</multistatus>)";
    const davxml::Multistatus status = davxml::parseMultistatus(xml);
    QVERIFY2(status.ok, qPrintable(status.error));
    // The token stands beside the responses, after the last of them, and not inside one.
    QCOMPARE(status.syncToken, QStringLiteral("tok-2"));
    QCOMPARE(status.responses.size(), 2);
    const davxml::Response &book = status.responses.at(0);
    QCOMPARE(book.href, QStringLiteral("/u/book/"));
    // The children of a property are the elements directly inside it, which is enough for
    // resourcetype, where the collection types are listed flat.
    QVERIFY(book.properties.value(davxml::key(davxml::davNs, "resourcetype"))
                .children.contains(davxml::key(davxml::cardNs, "addressbook")));
    QCOMPARE(book.properties.value(davxml::key(davxml::davNs, "displayname")).text,
             QStringLiteral("Morvane"));
    // sync-collection lies three levels down, inside supported-report and report, so it is looked
    // for among the descendants; the direct children would not show it.
    QVERIFY(book.properties.value(davxml::key(davxml::davNs, "supported-report-set"))
                .descendants.contains(davxml::key(davxml::davNs, "sync-collection")));
    // A property answered 404 is no property.
    QVERIFY(!book.properties.contains(davxml::key(davxml::cardNs, "supported-address-data")));
    // This response has no propstat: its status sits directly under it and speaks for the item
    // itself, which is gone.
    QCOMPARE(status.responses.at(1).status, 404);
}

void TestSyncFormats::cardUpdateKeepsForeignProperties()
{
    // Three telephones and two e-mail addresses, while the file has room for one telephone, one
    // mobile, one fax and one e-mail. What does not fit must survive the update.
    const QByteArray previous = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:abc-1\r\nFN:Jean Dupont\r\n"
                                "N:Dupont;Jean;;;\r\nTEL;TYPE=CELL:06 00\r\n"
                                "TEL;TYPE=WORK,VOICE:01 11\r\nTEL;TYPE=HOME:01 22\r\n"
                                "EMAIL:jean@example.org\r\nEMAIL:autre@example.org\r\n"
                                "item1.ADR;TYPE=HOME:;;1 rue de la Paix;Paris;;75002;France\r\n"
                                "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\r\nEND:VCARD\r\n";
    // Only the telephone differs from the card. The values run name, telephone, e-mail, fax,
    // mobile, so "01 99" belongs to the first number that is neither mobile nor fax, the
    // WORK,VOICE one.
    const ItemContent edited{ItemKind::Person,
                             {"Jean Dupont", "01 99", "jean@example.org", "", "06 00"}};
    // Version 4.0 and the UID "new" are both offered, and both give way to what the previous card
    // already has.
    const QByteArray written
        = contactcard::write(edited, QStringLiteral("new"), contactcard::Version::V40, previous);
    QVERIFY(written.contains("VERSION:3.0\r\n"));
    QVERIFY(written.contains("UID:abc-1\r\n"));
    QVERIFY(written.contains("TEL;TYPE=WORK,VOICE:01 99\r\n"));
    QVERIFY(!written.contains("01 11")); // the telephone it replaces
    // The second telephone is not shown in the file, so its absence from the values must not be
    // taken for a deletion. The same goes for the second e-mail address.
    QVERIFY(written.contains("TEL;TYPE=HOME:01 22\r\n"));
    QVERIFY(written.contains("EMAIL:autre@example.org\r\n"));
    QVERIFY(written.contains("item1.ADR;TYPE=HOME:;;1 rue de la Paix;Paris;;75002;France\r\n"));
    QVERIFY(written.contains("PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\r\n"));
    const contactcard::Parsed back = contactcard::parse(written);
    QVERIFY2(back.ok, qPrintable(back.error));
    QCOMPARE(back.content, edited);

    // A copy beside the original takes a UID of its own.
    const QByteArray copy = contactcard::write(edited,
                                               QStringLiteral("copy-2"),
                                               contactcard::Version::V30,
                                               previous,
                                               true);
    QVERIFY(copy.contains("VERSION:3.0\r\n"));
    QVERIFY(copy.contains("UID:copy-2\r\n"));
    QVERIFY(!copy.contains("abc-1"));
}

void TestSyncFormats::cardIsReadByType_data()
{
    QTest::addColumn<QByteArray>("vcf");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<bool>("ok");

    // The number loses its tel: scheme. "fax,work" counts as a fax even though it is also a work
    // number, so the untyped TEL after it becomes the telephone.
    QTest::newRow("4.0 with tel URIs")
        << QByteArray("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ana\r\nTEL;VALUE=uri;TYPE=cell:tel:+33"
                      "600\r\nTEL;TYPE=\"fax,work\":01 02\r\nTEL:01 03\r\nEND:VCARD\r\n")
        << QStringList{"Ana", "01 03", "", "01 02", "+33600"} << true;
    // Version 2.1 writes types without TYPE=. With no FN, the name is built from N, given name
    // first: "Martin;Paul" gives "Paul Martin".
    QTest::newRow("2.1 bare types, no FN")
        << QByteArray("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Martin;Paul\r\nTEL;CELL:0611\r\n"
                      "TEL;HOME:0144\r\nEMAIL;INTERNET:p@example.org\r\nEND:VCARD\r\n")
        << QStringList{"Paul Martin", "0144", "p@example.org", "", "0611"} << true;
    // Nothing is trimmed or collapsed. If it were, the value read back would differ from the typed
    // one and look like a change.
    QTest::newRow("spaces as typed")
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nFN: Ana  Lopez \r\nTEL:01 02 \r\n"
                      "EMAIL: a@example.org\r\nEND:VCARD\r\n")
        << QStringList{" Ana  Lopez ", "01 02 ", " a@example.org", "", ""} << true;
    // Neither card is picked over the other: the item is refused, so no values are expected.
    QTest::newRow("two cards in one item")
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n"
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nEND:VCARD\r\n")
        << QStringList() << false;
    // NOTE is none of the five values, yet a charset that cannot be decoded there still refuses
    // the whole card.
    QTest::newRow("unknown charset")
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nNOTE;CHARSET=X-MARTIAN:x\r\n"
                      "END:VCARD\r\n")
        << QStringList() << false;
}

void TestSyncFormats::cardIsReadByType()
{
    QFETCH(QByteArray, vcf);
    QFETCH(QStringList, values);
    QFETCH(bool, ok);
    const contactcard::Parsed parsed = contactcard::parse(vcf);
    QCOMPARE(parsed.ok, ok);
    if (ok) {
        QVERIFY(parsed.person);
        QCOMPARE(parsed.content.values, values);
    } else {
        QVERIFY(!parsed.error.isEmpty());
    }
}

// Rows give only the lines that decide; the test adds the name, the telephone and the envelope
// around them.
void TestSyncFormats::cardOfNoPersonIsSetApart_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<bool>("person");
    QTest::newRow("group") << QByteArray("VERSION:4.0\r\nKIND:group\r\nMEMBER:urn:uuid:a\r\n")
                           << false;
    QTest::newRow("organisation") << QByteArray("VERSION:4.0\r\nKIND:org\r\n") << false;
    // The capital letter shows that the kind is compared without regard to case.
    QTest::newRow("place") << QByteArray("VERSION:4.0\r\nKIND:Location\r\n") << false;
    // Version 3.0 has no KIND property, so the group is recognized by the extension property. The
    // row "no kind" has the same N without it and stays a person, so the name alone decides
    // nothing.
    QTest::newRow("3.0 group of an Apple address book")
        << QByteArray("VERSION:3.0\r\nN:Amis;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:a\r\n")
        << false;
    QTest::newRow("individual") << QByteArray("VERSION:4.0\r\nKIND:individual\r\n") << true;
    QTest::newRow("no kind") << QByteArray("VERSION:3.0\r\nN:Amis;;;;\r\n") << true;
}

void TestSyncFormats::cardOfNoPersonIsSetApart()
{
    QFETCH(QByteArray, lines);
    QFETCH(bool, person);
    // Every card gets an FN and a TEL, so there would be values to read if a group were taken for
    // a person.
    const contactcard::Parsed parsed = contactcard::parse("BEGIN:VCARD\r\n" + lines
                                                          + "FN:Amis\r\nTEL:01\r\nEND:VCARD\r\n");
    // A card that is no person is still a valid one: ok stays true and only person is false, which
    // keeps it apart from a read error.
    QVERIFY2(parsed.ok, qPrintable(parsed.error));
    QCOMPARE(parsed.person, person);
    QCOMPARE(!parsed.content.values.isEmpty(), person);
}

void TestSyncFormats::cardRewriteKeepsWhatWasTyped_data()
{
    QTest::addColumn<QByteArray>("previous");
    // Name, telephone, e-mail, fax, mobile as the file has them now.
    QTest::addColumn<QStringList>("values");
    // "REV:now" stands for the time of the writing.
    QTest::addColumn<QByteArray>("written");

    // The card carries two REV lines. The expected results have just one, at the place of the
    // first.
    const QByteArray fontaine = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:f-1\n"
                                     "FN:Dr. Anne-Sophie de la Fontaine\n"
                                     "N:de la Fontaine;Anne-Sophie;;Dr.;\n"
                                     "TEL;TYPE=WORK,VOICE:01 11\nTEL;TYPE=CELL,pref:06 00\n"
                                     "EMAIL;TYPE=home:anne@example.org\n"
                                     "REV:20240101T000000Z\nREV:20231231T000000Z\nEND:VCARD\n");
    const QString name = QStringLiteral("Dr. Anne-Sophie de la Fontaine");
    // Expected on every rewritten card, right after VERSION, whether the card had another
    // program's PRODID or none.
    const QByteArray prodid = "PRODID:" + davxml::productId() + "\n";
    QTest::newRow("a number changed: the name's parts and every TYPE stay, REV is now")
        << fontaine << QStringList{name, "01 99", "anne@example.org", "", "06 00"}
        << crlf("BEGIN:VCARD\nVERSION:3.0\n" + prodid
                + "UID:f-1\nFN:Dr. Anne-Sophie de la Fontaine\n"
                  "N:de la Fontaine;Anne-Sophie;;Dr.;\nTEL;TYPE=WORK,VOICE:01 99\n"
                  "TEL;TYPE=CELL,pref:06 00\nEMAIL;TYPE=home:anne@example.org\nREV:now\n"
                  "END:VCARD\n");
    // "Dr." and "Anne-Sophie" are found again in the new name and keep their fields; what is left,
    // "Fontaine", becomes the family name.
    QTest::newRow("renamed: FN and N in their places, N keeps the parts still named")
        << fontaine
        << QStringList{"Dr. Anne-Sophie Fontaine", "01 11", "anne@example.org", "", "06 00"}
        << crlf("BEGIN:VCARD\nVERSION:3.0\n" + prodid
                + "UID:f-1\nFN:Dr. Anne-Sophie Fontaine\nN:Fontaine;Anne-Sophie;;Dr.;\n"
                  "TEL;TYPE=WORK,VOICE:01 11\nTEL;TYPE=CELL,pref:06 00\n"
                  "EMAIL;TYPE=home:anne@example.org\nREV:now\nEND:VCARD\n");
    // The empty e-mail and mobile remove their lines, while the fax, which had no line to replace,
    // goes in at the end, just before END:VCARD.
    QTest::newRow("emptied and new fields: the emptied property goes, the new one is added")
        << fontaine << QStringList{name, "01 11", "", "01 12", ""}
        << crlf("BEGIN:VCARD\nVERSION:3.0\n" + prodid
                + "UID:f-1\nFN:Dr. Anne-Sophie de la Fontaine\n"
                  "N:de la Fontaine;Anne-Sophie;;Dr.;\nTEL;TYPE=WORK,VOICE:01 11\nREV:now\n"
                  "TEL;TYPE=fax:01 12\nEND:VCARD\n");
    // Version 4.0 is asked for, but the card stays in its own version, where ENCODING=b is a valid
    // way to carry the photo.
    QTest::newRow("3.0 stays 3.0 with its inline photo, its PRODID Morvane's")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Apple Inc.//iPhone OS 17.2//EN\nUID:p-1\n"
                "FN:Paul\nN:;Paul;;;\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\n"
                "TEL;TYPE=HOME:01\nEND:VCARD\n")
        << QStringList{"Paul", "02", "", "", ""}
        << crlf("BEGIN:VCARD\nVERSION:3.0\n" + prodid
                + "UID:p-1\nFN:Paul\nN:;Paul;;;\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\n"
                  "TEL;TYPE=HOME:02\nREV:now\nEND:VCARD\n");
    // Without FN and UID the card would lack what the written form needs, so both are added at the
    // end. The comma in the note gains a backslash, the bare CELL becomes TYPE=CELL, and the
    // photo's type moves into the URI as image/png.
    QTest::newRow("2.1 converted whole: base64 becomes a data: URI, the value escaped")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nN:Martin;Paul\nTEL;CELL:0611\n"
                "NOTE:un, deux\nPHOTO;ENCODING=BASE64;TYPE=PNG:iVBORw0KGgo=\nEND:VCARD\n")
        << QStringList{"Paul Martin", "", "", "", "0622"}
        << crlf("BEGIN:VCARD\nVERSION:4.0\n" + prodid
                + "N:Martin;Paul\nTEL;TYPE=CELL:0622\n"
                  "NOTE:un\\, deux\nPHOTO:data:image/png;base64,iVBORw0KGgo=\n"
                  "FN:Paul Martin\nUID:new\nREV:now\nEND:VCARD\n");
    // Spaces cannot stand in a URI, so each becomes %20 and is turned back on reading; the
    // parentheses may stay. The number typed in the file therefore survives the round trip.
    QTest::newRow("4.0 tel URI changed: still a tel URI, its parameters as spelled")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nUID:u-4\nFN:Ana\n"
                "TEL;VALUE=uri;TYPE=\"cell,work\":tel:+33600\nEND:VCARD\n")
        << QStringList{"Ana", "", "", "", "+33 6 01 (bureau)"}
        << crlf("BEGIN:VCARD\nVERSION:4.0\n" + prodid
                + "UID:u-4\nFN:Ana\nTEL;VALUE=uri;TYPE=\"cell,work\":tel:+33%206%2001%20(bureau)\n"
                  "REV:now\nEND:VCARD\n");
    // What another program wrote as it liked: quotes where none are needed, its case, its
    // folding, an escaped line break in a quoted parameter.
    const QByteArray apple = crlf(
        "BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Apple Inc.//Mac OS X 10.15//EN\nN:Lopez;Ana;;;\n"
        "FN:Ana Lopez\nitem1.ADR;type=HOME;type=pref;LABEL=\"1 place X\\nLyon\":;;1 place "
        "X;Lyon;;;\n"
        "item1.X-ABLabel:_$!<HomePage>!$_\nitem2.TEL;type=\"CELL\";type=VOICE:06 00\n"
        "NOTE:une note assez longue pour avoir été pliée par le programme qui\n  l'a écrite\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsL\n"
        " DBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA\n"
        "REV:2024-01-01T00:00:00Z\nEND:VCARD\n");
    // Only the mobile's digits, PRODID and REV change, and a UID is added as there was none. Folds
    // stay where they were, so a line that was not edited must be copied as received, not taken
    // apart and put together again.
    QTest::newRow("another program's lines come back byte for byte")
        << apple << QStringList{"Ana Lopez", "", "", "", "06 11"}
        << crlf("BEGIN:VCARD\nVERSION:3.0\n" + prodid
                + "N:Lopez;Ana;;;\nFN:Ana Lopez\n"
                  "item1.ADR;type=HOME;type=pref;LABEL=\"1 place X\\nLyon\":;;1 place X;Lyon;;;\n"
                  "item1.X-ABLabel:_$!<HomePage>!$_\nitem2.TEL;type=\"CELL\";type=VOICE:06 11\n"
                  "NOTE:une note assez longue pour avoir été pliée par le programme qui\n  l'a "
                  "écrite\n"
                  "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/"
                  "2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsL\n"
                  " DBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA\n"
                  "REV:now\nUID:new\nEND:VCARD\n");
}

// Over another device's card, only what changed in the file is rewritten.
void TestSyncFormats::cardRewriteKeepsWhatWasTyped()
{
    QFETCH(QByteArray, previous);
    QFETCH(QStringList, values);
    QFETCH(QByteArray, written);
    const ItemContent content{ItemKind::Person, values};
    // REV holds whole seconds, so a card written at 10.7 seconds is stamped 10 and would seem
    // older than its own start. One second of slack on each side absorbs that.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QByteArray card
        = contactcard::write(content, QStringLiteral("new"), contactcard::Version::V40, previous);
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    static const QRegularExpression rev(QStringLiteral("\r\nREV:([0-9]{8}T[0-9]{6}Z)\r\n"));
    const QRegularExpressionMatch stamp = rev.match(QString::fromUtf8(card));
    QVERIFY2(stamp.hasMatch(), card.constData());
    QDateTime revised = QDateTime::fromString(stamp.captured(1),
                                              QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The Z in the format is a quoted literal, so the parsed time counts as local. Setting the
    // spec keeps the digits and declares them UTC; converting would shift them by the local
    // offset.
    revised.setTimeSpec(Qt::UTC);
    QVERIFY2(revised >= before && revised <= after, qPrintable(stamp.captured(1)));
    // The stamp is always 16 characters: eight for the date, T, six for the time and Z. Putting
    // "now" in its place lets the rest of the card be compared whole, order of lines included.
    QCOMPARE(QString::fromUtf8(card).replace(stamp.capturedStart(1), 16, QStringLiteral("now")),
             QString::fromUtf8(written));
    const contactcard::Parsed back = contactcard::parse(card);
    QVERIFY2(back.ok, qPrintable(back.error));
    QCOMPARE(back.content, content);
    // Nothing changed: the card is written as it came, its REV too.
    QCOMPARE(contactcard::write(content, QStringLiteral("new"), contactcard::Version::V40, card),
             card);
}

void TestSyncFormats::nameKeepsItsParts_data()
{
    QTest::addColumn<QString>("previous");  // N's value before
    QTest::addColumn<QString>("name");      // the new Nom_pers
    QTest::addColumn<QStringList>("parts"); // family, given, additional, prefixes, suffixes

    // The known parts are taken off first, "Dr." and "Anne-Sophie"; "Martin" is left and fills the
    // family name.
    QTest::newRow("family name changed")
        << "de la Fontaine;Anne-Sophie;;Dr.;"
        << "Dr. Anne-Sophie Martin" << QStringList{"Martin", "Anne-Sophie", "", "Dr.", ""};
    QTest::newRow("given name changed")
        << "Dupont;Jean;;;"
        << "Paul Dupont" << QStringList{"Dupont", "Paul", "", "", ""};
    // Given and family name are both found, so the word between them can only be an additional
    // name.
    QTest::newRow("a middle name added")
        << "Dupont;Jean;;;"
        << "Jean Pierre Dupont" << QStringList{"Dupont", "Jean", "Pierre", "", ""};
    QTest::newRow("another middle name after the one kept")
        << "Dupont;Jean;Pierre;;"
        << "Jean Pierre Marie Dupont" << QStringList{"Dupont", "Jean", "Pierre Marie", "", ""};
    // Only the outer parts are recognized. Nothing tells where "Coretta Scott" divides, so it goes
    // whole into the family name rather than being split by guess.
    QTest::newRow("prefix and suffix kept, the rest new")
        << "Luther King;Martin;;Dr.;Jr."
        << "Dr. Coretta Scott Jr." << QStringList{"Coretta Scott", "", "", "Dr.", "Jr."};
    QTest::newRow("prefix dropped") << "Dupont;Jean;;M.;"
                                    << "Jean Dupont" << QStringList{"Dupont", "Jean", "", "", ""};
    QTest::newRow("family name dropped") << "Dupont;Jean;;;"
                                         << "Jean" << QStringList{"", "Jean", "", "", ""};
    QTest::newRow("spaces typed set aside")
        << "Dupont;Jean;;;"
        << "  Jean   Durand " << QStringList{"Durand", "Jean", "", "", ""};
    // The old family field holds a full name and there is no given name, so the new one is stored
    // the same way. "Jean" is not split off, although it begins both.
    QTest::newRow("a name Morvane wrote takes the whole new name")
        << "Jean Dupont;;;;"
        << "Jean Durand" << QStringList{"Jean Durand", "", "", "", ""};
    // Parts match as wholes: "Anne" is not "Anne-Sophie" and "Fontaine" is not "de la Fontaine".
    QTest::newRow("nothing kept: the whole name as family name")
        << "de la Fontaine;Anne-Sophie;;Dr.;"
        << "Anne Fontaine" << QStringList{"Anne Fontaine", "", "", "", ""};
    QTest::newRow("case counts: a respelled given name is a new one")
        << "Dupont;jean;;;"
        << "Jean Dupont" << QStringList{"Dupont", "Jean", "", "", ""};
    QTest::newRow("no N before") << ""
                                 << "Ana Lopez" << QStringList{"Ana Lopez", "", "", "", ""};
    // The result has five parts even when all are empty.
    QTest::newRow("emptied") << "Dupont;Jean;;;"
                             << "" << QStringList{"", "", "", "", ""};
}

void TestSyncFormats::nameKeepsItsParts()
{
    QFETCH(QString, previous);
    QFETCH(QString, name);
    QFETCH(QStringList, parts);
    // Splitting an empty string gives a list with one empty entry, not an empty list, so a card
    // without N has to be handled apart.
    const QStringList before = previous.isEmpty() ? QStringList() : previous.split(u';');
    QCOMPARE(contactcard::nameParts(before, name), parts);
}

void TestSyncFormats::journalRewriteKeepsAnotherProgramsEntry_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written"); // its DTSTAMP left out

    // 8 January 2024 is a Monday and lies in week 2, which Morvane would date Saturday 6 January.
    // Moving the start there would put it at odds with the rule's BYDAY=MO. No week mark is added
    // either.
    QTest::newRow("another program's weekly meeting keeps its title, start and rule")
        << calendar("DTSTAMP:20240101T000000Z\r\nSUMMARY:Réunion hebdo\r\n"
                    "DTSTART;VALUE=DATE:20240108\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                    "DESCRIPTION:ordre du jour\r\n")
        << "ordre du jour, modifié"
        << calendar("SUMMARY:Réunion hebdo\r\nDTSTART;VALUE=DATE:20240108\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                    "DESCRIPTION:ordre du jour\\, modifié\r\n");
    QTest::newRow("another program's entry without a title keeps its start and rule")
        << calendar("DTSTAMP:20250310T080000Z\r\nDTSTART;VALUE=DATE:20250310\r\n"
                    "RRULE:FREQ=WEEKLY;COUNT=4\r\nDESCRIPTION:relevés\r\n")
        << "relevés faits"
        << calendar("DTSTART;VALUE=DATE:20250310\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
                    "DESCRIPTION:relevés faits\r\n");
    // The title looks like Morvane's own, but there is no mark, so the start stays. Rewriting it
    // for week 30 of 2024 would move the entry to 20 July 2024.
    QTest::newRow("another program's \"Semaine 30\" keeps its Monday")
        << calendar("DTSTAMP:20270701T080000Z\r\nSUMMARY:Semaine 30\r\n"
                    "DTSTART;VALUE=DATE:20270726\r\nDESCRIPTION:congés\r\n")
        << "congés, retour lundi"
        << calendar("SUMMARY:Semaine 30\r\nDTSTART;VALUE=DATE:20270726\r\n"
                    "DESCRIPTION:congés\\, retour lundi\r\n");
    // The mark alone does not make the entry Morvane's: the title is not "Semaine 2", so the title
    // and start are left as found.
    QTest::newRow("an entry an earlier Morvane marked keeps its title, start and mark")
        << calendar("DTSTAMP:20240101T000000Z\r\nSUMMARY:Réunion\r\n"
                    "DTSTART;VALUE=DATE:20240108\r\nX-MORVANE-WEEK:2\r\nDESCRIPTION:a\r\n")
        << "b"
        << calendar("SUMMARY:Réunion\r\nDTSTART;VALUE=DATE:20240108\r\nX-MORVANE-WEEK:2\r\n"
                    "DESCRIPTION:b\r\n");
    // Title and mark agree, so the start is worked out again: 98 weeks after Saturday 30 December
    // 2023 is 15 November 2025. The number may run past the year's end and is not wrapped.
    QTest::newRow("Morvane's own entry of week 99 keeps its number")
        << calendar("DTSTAMP:20240101T000000Z\r\nSUMMARY:Semaine 99\r\n"
                    "DTSTART;VALUE=DATE:20251117\r\nX-MORVANE-WEEK:99\r\nDESCRIPTION:a\r\n")
        << "b"
        << calendar("SUMMARY:Semaine 99\r\nDTSTART;VALUE=DATE:20251115\r\nX-MORVANE-WEEK:99\r\n"
                    "DESCRIPTION:b\r\n");
    // The start moves from week 2 of 2023 to week 2 of 2024, as the year is taken from the day
    // passed to write().
    QTest::newRow("Morvane's own entry is rewritten whole")
        << calendar("DTSTAMP:20240101T000000Z\r\nSUMMARY:Semaine 2\r\n"
                    "DTSTART;VALUE=DATE:20230107\r\nX-MORVANE-WEEK:2\r\nDESCRIPTION:a\r\n")
        << "b"
        << calendar("SUMMARY:Semaine 2\r\nDTSTART;VALUE=DATE:20240106\r\nX-MORVANE-WEEK:2\r\n"
                    "DESCRIPTION:b\r\n");
}

void TestSyncFormats::journalRewriteKeepsAnotherProgramsEntry()
{
    QFETCH(QByteArray, previous);
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    const QDate today(2024, 3, 14);
    const journal::Parsed read = journal::parse(previous, today);
    QCOMPARE(read.outcome, journal::Parsed::Outcome::Memo);
    // Starting from what was read and changing only the text leaves the number as parse() found
    // it, which is how an edit in the file reaches write().
    ItemContent content = read.content;
    content.values[1] = text;
    const QByteArray entry = journal::write(content, QStringLiteral("ignored"), today, previous);
    // Checked before the stamp is cut out, because the removal below would drop a second DTSTAMP
    // unnoticed.
    QCOMPARE(entry.count("DTSTAMP:"), 1);
    QCOMPARE(QString::fromUtf8(entry)
                 .remove(QRegularExpression(QStringLiteral("DTSTAMP:[0-9TZ]+\r\n")))
                 .toUtf8(),
             written);
    // Reading the entry again must give the same number too, so a kept foreign title or start may
    // not lead to another week than before.
    QCOMPARE(journal::parse(entry, today).content, content);
}

// Provides a main() with a core application and no GUI. The moc include after it is needed because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncFormats)
#include "tst_syncformats.moc"
