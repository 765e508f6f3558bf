/*
 * Turns items into server bodies and back, and decides on that basis what counts as a change.
 * comparable() sends a content through build() and readItem(), and mergePerson() compares the
 * three versions of a person in that form while keeping the values as they were given. The rest
 * are checks on a whole pass: deletionsOf() counts what a plan would delete for the Deletions
 * thresholds, and strangerFile() and nextMark() read and advance the file's mark.
 */
#include "sync/syncplan.h"

#include "sync/journal.h"

#include <limits>

// The items' texts as the sync reads, writes and compares them, the deletions a plan would
// make, and the mark a pass leaves on the file.

namespace morvane::sync::plan {

Label label(const ItemContent &content)
{
    switch (content.kind) {
    case ItemKind::Person:
        return {Label::Kind::Person, content.values.value(Name)};
    case ItemKind::WeeklyMemo:
        return {Label::Kind::Week, content.values.value(MemoPlace)};
    case ItemKind::PadArea:
        return {Label::Kind::PadArea, content.values.value(MemoPlace)};
    }
    return {};
}

// Foreign is a body that parses but is no person or memo, Malformed one that does not parse. Only
// the journal branch sets undated.
ServerItem readItem(bool contacts, QDate today, const QByteArray &etag, const QByteArray &body)
{
    ServerItem item;
    item.etag = etag;
    item.body = body;
    if (contacts) {
        const contactcard::Parsed parsed = contactcard::parse(body);
        item.kind = !parsed.ok      ? ServerItem::Kind::Malformed
                    : parsed.person ? ServerItem::Kind::Item
                                    : ServerItem::Kind::Foreign;
        item.content = parsed.content;
        item.error = parsed.error;
    } else {
        const journal::Parsed parsed = journal::parse(body, today);
        item.kind = parsed.outcome == journal::Parsed::Outcome::Memo ? ServerItem::Kind::Item
                    : parsed.outcome == journal::Parsed::Outcome::NotJournal
                        ? ServerItem::Kind::Foreign
                        : ServerItem::Kind::Malformed;
        item.content = parsed.content;
        item.error = parsed.error;
        item.undated = parsed.undated;
    }
    return item;
}

QByteArray build(const Collection &collection,
                 const ItemContent &content,
                 const QString &uid,
                 QDate today,
                 const QByteArray &previous,
                 bool newUid,
                 const QDateTime &stamp)
{
    if (collection.contacts)
        return contactcard::write(content, uid, collection.version, previous, newUid, stamp);
    return journal::write(content, uid, today, newUid ? QByteArray() : previous, stamp);
}

// What a write and a read back would leave of the content, so that a detail the format cannot
// carry never looks like a change. A content that does not come back as the same kind is returned
// untouched. A memo keeps its own MemoPlace, whatever the reading gave.
ItemContent comparable(const ItemContent &content, QDate today)
{
    Collection collection;
    collection.contacts = content.kind == ItemKind::Person;
    // The fixed uid, empty previous body and null stamp make the result depend on the content and
    // the day alone.
    const ServerItem back
        = readItem(collection.contacts,
                   today,
                   {},
                   build(collection, content, QStringLiteral("comparable"), today, {}, false, {}));
    if (back.kind != ServerItem::Kind::Item || back.content.kind != content.kind)
        return content;
    ItemContent result = back.content;
    if (content.kind != ItemKind::Person)
        result.values[MemoPlace] = content.values.value(MemoPlace);
    return result;
}

// Whether a key still names the record it named before. For a person one filled field left
// unchanged is enough: a new name with the same phone is the same person, while a row whose filled
// fields all differ is another. A base with no filled field matches any person.
bool sameRecord(const ItemContent &base, const ItemContent &now)
{
    if (base.kind != now.kind)
        return false;
    if (base.kind == ItemKind::WeeklyMemo)
        return base.values.value(MemoPlace) == now.values.value(MemoPlace);
    if (base.kind == ItemKind::PadArea)
        return true;
    bool filled = false;
    for (int field = 0; field < PersonFieldCount; ++field) {
        const QString before = base.values.value(field);
        if (before.isEmpty())
            continue;
        filled = true;
        if (before == now.values.value(field))
            return true;
    }
    return !filled;
}

// Starts from the file's values and takes the server's where only the server changed. With base 1,
// file 1 and server 2 the field becomes 2; with base 1, file 3 and server 2 it stays 3 and its
// index is appended to *conflicts.
ItemContent mergePerson(const ItemContent &base,
                        const ItemContent &local,
                        const ItemContent &server,
                        QDate today,
                        QList<int> *conflicts)
{
    const ItemContent b = comparable(base, today);
    const ItemContent l = comparable(local, today);
    const ItemContent s = comparable(server, today);
    ItemContent merged = local;
    for (int field = 0; field < PersonFieldCount; ++field) {
        const QString lv = l.values.value(field), sv = s.values.value(field);
        if (lv == sv || sv == b.values.value(field))
            continue;
        if (lv == b.values.value(field))
            merged.values[field] = server.values.value(field);
        else
            *conflicts << field;
    }
    return merged;
}

namespace {

// More than ten and more than half: 11 of 21 is too many, 11 of 22 is not, nor is 10 of 10.
bool most(int deleted, int held)
{
    return deleted > 10 && deleted * 2 > held;
}

} // namespace

// Persons and memos are judged apart, or losing 12 persons of 12 would go unnoticed beside 100
// kept memos.
bool Deletions::tooManyInFile() const
{
    return most(persons, personsHeld) || most(memos, memosHeld);
}

bool Deletions::tooManyOnServer() const
{
    return most(serverPersons, serverPersonsHeld) || most(serverMemos, serverMemosHeld);
}

// Pad areas count with the memos on both sides, so memosHeld has to include them for the
// proportion to hold.
Deletions deletionsOf(const Plan &plan, int personsHeld, int memosHeld)
{
    Deletions deletions;
    deletions.personsHeld = personsHeld;
    deletions.memosHeld = memosHeld;
    deletions.serverPersonsHeld = plan.serverPersonsHeld;
    deletions.serverMemosHeld = plan.serverMemosHeld;
    for (const LocalChange &change : plan.localChanges) {
        if (change.op != LocalChange::Op::Delete)
            continue;
        if (RecordKey::kindOf(change.key) == ItemKind::Person)
            ++deletions.persons;
        else
            ++deletions.memos;
    }
    for (const ServerOp &op : plan.ops) {
        if (op.method != ServerOp::Method::Delete)
            continue;
        if (RecordKey::kindOf(op.key) == ItemKind::Person)
            ++deletions.serverPersons;
        else
            ++deletions.serverMemos;
    }
    return deletions;
}

// With a mark seen before, another id or a lower generation is a stranger: after {7, 5}, {7, 4} is
// an older copy, while {7, 6} is accepted. With none seen, only a marked file meeting a state that
// already holds items is one.
bool strangerFile(LocalFile::Mark file, std::optional<LocalFile::Mark> seen, bool stateHoldsItems)
{
    if (!seen)
        return stateHoldsItems && file.id != 0;
    return file.id != seen->id || file.generation < seen->generation;
}

// Counts on from the higher generation, so file 4 and seen 6 give 7. At the largest qint32 it
// stays put, as adding one would overflow.
LocalFile::Mark nextMark(LocalFile::Mark file, std::optional<LocalFile::Mark> seen, qint32 freshId)
{
    const qint32 generation = std::max(file.generation, seen ? seen->generation : 0);
    return {file.id != 0 ? file.id : freshId,
            generation < std::numeric_limits<qint32>::max() ? generation + 1 : generation};
}

} // namespace morvane::sync::plan
