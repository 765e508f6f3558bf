/*
 * Runs XML answers held in memory through two entry points: MultistatusReader, fed piece by piece,
 * and parseMultistatus, given the whole answer. On the first path a callback collects the
 * responses, the reader is finished, and the result is flattened into one text, so two readings
 * compare as plain strings. On the second, the tests look at the flags, property texts and error
 * directly. Each test builds its own readers and results; only the constant sample is shared.
 */
#include "sync/davxml.h"

#include <QTest>

using namespace morvane::sync;

namespace {

// What the sync reads of an answer, in one text to compare: every response's href, status,
// mark and properties, then the token or the error.
QString digest(const QList<davxml::Response> &responses, const QString &token)
{
    QStringList lines;
    for (const davxml::Response &response : responses) {
        lines << QStringLiteral("%1 %2%3")
                     .arg(response.href)
                     .arg(response.status)
                     .arg(response.notUtf8 ? QStringLiteral(" pas-utf8") : QString());
        QStringList names = response.properties.keys();
        // Sorted so that the text does not depend on the order in which the container gives its
        // keys.
        names.sort();
        for (const QString &name : std::as_const(names)) {
            const davxml::Property &property = response.properties.value(name);
            // All five values go in with one arg() call, so a "%1" inside a property's text is not
            // taken for a marker.
            lines << QStringLiteral("  %1 [%2] hrefs=%3 children=%4 values=%5")
                         .arg(name,
                              property.text,
                              property.hrefs.join(u','),
                              property.children.join(u','),
                              property.childValues.join(u','));
        }
    }
    lines << QStringLiteral("token %1").arg(token);
    return lines.join(u'\n');
}

// The answer fed `chunk` bytes at a time.
QString readInChunks(const QByteArray &xml, qsizetype chunk, QString *error = nullptr)
{
    QList<davxml::Response> responses;
    // The callback appends to `responses` by reference, so the list is declared before the reader
    // and outlives it.
    davxml::MultistatusReader reader([&](davxml::Response &&response) {
        responses << std::move(response);
        return QString();
    });
    bool ok = true;
    // The last piece is whatever remains: 7 bytes by 3 go in as 3, 3 and 1. A refused piece ends
    // the loop and skips finish(), and an empty answer goes straight to finish().
    for (qsizetype at = 0; ok && at < xml.size(); at += chunk)
        ok = reader.feed(QByteArrayView(xml).sliced(at, std::min(chunk, xml.size() - at)));
    ok = ok && reader.finish();
    if (error)
        *error = reader.error();
    // A failure comes back as text too, so two readings that fail alike compare equal; callers
    // must check separately that the answer was read.
    return ok ? digest(responses, reader.syncToken()) : QStringLiteral("error ") + reader.error();
}

// Mixes a default namespace with a prefixed one, a 200 and a 404 propstat in one response, an href
// padded with spaces inside a property, markup characters in CDATA, and a response with a status
// but no propstat.
const QByteArray sample = R"(<?xml version="1.0" encoding="UTF-8"?>
<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">
 <response><href>/u/book/</href>
  <propstat><prop><resourcetype><collection/><C:addressbook/></resourcetype>
   <displayname>Carnet « été » 𝄞</displayname>
   <current-user-principal><href> /u/ </href></current-user-principal>
   <C:supported-address-data><C:address-data-type version="3.0"/></C:supported-address-data>
   </prop><status>HTTP/1.1 200 OK</status></propstat>
  <propstat><prop><getetag/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>
 <response><href>/u/book/a.vcf</href><propstat><prop><getetag>"1"</getetag>
  <C:address-data><![CDATA[BEGIN:VCARD
FN:Zoé & <Ana>
END:VCARD
]]></C:address-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>/u/book/gone.vcf</href><status>HTTP/1.1 404 Not Found</status></response>
 <sync-token>tok-2</sync-token>
</multistatus>)";

} // namespace

// The multistatus reader on its own: what it hands over, whatever the cuts of the answer as it
// arrives; bytes that are not UTF-8; and its refusals, in French.
class TestDavXml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs each `_data` slot before the slot of the same name, then calls that one once per
    // row.
    void readAlikeInAnyChunks_data();
    void readAlikeInAnyChunks();
    void bytesNotUtf8MarkTheirResponseAlone_data();
    void bytesNotUtf8MarkTheirResponseAlone();
    void refusalsAreInFrench_data();
    void refusalsAreInFrench();
};

