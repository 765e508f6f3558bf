/*
 * Table-driven Qt tests of the sync planner. For the planner tests, an Input is assembled from
 * what the last pass remembered, the records in the file, the server's listing and the items
 * fetched from it; Planner then fills a Plan that is compared with the expected one. inputFor()
 * builds the one-item scenario several tests share, and describe() flattens a Plan into text lines
 * so that whole plans can be compared at once. Server items go through the real build() and
 * readItem(), so the writer and the reader of cards and calendar entries are exercised too. The
 * test of file marks calls its functions directly, without a Planner. Dates, file id and ETags are
 * fixed, so a case gives the same result on any day.
 */
#include "sync/planwords.h"
#include "sync/syncplan.h"

#include <QTest>
#include <QTimeZone>

// The marks travel through test data columns, which hold their values as QVariant, so the type
// must be known to the meta-type system. The macro has to stand outside any namespace and before
// the first column that uses the type.
Q_DECLARE_METATYPE(morvane::sync::LocalFile::Mark)

using namespace morvane::sync;
using namespace morvane::sync::plan;

// The pass's decisions without a server or a file: one item known to the last pass, changed
// (or not) on either side, and what the plan then sends, writes and remembers.
class TestSyncPlan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with its table by name: decisions() runs once for each row that
    // decisions_data() adds. Renaming one of the two without the other leaves the test without its
    // rows.
    void decisions_data();
    void decisions();
    void dryRunWords_data();
    void dryRunWords();
    void identityOfARecord_data();
    void identityOfARecord();
    void fileNotTheOneSeen_data();
    void fileNotTheOneSeen();
    void sentWithoutItsAnswer_data();
    void sentWithoutItsAnswer();
    void strangerFile_data();
    void strangerFile();
    void addressesAreNeverUsedTwice_data();
    void addressesAreNeverUsedTwice();
    void preconditions_data();
    void preconditions();
    void deletionMetAnotherVersion_data();
    void deletionMetAnotherVersion();
    void sameInputsSameTexts_data();
    void sameInputsSameTexts();
};

namespace {

// A fixed day, passed wherever an item is built, read or planned, so that no result depends on the
// clock.
const QDate today(2024, 3, 14);
// Part of the address of a new item: row 2 of the persons goes up as /c/f1-p-2.vcf. The expected
// plans spell this out, so changing the id means changing them.
const QString fileId = QStringLiteral("f1");

// Turns the tables' shorthand into an item. A person has five fields, so four bars are needed even
// when the last ones are empty; a memo has its week or area number, then its text.
ItemContent content(const QString &kind, const QString &text)
{
    // Empty parts are kept: "Bruno|05|||" gives five values, the last three empty. Skipping them
    // would shift or drop fields.
    const QStringList values = text.split(u'|');
    if (kind == QLatin1String("person"))
        return {ItemKind::Person, values};
    // Whatever is neither "person" nor "pad" becomes a weekly memo, a misspelt kind included. The
    // kind "copy" of some tables must therefore be turned into "person" before it gets here.
    return {kind == QLatin1String("pad") ? ItemKind::PadArea : ItemKind::WeeklyMemo, values};
}

// Weekly memos and memo pad areas share one collection, under /m/; persons have their own, under
// /c/.
Collection collectionOf(const QString &kind)
{
    const bool contacts = kind == QLatin1String("person");
    return {contacts ? QStringLiteral("contacts") : QStringLiteral("memos"),
            contacts ? QStringLiteral("/c/") : QStringLiteral("/m/"),
            contacts,
            contactcard::Version::V40};
}

// Gives the key the plans name a record by: row 1 is "p:1" for a person, "w:1" for a weekly memo
// and "pad:1" for a memo pad area.
QString keyOf(const QString &kind, int row)
{
    // The empty content is built for its kind alone; its values play no part in the key.
    return RecordKey{content(kind, {}).kind, row}.text();
}

// A server item as another device would have written it.
ServerItem serverItem(const Collection &collection,
                      const ItemContent &content,
                      const QString &uid,
                      const QByteArray &etag)
{
    // Writing the text and reading it back gives an item that has both a body and parsed values,
    // as a fetched one would, instead of one filled in by hand that might disagree with itself.
    return readItem(collection.contacts,
                    today,
                    etag,
                    build(collection, content, uid, today, {}, false, {}));
}

// The reverse of content(): the values come back in the tables' shorthand, empty ones included.
QString text(const ItemContent &content)
{
    return content.values.join(u'|');
}

// The plan, one line per decision: what goes to the server, into the file, into the state.
QStringList describe(const Plan &plan)
{
    // The lines come out in a fixed order of groups: server, file, state, forgotten collections,
    // warnings. Within a group the plan's own order is kept and so is tested. ETags, labels and
    // merges are not printed; other tests look at those.
    QStringList lines;
    for (const ServerOp &op : plan.ops) {
        QString href = op.href;
        // The rest of a conflict copy's address is cut, so the tables need not spell it out:
        // whatever follows "/c/conflit-" prints as "/c/conflit-…". This relies on the collection
        // paths having no hyphen of their own.
        if (href.contains(QLatin1String("/conflit-")))
            href = href.section(u'-', 0, 0) + QStringLiteral("-…");
        // The arguments are given to one arg() call, which fills the places in a single pass, so a
        // percent sign in a memo would not be taken for a place. "(new)" marks a PUT that must not
        // meet an existing item.
        lines << (op.method == ServerOp::Method::Delete
                      ? QStringLiteral("DELETE %1").arg(href)
                      : QStringLiteral("PUT %1%2 %3")
                            .arg(href,
                                 op.ifNoneMatch ? QStringLiteral(" (new)") : QString(),
                                 text(op.sent)));
    }
    for (const LocalChange &change : plan.localChanges) {
        // An insert prints its content without a key, unlike an update or a deletion, which name
        // the record they touch.
        switch (change.op) {
        case LocalChange::Op::Insert:
            lines << QStringLiteral("file: insert %1").arg(text(change.content));
            break;
        case LocalChange::Op::Update:
            lines << QStringLiteral("file: update %1 %2").arg(change.key, text(change.content));
            break;
        case LocalChange::Op::Delete:
            lines << QStringLiteral("file: delete %1").arg(change.key);
            break;
        }
    }
    for (const StateWrite &write : plan.stateNow) {
        // The order of these tests matters: a removal prints as "forget" whatever its key. An
        // entry kept without a key is an address the state remembers but ties to no record of the
        // file.
        if (write.remove)
            lines << QStringLiteral("state: forget %1").arg(write.item.href);
        else if (write.item.key.isEmpty())
            lines << QStringLiteral("state: leave %1").arg(write.item.href);
        else
            lines << QStringLiteral("state: %1 = %2 %3")
                         .arg(write.item.href, write.item.key, write.item.values.join(u'|'));
    }
    for (const QString &collection : plan.forgotten)
        lines << QStringLiteral("state: forget all of %1").arg(collection);
    for (const Warning &warning : plan.warnings)
        lines << QStringLiteral("warning: %1 %2")
                     .arg(warning.kind == Warning::Kind::Unreadable ? "unreadable" : "refused",
                          warning.href);
    return lines;
}

} // namespace