void TestDavXml::readAlikeInAnyChunks_data()
{
    QTest::addColumn<qsizetype>("chunk");
    // The loop variable is qsizetype, not the list's int, because QTest requires a streamed value
    // to have its column's exact type. At 1, 2 or 3 bytes the four-byte 𝄞 can never arrive whole.
    for (const qsizetype chunk : {1, 2, 3, 5, 64})
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes at a time").arg(chunk))) << chunk;
}

// A cut may fall inside a tag, a multibyte character, a CDATA section's markers.
void TestDavXml::readAlikeInAnyChunks()
{
    QFETCH(qsizetype, chunk);
    // The reading in one piece is the reference. Its content is checked first, otherwise the final
    // comparison could pass on two identical errors.
    const QString whole = readInChunks(sample, sample.size());
    QVERIFY2(whole.contains(QStringLiteral("[Carnet « été » 𝄞]")), qPrintable(whole));
    QVERIFY2(whole.contains(QStringLiteral("FN:Zoé & <Ana>")), qPrintable(whole));
    // The sample has a space before this href, so an untrimmed one would print as "hrefs= /u/" and
    // not match.
    QVERIFY2(whole.contains(QStringLiteral("hrefs=/u/ ")), qPrintable(whole));
    // The element has no text: 3.0 is its version attribute.
    QVERIFY2(whole.contains(QStringLiteral("values=3.0")), qPrintable(whole));
    // The token follows at once because this response has no properties to list.
    QVERIFY2(whole.contains(QStringLiteral("/u/book/gone.vcf 404\ntoken tok-2")), qPrintable(whole));
    QVERIFY2(!whole.contains(QStringLiteral("pas-utf8")), qPrintable(whole));
    QCOMPARE(readInChunks(sample, chunk), whole);
}

void TestDavXml::bytesNotUtf8MarkTheirResponseAlone_data()
{
    QTest::addColumn<QByteArray>("text"); // of the second response's address data
    QTest::addColumn<bool>("marked");
    QTest::newRow("Latin-1") << QByteArray("Ren\xe9") << true;
    QTest::newRow("a continuation byte alone") << QByteArray("a\x80z") << true;
    // C0 AF spells "/" (U+002F) in two bytes where one is enough, which UTF-8 forbids.
    QTest::newRow("an overlong slash") << QByteArray("a\xc0\xafz") << true;
    // ED A0 80 would decode to U+D800, half of a UTF-16 pair and not a character.
    QTest::newRow("a surrogate") << QByteArray("a\xed\xa0\x80z") << true;
    QTest::newRow("beyond U+10FFFF") << QByteArray("a\xf4\x90\x80\x80z") << true;
    // The third byte never comes: the "<" of the closing tag follows, and must still be read as
    // markup for the three responses to be found.
    QTest::newRow("a character cut short") << QByteArray("a\xe2\x82") << true;
    QTest::newRow("in a CDATA section") << QByteArray("<![CDATA[Ren\xe9 <x>]]>") << true;
    // The counter-example: F0 9D 84 9E is U+1D11E, so length alone must not cause a mark.
    QTest::newRow("four bytes, well formed") << QByteArray("a\xf0\x9d\x84\x9ez") << false;
}