// The first six columns are the arguments of inputFor(), the last is what describe() must print.
// In this table a line about a single remembered item stands where nothing has to be sent or
// written to the file, but the state must still follow, for instance to a new ETag.
void TestSyncPlan::decisions_data()
{
    // The last pass saw one item, row 1 of the file at /c/a.vcf (/m/a.ics): "Ana|01|a@x||"
    // for a person, "9|neuf" for a weekly memo, "1|deux" for memo pad area 1.
    QTest::addColumn<QString>("kind");      // person, memo, pad
    QTest::addColumn<QString>("file");      // the record now; "-" deleted, "=" unchanged
    QTest::addColumn<QString>("server");    // the item now; "-", "=", "malformed", "foreign"
    QTest::addColumn<QString>("newFile");   // a record the last pass did not see, as row 2
    QTest::addColumn<QString>("newServer"); // an item it did not see, at /c/n.vcf (/m/n.ics)
    QTest::addColumn<bool>("forgotten");    // the server forgot the token and lists all
    QTest::addColumn<QStringList>("plan");

    // Stands for "nothing new on this side"; inputFor() tests it with isEmpty().
    const QString e = QString();
    QTest::newRow("person identical on both sides") << "person"
                                                    << "="
                                                    << "=" << e << e << false << QStringList();
    QTest::newRow("person changed in the file")
        << "person"
        << "Ana|02|a@x||"
        << "=" << e << e << false << QStringList{"PUT /c/a.vcf Ana|02|a@x||"};
    QTest::newRow("person changed on the server")
        << "person"
        << "="
        << "Ana|03|a@x||" << e << e << false << QStringList{"file: update p:1 Ana|03|a@x||"};
    // Fields are merged one by one against the last pass: 01 became 02 in the file, a@x became b@x
    // on the server, so both sides end with 02 and b@x.
    QTest::newRow("person: different fields changed on each side, merged")
        << "person"
        << "Ana|02|a@x||"
        << "Ana|01|b@x||" << e << e << false
        << QStringList{"PUT /c/a.vcf Ana|02|b@x||", "file: update p:1 Ana|02|b@x||"};
    // Both sides already agree, so nothing is sent, but the remembered 01 has to become 02.
    // Otherwise a later pass would compare against a value neither side holds.
    QTest::newRow("person: a field changed alike on both sides")
        << "person"
        << "Ana|02|a@x||"
        << "Ana|02|a@x||" << e << e << false << QStringList{"state: /c/a.vcf = p:1 Ana|02|a@x||"};
    // The telephone went from 01 to 02 in the file and to 03 on the server. The file's value stays
    // on the person, the server's version becomes a second person, and the e-mail, changed on the
    // server alone, is merged. The copy goes up before the original is written over, so that a
    // pass stopped between the two has not lost the 03.
    QTest::newRow("person: a field changed differently, the server's as a copy")
        << "person"
        << "Ana|02|a@x||"
        << "Ana|03|b@x||" << e << e << false
        << QStringList{"PUT /c/conflit-… (new) Ana (conflit)|03|b@x||",
                       "PUT /c/a.vcf Ana|02|b@x||",
                       "file: insert Ana (conflit)|03|b@x||",
                       "file: update p:1 Ana|02|b@x||"};
    // The copy is found at its address, so it is not sent again, just inserted in the file. There
    // is no update of p:1, because the merged person equals what the file already holds.
    QTest::newRow("person: the copy already made by another device")
        << "person"
        << "Ana|02|a@x||"
        << "Ana|03|a@x||" << e << "conflict copy" << false
        << QStringList{"PUT /c/a.vcf Ana|02|a@x||", "file: insert Ana (conflit)|03|a@x||"};
    // A person that is itself a conflict copy does not breed another one: the two values are
    // written side by side, the file's first, giving "02 / 03".
    QTest::newRow("conflict copy changed differently: both values, no copy of it")
        << "copy"
        << "Ana (conflit)|02|a@x||"
        << "Ana (conflit)|03|a@x||" << e << e << false
        << QStringList{"PUT /c/a.vcf Ana (conflit)|02 / 03|a@x||",
                       "file: update p:1 Ana (conflit)|02 / 03|a@x||"};
    QTest::newRow("person deleted in the file")
        << "person"
        << "-"
        << "=" << e << e << false << QStringList{"DELETE /c/a.vcf"};
    // The card's text and ETag changed but none of the fields did, so this does not count as a
    // change that could win over the deletion. Compare the row where the telephone became 03.
    QTest::newRow("person deleted in the file, its text changed on the server outside it")
        << "person"
        << "-"
        << "foreign-property" << e << e << false << QStringList{"DELETE /c/a.vcf"};
    QTest::newRow("person changed in the file, its text changed on the server outside it")
        << "person"
        << "Ana|02|a@x||"
        << "foreign-property" << e << e << false << QStringList{"PUT /c/a.vcf Ana|02|a@x||"};
    QTest::newRow("person deleted on the server")
        << "person"
        << "="
        << "-" << e << e << false << QStringList{"file: delete p:1"};
    QTest::newRow("person deleted on both sides")
        << "person"
        << "-"
        << "-" << e << e << false << QStringList{"state: forget /c/a.vcf"};
    // A deletion gives way to a change made on the other side, in both directions. Here the record
    // comes back in the file; in the next row the item is created again at its old address, as
    // new, since the server no longer has it.
    QTest::newRow("person deleted in the file, changed on the server: the change wins")
        << "person"
        << "-"
        << "Ana|03|a@x||" << e << e << false << QStringList{"file: insert Ana|03|a@x||"};
    QTest::newRow("person changed in the file, deleted on the server: the change wins")
        << "person"
        << "Ana|02|a@x||"
        << "-" << e << e << false << QStringList{"PUT /c/a.vcf (new) Ana|02|a@x||"};
    // The file's change to 02 is held back as well: with a card that cannot be read there is
    // nothing to merge with, and sending would write over it.
    QTest::newRow("server item unreadable: left alone, named")
        << "person"
        << "Ana|02|a@x||"
        << "malformed" << e << e << false << QStringList{"warning: unreadable /c/a.vcf"};
    // The fields are as they were, but the ETag is now e2 and the body has one line more, so the
    // state is written anew and the file is left alone.
    QTest::newRow("only what Morvane does not own changed on the server")
        << "person"
        << "="
        << "foreign-property" << e << e << false
        << QStringList{"state: /c/a.vcf = p:1 Ana|01|a@x||"};
    QTest::newRow("new in the file")
        << "person"
        << "="
        << "="
        << "Bruno|05|||" << e << false << QStringList{"PUT /c/f1-p-2.vcf (new) Bruno|05|||"};
    QTest::newRow("new on the server")
        << "person"
        << "="
        << "=" << e << "Bruno|05|||" << false << QStringList{"file: insert Bruno|05|||"};
    // The texts match apart from nothing but where they are kept, so the two become one person
    // tied to row 2. The two spaces after "p:2" in the expected line are the separator and the
    // name's own leading space: the values are remembered untrimmed.
    QTest::newRow("new on both sides as this file sent it, outer spaces: one person")
        << "person"
        << "="
        << "="
        << " Bruno |05 |||"
        << " Bruno |05 |||" << false << QStringList{"state: /c/n.vcf = p:2  Bruno |05 |||"};
    // A valid calendar entry of a kind the program does not handle gives no warning; its address
    // is remembered without a key.
    QTest::newRow("an event among the memos: left alone")
        << "memo"
        << "="
        << "=" << e << "foreign" << false << QStringList{"state: leave /m/n.ics"};
    // The same listing without the "forgotten" flag would delete p:1 from the file, as in "person
    // deleted on the server". With it, an absent item proves nothing: the record goes up under an
    // address made from the file id and its row, and the old state is dropped.
    QTest::newRow("server forgot everything: the file goes up again, nothing deleted")
        << "person"
        << "="
        << "-" << e << e << true
        << QStringList{"PUT /c/f1-p-1.vcf (new) Ana|01|a@x||", "state: forget all of contacts"};
    QTest::newRow("server forgot the token but holds the item: as usual")
        << "person"
        << "="
        << "=" << e << e << true << QStringList();

    // A memo has no conflict copy. Its two texts are joined, the file's first, with a separating
    // line between them, and the result goes to both sides.
    QTest::newRow("memo changed on both sides: both texts")
        << "memo"
        << "9|du fichier"
        << "9|du serveur" << e << e << false
        << QStringList{"PUT /m/a.ics 9|du fichier\n—— version du serveur ——\ndu serveur",
                       "file: update w:1 9|du fichier\n—— version du serveur ——\ndu serveur"};
    // CR LF and LF count as the same text when compared, but the state keeps the file's own line
    // ends, here CR LF.
    QTest::newRow("memo changed alike, line ends aside: no merge")
        << "memo"
        << "9|un\r\ndeux"
        << "9|un\ndeux" << e << e << false << QStringList{"state: /m/a.ics = w:1 9|un\r\ndeux"};
    QTest::newRow("memo changed on the server")
        << "memo"
        << "="
        << "9|du serveur" << e << e << false << QStringList{"file: update w:1 9|du serveur"};
    // Two memos neither side knew of are matched by their week, 12. The merged text goes to the
    // address the server already uses, /m/n.ics, so no second item is created for that week.
    QTest::newRow("new memo of the same week on both sides: merged")
        << "memo"
        << "="
        << "="
        << "12|fichier"
        << "12|serveur" << false
        << QStringList{"PUT /m/n.ics 12|fichier\n—— version du serveur ——\nserveur",
                       "file: update w:2 12|fichier\n—— version du serveur ——\nserveur"};
    QTest::newRow("new memo of the same week, CR LF in the file: one memo")
        << "memo"
        << "="
        << "="
        << "12|a\r\nb"
        << "12|a\nb" << false << QStringList{"state: /m/n.ics = w:2 12|a\r\nb"};
    // An area without a record in the file is a deletion like any other, so its item leaves the
    // server.
    QTest::newRow("memo pad area emptied in the file")
        << "pad"
        << "-"
        << "=" << e << e << false << QStringList{"DELETE /m/a.ics"};
    // The server's entry says area 2, yet the update says 1: the area's number comes from the
    // record the item is tied to, and the server changes its text alone.
    QTest::newRow("memo pad area changed on the server")
        << "pad"
        << "="
        << "2|deux bis" << e << e << false << QStringList{"file: update pad:1 1|deux bis"};
}

namespace {

// The plan's input for one row of a table of cases: the item the last pass saw (row 1 of the
// file, /c/a.vcf or /m/a.ics, "Ana|01|a@x||", "9|neuf" or "1|deux") as `file` and `server`
// hold it now, and what each side holds that the last pass did not see.
Input inputFor(const QString &kind,
               const QString &file,
               const QString &server,
               const QString &newFile = {},
               const QString &newServer = {},
               bool forgotten = false)
{
    // "copy" is a person whose name already carries the conflict mark; from here on it differs
    // from "person" by its base text alone.
    const QString itemKind = kind == QLatin1String("copy") ? QStringLiteral("person") : kind;
    const Collection collection = collectionOf(itemKind);
    // The version both sides held at the last pass, which a merge is measured against. The
    // expected plans depend on these values.
    const QString baseText = kind == QLatin1String("copy")     ? "Ana (conflit)|01|a@x||"
                             : kind == QLatin1String("person") ? "Ana|01|a@x||"
                             : kind == QLatin1String("memo")   ? "9|neuf"
                                                               : "1|deux";
    const ItemContent base = content(itemKind, baseText);
    const QString href = collection.path + (collection.contacts ? "a.vcf" : "a.ics");
    const QString newHref = collection.path + (collection.contacts ? "n.vcf" : "n.ics");
    // Built with the UID "a", the same as the name in the address, and the ETag e1. An ETag of e2
    // further down thus means the item has changed since.
    const ServerItem before = serverItem(collection, base, QStringLiteral("a"), "e1");

    Input input;
    input.collection = collection;
    // Both the raw body and the parsed values are remembered: a PUT is built on the first, and the
    // second are what fields are compared with.
    input.known << StateItem{href, keyOf(itemKind, 1), "e1", base.hash(), before.body, base.values};
    // "-" adds no record at all; the planner has to conclude from a known key missing here that
    // the record was deleted.
    if (file == QLatin1String("="))
        input.local << LocalItem{keyOf(itemKind, 1), base};
    else if (file != QLatin1String("-"))
        input.local << LocalItem{keyOf(itemKind, 1), content(itemKind, file)};
    if (!newFile.isEmpty())
        input.local << LocalItem{keyOf(itemKind, 2), content(itemKind, newFile)};

    // A complete listing is what turns absence into a deletion: with "-" for the server, the known
    // address is simply not among the ETags. The tests that clear this flag use it to say that
    // nothing was reported about the item.
    input.listing.complete = true;
    input.listing.forgotten = forgotten;
    // The ETag is the remembered one, so nothing is put among the fetched items and the plan has
    // to manage without a body.
    if (server == QLatin1String("=")) {
        input.listing.etags.insert(href, "e1");
    } else if (server == QLatin1String("malformed")) {
        input.listing.etags.insert(href, "e2");
        input.fetched.insert(href,
                             readItem(collection.contacts, today, "e2", "BEGIN:VCARD\r\nFN:x\r\n"));
    } else if (server == QLatin1String("foreign-property")) {
        // One line is added just before the end of the card, so the body changes while the fields
        // stay equal. This works for a person; a calendar body has no END:VCARD and would stay
        // unchanged.
        QByteArray body = before.body;
        body.replace("END:VCARD", "NOTE:ajoutée ailleurs\r\nEND:VCARD");
        input.listing.etags.insert(href, "e2");
        input.fetched.insert(href, readItem(collection.contacts, today, "e2", body));
    } else if (server != QLatin1String("-")) {
        input.listing.etags.insert(href, "e2");
        input.fetched.insert(href, serverItem(collection, content(itemKind, server), "a", "e2"));
    }
    // The body is read as a calendar entry, so this value belongs with a memo kind, whose new
    // address ends in .ics.
    if (newServer == QLatin1String("foreign")) {
        input.listing.etags.insert(newHref, "e3");
        input.fetched.insert(newHref,
                             readItem(false,
                                      today,
                                      "e3",
                                      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n"
                                      "BEGIN:VEVENT\r\nUID:ev\r\nDTSTAMP:20240101T000000Z\r\n"
                                      "DTSTART:20240101T100000Z\r\nEND:VEVENT\r\n"
                                      "END:VCALENDAR\r\n"));
    } else if (newServer == QLatin1String("conflict copy")) {
        // What the first device to meet this conflict sent: found by its address.
        Plan first;
        // Plays another device: the same remembered item and server version, with the telephone
        // changed to 02 in its file. The row must give the server another telephone, 03 in the
        // table, or no conflict arises and there is no copy to take.
        Input again = input;
        again.local = {LocalItem{keyOf(itemKind, 1), content(itemKind, "Ana|02|a@x||")}};
        // The file id differs from the one under test on purpose: the copy's address must not
        // depend on it, or the two devices would each make a copy of their own.
        Planner({QStringLiteral("other"), today}, &first).plan(again);
        // The copy is the first operation of a conflict's plan. If the plan were empty, value(0)
        // would give a default operation with an empty address instead of failing; decisions()
        // checks for that.
        const ServerOp copy = first.ops.value(0);
        input.listing.etags.insert(copy.href, "e4");
        input.fetched.insert(copy.href, readItem(true, today, "e4", copy.body));
    } else if (!newServer.isEmpty()) {
        input.listing.etags.insert(newHref, "e3");
        input.fetched.insert(newHref,
                             serverItem(collection, content(itemKind, newServer), "n", "e3"));
    }
    return input;
}

} // namespace