void TestDavXml::bytesNotUtf8MarkTheirResponseAlone()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, marked);
    // The row's bytes sit between two valid responses, so a mark that spreads either way shows.
    // The "é" of the third also proves that decoding recovers after the bad bytes.
    const QByteArray xml
        = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\" "
          "xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
          "<d:response><d:href>/b/1.vcf</d:href><d:propstat><d:prop><c:address-data>Ana"
          "</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response>"
          "<d:response><d:href>/b/2.vcf</d:href><d:propstat><d:prop><c:address-data>"
          + text
          + "</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
            "</d:response>"
            "<d:response><d:href>/b/3.vcf</d:href><d:propstat><d:prop><c:address-data>Zoé"
            "</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
            "</d:response></d:multistatus>";
    const davxml::Multistatus status = davxml::parseMultistatus(xml);
    QVERIFY2(status.ok, qPrintable(status.error));
    // QCOMPARE leaves the test on a mismatch, which keeps the at() calls below within range.
    QCOMPARE(status.responses.size(), 3);
    QCOMPARE(status.responses.at(1).notUtf8, marked);
    QVERIFY(!status.responses.at(0).notUtf8);
    QVERIFY(!status.responses.at(2).notUtf8);
    // The key is built from the namespace, not from the prefix "c" this answer happens to use.
    const QString data = davxml::key(davxml::cardNs, "address-data");
    QCOMPARE(status.responses.at(0).properties.value(data).text, QStringLiteral("Ana"));
    QCOMPARE(status.responses.at(2).properties.value(data).text, QStringLiteral("Zoé"));
    // The digest includes the mark, so this also requires a bad sequence split between pieces to
    // be judged as it is when whole.
    for (const qsizetype chunk : {1, 3})
        QCOMPARE(readInChunks(xml, chunk), readInChunks(xml, xml.size()));
}

void TestDavXml::refusalsAreInFrench_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("error");
    // 42 characters long, the base of the columns expected in the next three rows.
    const QByteArray open = "<d:multistatus xmlns:d=\"DAV:\"><d:response>";
    // 42, then 8 for the opening tag, 2 for "/a" and 11 for the wrong closing tag make 63: the
    // column is where that tag ends, and the element named is the one still open.
    QTest::newRow("tags that do not match")
        << open + "<d:href>/a</d:status></d:response></d:multistatus>"
        << "réponse XML illisible (ligne 1 : XML mal formé, lu jusqu'à la colonne 63, dans "
           "« d:href »)";
    // The column is the end of the faulty tag, 42 + 8 = 50, but d:response is named because x:href
    // never opened.
    QTest::newRow("a prefix not declared")
        << open + "<x:href>/a</x:href></d:response></d:multistatus>"
        << "réponse XML illisible (ligne 1 : XML mal formé, lu jusqu'à la colonne 50, dans "
           "« d:response »)";
    QTest::newRow("a control character")
        << open + "<d:href>/\x01</d:href></d:response></d:multistatus>"
        << "réponse XML illisible (ligne 1 : XML mal formé, lu jusqu'à la colonne 52, dans "
           "« d:href »)";
    QTest::newRow("a fault further down, in an element closed before it")
        << QByteArray("<d:multistatus xmlns:d=\"DAV:\">\n<d:response>\n<d:href>/a</d:href>\n"
                      "<d:status>HTTP/1.1 200 OK</d:stat></d:response></d:multistatus>")
        << "réponse XML illisible (ligne 4 : XML mal formé, lu jusqu'à la colonne 34, dans "
           "« d:status »)";
    // Everything received is well formed, so only the end of the input reveals the fault, and no
    // column is given.
    QTest::newRow("cut short") << QByteArray("<d:multistatus xmlns:d=\"DAV:\">\n<d:response>")
                               << "réponse XML illisible (ligne 2 : le document s'arrête avant "
                                  "sa fin)";
    QTest::newRow("empty") << QByteArray()
                           << "réponse XML illisible (ligne 1 : la réponse est "
                              "vide)";
    // Each root element takes 31 characters, so the second ends at 62, with no element open to
    // name.
    QTest::newRow("text after the end")
        << QByteArray("<d:multistatus xmlns:d=\"DAV:\"/><d:multistatus xmlns:d=\"DAV:\"/>")
        << "réponse XML illisible (ligne 1 : XML mal formé, lu jusqu'à la colonne 62, hors de "
           "tout élément)";
    // The entity is never used and the root is well formed: the DTD's presence alone is enough for
    // the refusal.
    QTest::newRow("a document type")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aa\">]>"
                      "<d:multistatus xmlns:d=\"DAV:\"/>")
        << "réponse XML illisible (ligne 1 : document XML avec DTD refusé)";
}

void TestDavXml::refusalsAreInFrench()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, error);
    const davxml::Multistatus status = davxml::parseMultistatus(xml);
    QVERIFY(!status.ok);
    // The whole message is compared, so a change of wording, line or column count in the reader
    // needs the rows above changed with it.
    QCOMPARE(status.error, error);
}

// Starts without a GUI application, so no display is needed. The .moc is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestDavXml)
#include "tst_davxml.moc"