void TestSyncPlan::decisions()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, server);
    QFETCH(QString, newFile);
    QFETCH(QString, newServer);
    QFETCH(bool, forgotten);
    QFETCH(QStringList, plan);

    const Input input = inputFor(kind, file, server, newFile, newServer, forgotten);
    // Makes sure the scenario was really built: without an item at a conflict copy's address, the
    // row would be testing something else.
    if (newServer == QLatin1String("conflict copy")) {
        const QStringList hrefs = input.fetched.keys();
        QVERIFY(std::any_of(hrefs.cbegin(), hrefs.cend(), [](const QString &href) {
            return href.contains(QLatin1String("/conflit-"));
        }));
    }
    Plan result;
    Planner({fileId, today}, &result).plan(input);
    QCOMPARE(describe(result), plan);
}

// The columns are those of decisions() without the forgotten token. The words column lists what is
// sent, then what is written to the file, then the merges, in the order the test collects them.
void TestSyncPlan::dryRunWords_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("newFile");
    QTest::addColumn<QString>("newServer");
    QTest::addColumn<bool>("fieldsKept"); // the state holds what both sides held
    QTest::addColumn<QStringList>("words");
    const QString e;

    // The file gains the copy alone, because the person in it already reads 02; the merge line
    // also says what became of the server's version.
    QTest::newRow("person changed on both sides: a conflict copy")
        << "person"
        << "Ana|02|a@x||"
        << "Ana|03|a@x||" << e << e << true
        << QStringList{"send: « Ana (conflit) »",
                       "send: « Ana »",
                       "file: « Ana (conflit) »",
                       "merge: « Ana » (la version du serveur devient « Ana (conflit) »)"};
    QTest::newRow("memo of the same week new on both sides: merged")
        << "memo"
        << "="
        << "="
        << "12|fichier"
        << "12|serveur" << true
        << QStringList{"send: « Semaine 12 »", "file: « Semaine 12 »", "merge: « Semaine 12 »"};
    // As in the plan itself, the name comes from the file's record: area 1, though the server's
    // entry says 2.
    QTest::newRow("pad area changed on the server")
        << "pad"
        << "="
        << "2|deux bis" << e << e << true << QStringList{"file: « Mémo 1 »"};
    QTest::newRow("deleted in the file") << "person"
                                         << "-"
                                         << "=" << e << e << true << QStringList{"delete: « Ana »"};
    // A deleted record is no longer in the file, so its name can come from the remembered values
    // alone. Without them the wording falls back to a phrase that names nobody.
    QTest::newRow("deleted in the file, the state without its fields")
        << "person"
        << "-"
        << "=" << e << e << false << QStringList{"delete: supprimé dans le fichier"};
}

// What the dry run and the warnings name, worded as they always were: the items, the memos
// merged and the persons' conflict copies.
void TestSyncPlan::dryRunWords()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, server);
    QFETCH(QString, newFile);
    QFETCH(QString, newServer);
    QFETCH(bool, fieldsKept);
    QFETCH(QStringList, words);

    Input input = inputFor(kind, file, server, newFile, newServer);
    // Leaves the hash, the ETag and the body in place, so the plan still recognises the item and
    // just lacks its fields.
    if (!fieldsKept)
        input.known.first().values.clear();
    Plan result;
    Planner({fileId, today}, &result).plan(input);
    QStringList found;
    for (const ServerOp &op : std::as_const(result.ops))
        found << (op.method == ServerOp::Method::Delete ? QStringLiteral("delete: ")
                                                        : QStringLiteral("send: "))
                     + wording(op.label);
    for (const Label &why : std::as_const(result.localWhy))
        found << QStringLiteral("file: ") + wording(why);
    for (const Merge &merge : std::as_const(result.merges))
        found << QStringLiteral("merge: ") + wording(merge);
    QCOMPARE(found, words);
}

// Each row gives two contents of one row of the file, and whether the second is still the record
// the first was.
void TestSyncPlan::identityOfARecord_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("now");
    QTest::addColumn<bool>("same");
    QTest::newRow("person with a new telephone") << "person"
                                                 << "Ana|01|a@x||"
                                                 << "Ana|02|a@x||" << true;
    // Name and telephone both changed, but the same e-mail is enough to take it for the same
    // person.
    QTest::newRow("person renamed, e-mail kept") << "person"
                                                 << "Ana|01|a@x||"
                                                 << "Anne|02|a@x||" << true;
    QTest::newRow("another person in the freed row") << "person"
                                                     << "Ana|01|a@x||"
                                                     << "Bruno|05|b@x||" << false;
    // Fields that are empty on both sides are equal too, but they must not count as something in
    // common, or any two sparse persons would pass for one.
    QTest::newRow("another person, the first one's empty fields aside") << "person"
                                                                        << "Ana||||"
                                                                        << "Bruno||||" << false;
    QTest::newRow("memo of the same week") << "memo"
                                           << "9|neuf"
                                           << "9|autre" << true;
    // For a memo the week decides. The text is the same here and the record is still another one.
    QTest::newRow("memo of another week in the freed row") << "memo"
                                                           << "9|neuf"
                                                           << "12|neuf" << false;
}

// A deleted record's row number taken by a new record is no change of the old one: its card
// goes (with what it held beyond the fields), the new one goes up as new.
void TestSyncPlan::identityOfARecord()
{
    QFETCH(QString, kind);
    QFETCH(QString, before);
    QFETCH(QString, now);
    QFETCH(bool, same);
    // The rule is checked on its own first, then through a whole plan, so a failure tells whether
    // the rule or its use is wrong.
    QCOMPARE(sameRecord(content(kind, before), content(kind, now)), same);

    const Collection collection = collectionOf(kind);
    const ItemContent base = content(kind, before);
    const QString href = collection.path + QStringLiteral("old");
    Input input;
    input.collection = collection;
    QByteArray body = build(collection, base, QStringLiteral("old"), today, {}, false, {});
    input.known << StateItem{href, keyOf(kind, 7), "e1", base.hash(), body, base.values};
    input.local << LocalItem{keyOf(kind, 7), content(kind, now)};
    input.listing.complete = true;
    input.listing.etags.insert(href, "e1");
    Plan result;
    Planner({fileId, today}, &result).plan(input);
    // The records differ in each row, so something always goes up: one PUT over the item for the
    // same record, or a deletion and an upload for another.
    QCOMPARE(result.ops.size(), same ? 1 : 2);
    if (same) {
        QCOMPARE(result.ops.at(0).href, href);
        QCOMPARE(result.ops.at(0).previous, body); // the card keeps what it held
        return;
    }
    // The old item goes first. The upload that follows must have an address of its own, since both
    // operations are in the same plan.
    QCOMPARE(result.ops.at(0).method, ServerOp::Method::Delete);
    QCOMPARE(result.ops.at(0).href, href);
    QCOMPARE(result.ops.at(1).method, ServerOp::Method::Put);
    QVERIFY(result.ops.at(1).ifNoneMatch);
    QVERIFY(result.ops.at(1).href != href);
    // Nothing of the old card may be carried over: lines it held beyond the fields belong to the
    // deleted person, not to the one who took the row.
    QVERIFY(result.ops.at(1).previous.isEmpty());
    QCOMPARE(result.ops.at(1).sent, content(kind, now));
}

// These rows mirror those of decisions(), with one thing changed: the file is declared not to be
// the one the last pass saw, so its differences from the state are not taken for edits.
void TestSyncPlan::fileNotTheOneSeen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");   // as in decisions
    QTest::addColumn<QString>("server"); // as in decisions
    QTest::addColumn<QString>("newFile");
    QTest::addColumn<QStringList>("plan");
    const QString e = QString();
    QTest::newRow("a person the file lacks comes back")
        << "person"
        << "-"
        << "=" << e << QStringList{"file: insert Ana|01|a@x||"};
    QTest::newRow("a person the file lacks, changed on the server since, comes back changed")
        << "person"
        << "-"
        << "Ana|03|a@x||" << e << QStringList{"file: insert Ana|03|a@x||"};
    // Bruno stands in row 1, where Ana was. In an ordinary pass this would delete Ana's item; here
    // she is inserted in the file and Bruno goes up under a new address.
    QTest::newRow("another person in the row: both are kept")
        << "person"
        << "Bruno|05|b@x||"
        << "=" << e
        << QStringList{"PUT /c/f1-p-1.vcf (new) Bruno|05|b@x||", "file: insert Ana|01|a@x||"};
    // The server still holds the remembered text, so an ordinary pass would send "ancien" over it.
    // As the file's text may be the older one, both are kept.
    QTest::newRow("a memo held otherwise: both texts")
        << "memo"
        << "9|ancien"
        << "=" << e
        << QStringList{"PUT /m/a.ics 9|ancien\n—— version du serveur ——\nneuf",
                       "file: update w:1 9|ancien\n—— version du serveur ——\nneuf"};
    QTest::newRow("a memo pad area the file lacks comes back")
        << "pad"
        << "-"
        << "=" << e << QStringList{"file: insert 1|deux"};
    // The record equals the remembered one, so there is nothing of the file's to protect and the
    // server's text is taken without a merge.
    QTest::newRow("what the file holds as the last pass saw it follows the server")
        << "memo"
        << "="
        << "9|du serveur" << e << QStringList{"file: update w:1 9|du serveur"};
    QTest::newRow("deleted on the server and gone from the file: forgotten")
        << "person"
        << "-"
        << "-" << e << QStringList{"state: forget /c/a.vcf"};
    QTest::newRow("what the file holds anew goes up")
        << "person"
        << "="
        << "="
        << "Chloé|07|||" << QStringList{"PUT /c/f1-p-2.vcf (new) Chloé|07|||"};
}

// A file made anew at the same place, or a copy older than what the last pass saw, deletes
// nothing on the server: what it lacks comes back, what it holds otherwise is kept beside the
// server's version.
void TestSyncPlan::fileNotTheOneSeen()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, server);
    QFETCH(QString, newFile);
    QFETCH(QStringList, plan);
    Plan result;
    // The third member of the context says that the file is not the one seen. The other tests that
    // plan either leave it out or set it to false.
    Planner({fileId, today, true}, &result).plan(inputFor(kind, file, server, newFile));
    QCOMPARE(describe(result), plan);
    // Counts the deletions apart from the printed plan: persons and memos together must come to
    // none, whatever the row expects.
    QCOMPARE(deletionsOf(result, 1, 1).serverPersons + deletionsOf(result, 1, 1).serverMemos, 0);
}

// The remembered version is the usual base, "9|neuf" for the memo. On top of it the state notes
// what was being sent and, where that differed, what the file held at the time.
void TestSyncPlan::sentWithoutItsAnswer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sent");   // what the killed pass sent over the item
    QTest::addColumn<QString>("before"); // what the file held when it was sent; "=": sent
    QTest::addColumn<QString>("file");   // the file now
    QTest::addColumn<QString>("server"); // the server now
    QTest::addColumn<QStringList>("plan");
    QTest::newRow("memo sent and held alike: nothing to do")
        << "memo"
        << "9|envoyé"
        << "="
        << "9|envoyé"
        << "9|envoyé" << QStringList{"state: /m/a.ics = w:1 9|envoyé"};
    // The server's text is the one sent, so it becomes the base and the file's addition is a plain
    // edit. Measured against "neuf", both sides would have changed and the two texts would be
    // joined.
    QTest::newRow("memo typed into since it was sent: it goes up, no second text")
        << "memo"
        << "9|envoyé"
        << "="
        << "9|envoyé et plus"
        << "9|envoyé" << QStringList{"PUT /m/a.ics 9|envoyé et plus"};
    // The server's entry has the number 2 and the text sent had 1: for an area the text alone
    // tells whether it is what was sent.
    QTest::newRow("memo pad area typed into since it was sent")
        << "pad"
        << "1|envoyé"
        << "="
        << "1|envoyé, puis"
        << "2|envoyé" << QStringList{"PUT /m/a.ics 1|envoyé, puis"};
    // The file still holds what it held when the merged text went up, so it has not been edited
    // since and simply receives the merged text.
    QTest::newRow("merged text sent, the file not yet written: it comes down")
        << "memo"
        << "9|fusion"
        << "9|fichier"
        << "9|fichier"
        << "9|fusion" << QStringList{"file: update w:1 9|fusion"};
    // The server's text is not the one sent, so the note does not help: the merge is made against
    // "neuf", as in an ordinary pass, and the state is written with that base again.
    QTest::newRow("changed elsewhere after it was sent: both texts, as before")
        << "memo"
        << "9|envoyé"
        << "="
        << "9|envoyé et plus"
        << "9|d'ailleurs"
        << QStringList{"PUT /m/a.ics 9|envoyé et plus\n—— version du serveur ——\nd'ailleurs",
                       "file: update w:1 9|envoyé et plus\n—— version du serveur ——\nd'ailleurs",
                       "state: /m/a.ics = w:1 9|neuf"};
    // The server still has e1 and the old text, so the PUT never arrived. The file's text goes up
    // again and the state line repeats the old values.
    QTest::newRow("sent, never reached the server: sent again, the note dropped")
        << "memo"
        << "9|envoyé"
        << "="
        << "9|envoyé"
        << "=" << QStringList{"PUT /m/a.ics 9|envoyé", "state: /m/a.ics = w:1 9|neuf"};
    // Without the note, 01 would have become 04 here and 02 there, which is a conflict and would
    // give a copy of a person this device had changed twice.
    QTest::newRow("person changed again in the same field since it was sent: no copy")
        << "person"
        << "Ana|02|a@x||"
        << "="
        << "Ana|04|a@x||"
        << "Ana|02|a@x||" << QStringList{"PUT /c/a.vcf Ana|04|a@x||"};
}

// A pass killed once its PUT reached the server and before it kept the answer: the next pass
// takes the server's text for what this device sent, never for a change made elsewhere.
void TestSyncPlan::sentWithoutItsAnswer()
{
    QFETCH(QString, kind);
    QFETCH(QString, sent);
    QFETCH(QString, before);
    QFETCH(QString, file);
    QFETCH(QString, server);
    QFETCH(QStringList, plan);
    Input input = inputFor(kind, file, server);
    // The case where the pass had noted its upload but not the answer is made by hand, on the
    // single item inputFor() puts in the state.
    input.known[0].sending = content(kind, sent).values;
    // An empty list says that the file held exactly what was sent; otherwise the list is what it
    // held before a merge was to be written into it.
    input.known[0].sendingBase = before == QLatin1String("=") ? QStringList()
                                                              : content(kind, before).values;
    Plan result;
    Planner({fileId, today}, &result).plan(input);
    QCOMPARE(describe(result), plan);
}

// A mark is an id and a generation. A file is a stranger when its id is not the one remembered or
// its generation is lower than the one seen.
void TestSyncPlan::strangerFile_data()
{
    using Mark = LocalFile::Mark;
    QTest::addColumn<Mark>("file");
    QTest::addColumn<bool>("marked"); // the state kept a mark
    QTest::addColumn<Mark>("seen");
    QTest::addColumn<bool>("stateHoldsItems");
    QTest::addColumn<bool>("stranger");
    QTest::newRow("the file the last pass left")
        << Mark{7, 3} << true << Mark{7, 3} << true << false;
    // Generation 5 is later than the 3 remembered, with the same id: the file moved on elsewhere
    // but is still the same file.
    QTest::newRow("changed since by a pass elsewhere")
        << Mark{7, 5} << true << Mark{7, 3} << true << false;
    QTest::newRow("a copy older than what the last pass saw")
        << Mark{7, 2} << true << Mark{7, 3} << true << true;
    QTest::newRow("made anew: never marked") << Mark{0, 0} << true << Mark{7, 3} << true << true;
    QTest::newRow("another file put in its place")
        << Mark{9, 8} << true << Mark{7, 3} << true << true;
    QTest::newRow("state of before marks, file never marked")
        << Mark{0, 0} << false << Mark{} << true << false;
    // The state holds items but no mark, while the file carries one: the state cannot be shown to
    // describe this file, so it is a stranger. In the next row the state is empty, so there is
    // nothing that could be wrongly deleted.
    QTest::newRow("state of before marks, a file marked elsewhere")
        << Mark{9, 8} << false << Mark{} << true << true;
    QTest::newRow("first pass of a file marked elsewhere")
        << Mark{9, 8} << false << Mark{} << false << false;
}

void TestSyncPlan::strangerFile()
{
    using Mark = LocalFile::Mark;
    QFETCH(Mark, file);
    QFETCH(bool, marked);
    QFETCH(Mark, seen);
    QFETCH(bool, stateHoldsItems);
    QFETCH(bool, stranger);
    // A state without a mark is passed as no value at all, not as a zero mark, which would stand
    // for a mark that was seen.
    const std::optional<Mark> kept = marked ? std::optional(seen) : std::nullopt;
    // The qualification is needed: inside the class the plain name finds the test slot, not the
    // function under test.
    QCOMPARE(plan::strangerFile(file, kept, stateHoldsItems), stranger);
    // The mark a pass then leaves tells every earlier copy from the file.
    const Mark next = nextMark(file, kept, 42);
    // An id of 0 is how the table writes a file that was never marked, so a pass must not leave
    // one.
    QVERIFY(next.id != 0);
    // It has to exceed both. With the file at 2 and 3 remembered, going one above the file would
    // give 3 again, and the old generation 3 could not be told from the new one.
    QVERIFY(next.generation > file.generation && next.generation > seen.generation);
    // The file just marked must be recognised by the next pass, while the same file as it was
    // before this pass must not be: restoring it would bring back an older content.
    QVERIFY(!plan::strangerFile(next, next, true));
    QVERIFY(plan::strangerFile(file, next, true));
}

// The record is the same in each row, Bruno in p:2; what varies is what became of the addresses
// made for that row earlier.
void TestSyncPlan::addressesAreNeverUsedTwice_data()
{
    QTest::addColumn<QStringList>("retired"); // addresses the state forgot
    QTest::addColumn<QString>("known");       // an address the state knows for p:2 (Ana), or none
    QTest::addColumn<QString>("listed");      // an address the server lists (an older Bruno)
    QTest::addColumn<QStringList>("plan");    // for Bruno, p:2 in the file

    QTest::newRow("a new row number: its own address")
        << QStringList() << ""
        << "" << QStringList{"PUT /c/f1-p-2.vcf (new) Bruno|05|||"};
    // The address is derived from the row, so a freed row would give the same one again. The
    // planner adds a number, starting at 2, and raises it until the address is unused: after -2
    // and -2-2 comes -2-3.
    QTest::newRow("the row of a person deleted in an earlier pass")
        << QStringList{"/c/f1-p-2.vcf"} << ""
        << "" << QStringList{"PUT /c/f1-p-2-2.vcf (new) Bruno|05|||"};
    QTest::newRow("a row freed twice")
        << QStringList{"/c/f1-p-2.vcf", "/c/f1-p-2-2.vcf"} << ""
        << "" << QStringList{"PUT /c/f1-p-2-3.vcf (new) Bruno|05|||"};
    // The address is not retired yet, as its deletion is part of this very plan, and it must still
    // be avoided for the upload.
    QTest::newRow("the row of a person deleted since the last pass")
        << QStringList() << "/c/f1-p-2.vcf"
        << "" << QStringList{"DELETE /c/f1-p-2.vcf", "PUT /c/f1-p-2-2.vcf (new) Bruno|05|||"};
    // The server already has an earlier Bruno, with 04, at the address this record would get. It
    // is taken as this record's own upload and written over, not as new, instead of moving on to
    // -2-3.
    QTest::newRow("an upload of an interrupted pass, changed since, is met again")
        << QStringList{"/c/f1-p-2.vcf"} << ""
        << "/c/f1-p-2-2.vcf" << QStringList{"PUT /c/f1-p-2-2.vcf Bruno|05|||"};
}

// A new record that took a freed row number never gets an address (and a UID) an item had
// before: a device that missed the deletion would take it for an edit of the old one.
void TestSyncPlan::addressesAreNeverUsedTwice()
{
    QFETCH(QStringList, retired);
    QFETCH(QString, known);
    QFETCH(QString, listed);
    QFETCH(QStringList, plan);
    const Collection collection = collectionOf(QStringLiteral("person"));
    const ItemContent ana = content(QStringLiteral("person"), QStringLiteral("Ana|01|a@x||"));
    const ItemContent bruno = content(QStringLiteral("person"), QStringLiteral("Bruno|05|||"));
    Input input;
    input.collection = collection;
    input.retired = QSet<QString>(retired.cbegin(), retired.cend());
    input.local << LocalItem{QStringLiteral("p:2"), bruno};
    input.listing.complete = true;
    // The known item is Ana's, listed with an unchanged ETag, so the one reason to delete it is
    // that her row now holds Bruno.
    if (!known.isEmpty()) {
        input.known << StateItem{known,
                                 QStringLiteral("p:2"),
                                 "e1",
                                 ana.hash(),
                                 build(collection, ana, QStringLiteral("a"), today, {}, false, {}),
                                 ana.values};
        input.listing.etags.insert(known, "e1");
    }
    if (!listed.isEmpty()) {
        const ItemContent older = content(QStringLiteral("person"), QStringLiteral("Bruno|04|||"));
        // The name between the last slash and the first dot: "/c/f1-p-2-2.vcf" gives "f1-p-2-2",
        // the UID the interrupted upload would have had.
        const QString uid = listed.section(u'/', -1).section(u'.', 0, 0);
        input.listing.etags.insert(listed, "e2");
        input.fetched.insert(listed, serverItem(collection, older, uid, "e2"));
    }
    Plan result;
    Planner({fileId, today}, &result).plan(input);
    QCOMPARE(describe(result), plan);
    for (const ServerOp &op : std::as_const(result.ops)) {
        if (op.method != ServerOp::Method::Put)
            continue;
        const QString uid = op.href.section(u'/', -1).section(u'.', 0, 0);
        // The line breaks on both sides matter: without the last one, "f1-p-2" would also be found
        // in a card whose UID is "f1-p-2-2".
        QVERIFY2(op.body.contains("\r\nUID:" + uid.toUtf8() + "\r\n"), op.body.constData());
    }
}

// An item may be known from the state, from this pass's listing, or from both, and each may or may
// not have an ETag. The expected text names the one condition the request must carry.
void TestSyncPlan::preconditions_data()
{
    QTest::addColumn<QByteArray>("stateEtag"); // what the last pass kept of the item's ETag
    QTest::addColumn<QString>("listing");      // "unlisted" (a token's changes name nothing
                                               // of it) or "read" (listed and fetched)
    QTest::addColumn<QByteArray>("readEtag");  // the ETag it was read with
    QTest::addColumn<bool>("deleted");         // deleted in the file, else edited
    QTest::addColumn<QString>("sent");

    QTest::newRow("edit, its ETag known")
        << QByteArray("e1") << "unlisted" << QByteArray() << false << "PUT If-Match: e1";
    // An empty ETag that was not read in this pass does not prove that the server gives none, so
    // the item has to be read before it is written over. Two rows further, it was read without
    // one, and the request goes without a condition.
    QTest::newRow("edit, no ETag known (a PUT answered none): read first")
        << QByteArray() << "unlisted" << QByteArray() << false << "PUT read first";
    QTest::newRow("edit, no ETag known, listed with one")
        << QByteArray() << "read" << QByteArray("e2") << false << "PUT If-Match: e2";
    QTest::newRow("edit, a server that gives no ETag")
        << QByteArray() << "read" << QByteArray() << false << "PUT without precondition";
    // The remembered e1 would be refused, as the item now has e2. The fields are unchanged, so the
    // deletion stands and carries the current ETag.
    QTest::newRow("deletion, its ETag changed with lines of another program")
        << QByteArray("e1") << "read" << QByteArray("e2") << true << "DELETE If-Match: e2";
    QTest::newRow("deletion, a server that gives no ETag")
        << QByteArray() << "read" << QByteArray() << true << "DELETE without precondition";
}

// An item the server holds is written over or deleted with the ETag it has now, read first
// where the pass knows none, or without a precondition where the server gives none: never as
// new (If-None-Match: *), which a server holding it can only refuse.
void TestSyncPlan::preconditions()
{
    QFETCH(QByteArray, stateEtag);
    QFETCH(QString, listing);
    QFETCH(QByteArray, readEtag);
    QFETCH(bool, deleted);
    QFETCH(QString, sent);
    Input input = inputFor(QStringLiteral("person"),
                           deleted ? QStringLiteral("-") : QStringLiteral("Ana|02|a@x||"),
                           QStringLiteral("="));
    const QString href = input.known.at(0).href;
    input.known[0].etag = stateEtag;
    // inputFor() has listed the item with e1. Clearing that and the complete flag leaves "nothing
    // reported", which must not be read as an item missing from the server.
    input.listing.etags.clear();
    input.listing.complete = false;
    if (listing == QLatin1String("read")) {
        // The extra line changes the card's text and none of its fields, so the row still tests an
        // edit or a deletion and not a merge.
        QByteArray body = input.known.at(0).body;
        body.replace("END:VCARD", "NOTE:ajoutée ailleurs\r\nEND:VCARD");
        // The address is listed even when the ETag is empty; it is the entry itself that says the
        // server has the item.
        input.listing.etags.insert(href, readEtag);
        input.listing.complete = true;
        input.fetched.insert(href, readItem(true, today, readEtag, body));
    }
    Plan result;
    Planner({fileId, today}, &result).plan(input);
    QCOMPARE(result.ops.size(), 1);
    const ServerOp &op = result.ops.at(0);
    QString found = op.method == ServerOp::Method::Delete ? QStringLiteral("DELETE")
                                                          : QStringLiteral("PUT");
    // If-Match is looked at first, then If-None-Match. The latter is printed so that a wrong plan
    // shows up in the failure message, though no row expects it.
    if (!op.ifMatch.isEmpty())
        found += QStringLiteral(" If-Match: ") + QString::fromLatin1(op.ifMatch);
    else if (op.ifNoneMatch)
        found += QStringLiteral(" If-None-Match: *");
    else if (op.readFirst)
        found += QStringLiteral(" read first");
    else
        found += QStringLiteral(" without precondition");
    QCOMPARE(found, sent);
}

// The rows give what the server holds after refusing the deletion, and the single thing that must
// follow: the DELETE again under another condition, or the record back in the file.
void TestSyncPlan::deletionMetAnotherVersion_data()
{
    QTest::addColumn<QByteArray>("etag"); // the server's ETag once the DELETE met 412
    QTest::addColumn<bool>("changed");    // another device changed the text
    QTest::addColumn<QString>("after");

    QTest::newRow("the same text, its ETag gone")
        << QByteArray() << false << "DELETE without precondition";
    QTest::newRow("the same text under another ETag")
        << QByteArray("e2") << false << "DELETE If-Match: e2";
    // Sending the deletion again with e1 would be the same request the server has just refused,
    // and could go on without end; the record comes back in the file instead.
    QTest::newRow("the same text and ETag: the server is taken at its word")
        << QByteArray("e1") << false << "file: insert Ana|01|a@x||";
    QTest::newRow("changed elsewhere: the change wins")
        << QByteArray("e2") << true << "file: insert Ana|02|a@x||";
}

// A deletion of the file's that met another version on the server: sent again when only the
// ETag changed (as when a server stops giving them), the server's copy back in the file when
// its text changed.
void TestSyncPlan::deletionMetAnotherVersion()
{
    QFETCH(QByteArray, etag);
    QFETCH(bool, changed);
    QFETCH(QString, after);
    Input input = inputFor(QStringLiteral("person"), QStringLiteral("-"), QStringLiteral("="));
    // Nothing is reported about the item, so the first plan takes its condition from the state.
    // This is the usual way to delete with an outdated ETag.
    input.listing.complete = false;
    input.listing.etags.clear();
    Plan planned;
    Planner({fileId, today}, &planned).plan(input);
    QCOMPARE(describe(planned), QStringList{QStringLiteral("DELETE /c/a.vcf")});
    const ServerOp op = planned.ops.at(0);
    QCOMPARE(op.ifMatch, QByteArray("e1"));

    // Unless the text changed, the server's body is the remembered one byte for byte, so the ETag
    // is the sole difference the retry sees.
    QByteArray body = input.known.at(0).body;
    if (changed)
        body = serverItem(input.collection,
                          content(QStringLiteral("person"), QStringLiteral("Ana|02|a@x||")),
                          QStringLiteral("a"),
                          etag)
                   .body;
    // A fresh plan, so that what is described below comes from the retry and not from the first
    // round.
    Plan result;
    Planner::Retry retry;
    Planner({fileId, today}, &result)
        .retry(input.collection, op, readItem(true, today, etag, body), &retry);
    // The outcome is spread over two places: changes to the file go into the plan, requests to
    // repeat into retry.again. Putting both in one list proves that exactly one of them happened.
    QStringList found = describe(result);
    for (const ServerOp &again : std::as_const(retry.again))
        found << (again.method == ServerOp::Method::Delete ? QStringLiteral("DELETE")
                                                           : QStringLiteral("PUT"))
                     + (again.ifMatch.isEmpty()
                            ? QStringLiteral(" without precondition")
                            : QStringLiteral(" If-Match: ") + QString::fromLatin1(again.ifMatch));
    QCOMPARE(found, QStringList{after});
    QVERIFY(!retry.keep);
    QVERIFY(!retry.forget);
}

// The plan is a function of its inputs: planned twice, the same texts go up, stamped with the
// context's time and, where the server's text had no UID, named after their address rather
// than at random.
void TestSyncPlan::sameInputsSameTexts_data()
{
    // The stamp is the context's time, 10:15 UTC on the fixed day, in the form each format uses:
    // REV for a card, DTSTAMP for a journal entry.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("edit");     // the file's record now; empty: new, not yet sent
    QTest::addColumn<QByteArray>("stamp"); // the line the context's time gives
    QTest::newRow("card without a UID, changed in the file")
        << "person"
        << "Ana|02|a@x||" << QByteArray("REV:20240314T101500Z");
    QTest::newRow("journal entry without a UID, changed in the file")
        << "memo"
        << "9|dix" << QByteArray("DTSTAMP:20240314T101500Z");
    QTest::newRow("a first upload") << "person" << QString() << QByteArray("REV:20240314T101500Z");
}

void TestSyncPlan::sameInputsSameTexts()
{
    QFETCH(QString, kind);
    QFETCH(QString, edit);
    QFETCH(QByteArray, stamp);
    const Collection collection = collectionOf(kind);
    const ItemContent base = content(kind,
                                     kind == QLatin1String("person") ? "Ana|01|a@x||" : "9|neuf");
    const QString href = collection.path + (collection.contacts ? "a.vcf" : "a.ics");
    Input input;
    input.collection = collection;
    input.listing.complete = true;
    // No state and an empty listing: the record has never been sent, so its address and UID are
    // made from the file id and the row, giving f1-p-1.
    if (edit.isEmpty()) {
        input.local << LocalItem{keyOf(kind, 1), base};
    } else {
        QByteArray body = build(collection, base, QStringLiteral("gone"), today, {}, false, {});
        // The item is built with a UID and then stripped of it. replace() does nothing when the
        // line is not found, so the check below is needed to be sure that the case is the one
        // meant.
        body.replace("UID:gone\r\n", "");
        QVERIFY(!body.contains("UID"));
        input.known << StateItem{href, keyOf(kind, 1), "e1", base.hash(), body, base.values};
        input.local << LocalItem{keyOf(kind, 1), content(kind, edit)};
        input.listing.etags.insert(href, "e1");
    }
    // The time is handed in with its zone instead of being read from the clock; otherwise two
    // plans made in different seconds could differ.
    const Context context{fileId, today, false, QDateTime(today, QTime(10, 15), QTimeZone::utc())};
    Plan first;
    Planner(context, &first).plan(input);
    // A second Planner and a second Plan, so that nothing the first run kept can make the two
    // agree.
    Plan second;
    Planner(context, &second).plan(input);
    QCOMPARE(first.ops.size(), 1);
    QCOMPARE(second.ops.size(), 1);
    const ServerOp &op = first.ops.at(0);
    QCOMPARE(second.ops.at(0).body, op.body);
    QVERIFY2(op.body.contains(stamp), op.body.constData());
    // An edited item without a UID takes the name in its address, "a" here; a random one would
    // differ between the two plans and between devices.
    const QString name = op.href.section(u'/', -1).section(u'.', 0, 0);
    QVERIFY2(op.body.contains("UID:" + name.toUtf8() + "\r\n"), op.body.constData());
}

// No test needs a window, so this main sets up an application without a GUI. The class is declared
// in a source file, so its generated moc code has to be included here, after the class.
QTEST_GUILESS_MAIN(TestSyncPlan)
#include "tst_syncplan.moc"
