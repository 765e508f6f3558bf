#include "sync/syncplan.h"

#include "sync/journal.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <limits>

namespace morvane::sync::plan {

namespace {

const QString conflictMark = QStringLiteral(" (conflit)");

ItemKind kindOfKey(const QString &key)
{
    return RecordKey::kindOf(key);
}

// A pad area's number is its record's, whatever the server's text says of it.
QString areaOf(const QString &key)
{
    const std::optional<RecordKey> record = RecordKey::parse(key);
    return record ? QString::number(record->number) : QString();
}

// What both sides held at the last pass; unknown in a state written before it kept the
// fields.
std::optional<ItemContent> baseOf(const StateItem &st)
{
    if (st.values.isEmpty())
        return std::nullopt;
    return ItemContent{kindOfKey(st.key), st.values};
}

// "Ana (conflit)", "Ana (conflit 2)": the name of a copy, whose own copies are named after
// the same person rather than after the copy.
QString plainName(const QString &name)
{
    static const QRegularExpression mark(QStringLiteral(" \\(conflit(?: \\d+)?\\)$"));
    QString plain = name;
    while (true) {
        const QRegularExpressionMatch found = mark.match(plain);
        if (!found.hasMatch())
            return plain;
        plain.chop(found.capturedLength());
    }
}

// A state item that names only an address (to forget it, or one the sync leaves alone).
StateItem addressOnly(const QString &href, const QByteArray &etag = {})
{
    StateItem item;
    item.href = href;
    item.etag = etag;
    return item;
}

bool isCopy(const ItemContent &content)
{
    return plainName(content.values.value(Name)) != content.values.value(Name);
}

QString extension(const Collection &collection)
{
    return collection.contacts ? QStringLiteral(".vcf") : QStringLiteral(".ics");
}

} // namespace

QString label(const ItemContent &content)
{
    switch (content.kind) {
    case ItemKind::Person:
        return QStringLiteral("« %1 »").arg(content.values.value(Name));
    case ItemKind::WeeklyMemo:
        return QStringLiteral("« Semaine %1 »").arg(content.values.value(MemoPlace));
    case ItemKind::PadArea:
        return QStringLiteral("« Mémo %1 »").arg(content.values.value(MemoPlace));
    }
    return {};
}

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
    }
    return item;
}

QByteArray build(const Collection &collection,
                 const ItemContent &content,
                 const QString &uid,
                 QDate today,
                 const QByteArray &previous,
                 bool newUid)
{
    if (collection.contacts)
        return contactcard::write(content, uid, collection.version, previous, newUid);
    return journal::write(content, uid, today, newUid ? QByteArray() : previous);
}

ItemContent comparable(const ItemContent &content, QDate today)
{
    Collection collection;
    collection.contacts = content.kind == ItemKind::Person;
    const ServerItem back
        = readItem(collection.contacts,
                   today,
                   {},
                   build(collection, content, QStringLiteral("comparable"), today, {}, false));
    if (back.kind != ServerItem::Kind::Item || back.content.kind != content.kind)
        return content;
    ItemContent result = back.content;
    if (content.kind != ItemKind::Person)
        result.values[MemoPlace] = content.values.value(MemoPlace);
    return result;
}

// What a first meeting of the file and the server compares: the texts as the server gives
// them back, with their outer spaces and line ends set aside, which some servers and programs
// change on the way; the values kept are still the file's own.
ItemContent pairable(const ItemContent &content, QDate today)
{
    ItemContent result = comparable(content, today);
    for (QString &value : result.values) {
        value.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        value.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        value = value.trimmed();
    }
    return result;
}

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

bool most(int deleted, int held)
{
    return deleted > 10 && deleted * 2 > held;
}

} // namespace

bool Deletions::tooManyInFile() const
{
    return most(persons, personsHeld) || most(memos, memosHeld);
}

bool Deletions::tooManyOnServer() const
{
    return most(serverPersons, serverPersonsHeld) || most(serverMemos, serverMemosHeld);
}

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
        if (kindOfKey(change.key) == ItemKind::Person)
            ++deletions.persons;
        else
            ++deletions.memos;
    }
    for (const ServerOp &op : plan.ops) {
        if (op.method != ServerOp::Method::Delete)
            continue;
        if (kindOfKey(op.key) == ItemKind::Person)
            ++deletions.serverPersons;
        else
            ++deletions.serverMemos;
    }
    return deletions;
}

bool strangerFile(LocalFile::Mark file, std::optional<LocalFile::Mark> seen, bool stateHoldsItems)
{
    if (!seen)
        return stateHoldsItems && file.id != 0;
    return file.id != seen->id || file.generation < seen->generation;
}

LocalFile::Mark nextMark(LocalFile::Mark file, std::optional<LocalFile::Mark> seen, qint32 freshId)
{
    const qint32 generation = std::max(file.generation, seen ? seen->generation : 0);
    return {file.id != 0 ? file.id : freshId,
            generation < std::numeric_limits<qint32>::max() ? generation + 1 : generation};
}

QList<StateWrite> Plan::settle() const
{
    QList<StateWrite> writes = stateNow;
    for (const Deferred &each : deferred) {
        if (each.localChange >= 0 && !localChanges.at(each.localChange).applied)
            continue;
        StateWrite write{each.collection, each.item, each.remove};
        if (!each.remove && each.localChange >= 0)
            write.item.key = localChanges.at(each.localChange).resultKey;
        writes << write;
    }
    return writes;
}

StateItem Planner::sent(const ServerOp &op, const QByteArray &etag)
{
    return {op.href, op.key, etag, op.sent.hash(), op.body, op.sent.values};
}

int Planner::addLocalChange(LocalChange::Op op,
                            const QString &key,
                            const ItemContent &content,
                            const QByteArray &expected,
                            const QString &why)
{
    LocalChange change;
    change.op = op;
    change.key = key;
    change.content = content;
    change.expectedHash = expected;
    m_plan->localChanges << change;
    m_plan->localWhy << why;
    return int(m_plan->localChanges.size() - 1);
}

Planner::Put Planner::Put::of(const QString &key,
                              const ItemContent &content,
                              const ItemContent &local,
                              std::optional<ItemContent> base)
{
    Put put;
    put.key = key;
    put.content = content;
    put.local = local;
    put.base = std::move(base);
    return put;
}

Planner::Put Planner::Put::copyAt(const QString &href,
                                  const ItemContent &content,
                                  const QByteArray &body)
{
    Put put;
    put.href = href;
    put.content = content;
    put.previous = body;
    put.copy = true;
    return put;
}

Planner::Put &Planner::Put::at(const QString &at, const QByteArray &body)
{
    href = at;
    previous = body;
    return *this;
}

Planner::Put &Planner::Put::over(const QString &at,
                                 const QByteArray &etag,
                                 const QByteArray &body,
                                 bool unread)
{
    href = at;
    previous = body;
    ifMatch = etag;
    onServer = true;
    readFirst = unread;
    return *this;
}

Planner::Put &Planner::Put::after(int change, int inRound)
{
    localChange = change;
    round = inRound;
    return *this;
}

void Planner::addPut(const Collection &collection, Put put, QList<ServerOp> *into)
{
    ServerOp op;
    op.collection = collection.id;
    op.href = put.href;
    if (op.href.isEmpty()) {
        op.href = ownAddress(collection, put.key);
        op.ours = true;
    }
    // Named after its address, which is unique in the collection: only a text that has no UID
    // of its own (a copy, a first upload, a server's item without one) takes it.
    const QString uid = op.href.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
    op.body = build(collection, put.content, uid, m_context.today, put.previous, put.copy);
    op.ifMatch = put.ifMatch;
    op.ifNoneMatch = put.ifMatch.isEmpty() && !put.onServer;
    op.readFirst = put.readFirst && put.ifMatch.isEmpty();
    op.key = put.key;
    op.local = std::move(put.local);
    op.base = std::move(put.base);
    op.sent = put.content;
    op.previous = put.copy ? QByteArray() : put.previous;
    op.localChange = put.localChange;
    op.round = put.round;
    op.label = label(put.content);
    (into ? *into : m_plan->ops) << op;
}

// "Take the server's item into the file as a new record".
void Planner::takeNew(const QString &collection, const QString &href, const ServerItem &server)
{
    const int change = addLocalChange(LocalChange::Op::Insert,
                                      QString(),
                                      server.content,
                                      {},
                                      label(server.content));
    m_plan->deferred << Deferred{change,
                                 collection,
                                 {href,
                                  QString(),
                                  server.etag,
                                  server.content.hash(),
                                  server.body,
                                  server.content.values}};
}

void Planner::deleteOnServer(const QString &collection, const StateItem &st)
{
    ServerOp op;
    op.method = ServerOp::Method::Delete;
    op.collection = collection;
    op.href = st.href;
    op.ifMatch = st.etag;
    op.key = st.key;
    const std::optional<ItemContent> base = baseOf(st);
    op.label = base ? label(*base) : QStringLiteral("supprimé dans le fichier");
    op.previous = st.body;
    m_plan->ops << op;
}

// The server's version of a person whose field changed differently on both sides, beside
// the file's. Its address comes from the item and the server's version, so that each device
// meeting the same conflict makes the same copy, and the first one's is all there is.
void Planner::conflictCopy(const Collection &collection,
                           const QString &href,
                           const ServerItem &server,
                           int round,
                           QList<ServerOp> *into)
{
    const QByteArray id
        = QCryptographicHash::hash(href.toUtf8() + '\n'
                                       + comparable(server.content, m_context.today).hash(),
                                   QCryptographicHash::Sha256)
              .toHex()
              .left(24);
    const QString copyHref = collection.path + QStringLiteral("conflit-") + QString::fromLatin1(id)
                             + extension(collection);
    if (m_listed.contains(copyHref))
        return; // made by an earlier pass, here or elsewhere: it is in the file or comes down
    m_listed.insert(copyHref);
    const QString plain = plainName(server.content.values.value(Name));
    QString name = plain + conflictMark;
    for (int n = 2; m_names.contains(name); ++n)
        name = plain + QStringLiteral(" (conflit %1)").arg(n);
    m_names.insert(name);
    ItemContent copy = server.content;
    copy.values[Name] = name;
    m_plan->merges << QStringLiteral("%1 (la version du serveur devient %2)")
                          .arg(label(server.content), label(copy));
    ++m_plan->conflicts;
    const int insert = addLocalChange(LocalChange::Op::Insert, QString(), copy, {}, label(copy));
    addPut(collection, Put::copyAt(copyHref, copy, server.body).after(insert, round), into);
}

// Both sides changed since the last pass and differ. A memo keeps both texts; a person keeps
// each side's changed fields, and a field changed on both keeps the file's value, with the
// server's version as a copy beside it (a copy's own conflicts keep both values in the field
// instead, so that copies are never copied).
void Planner::resolveBoth(const Collection &collection,
                          const QString &key,
                          const ItemContent &local,
                          const std::optional<ItemContent> &base,
                          const QString &href,
                          const ServerItem &server,
                          int localChange,
                          int round,
                          QList<ServerOp> *into)
{
    const QDate today = m_context.today;
    ItemContent merged = local;
    bool copy = false;
    if (local.kind != ItemKind::Person) {
        const QString l = comparable(local, today).values.value(MemoText);
        const QString s = comparable(server.content, today).values.value(MemoText);
        const QString b = base ? comparable(*base, today).values.value(MemoText) : QString();
        if (l != s && base && l == b) {
            merged.values[MemoText] = server.content.values.value(MemoText);
        } else if (l != s && !(base && s == b)) {
            merged.values[MemoText] = journal::mergeTexts(local.values.value(MemoText),
                                                          server.content.values.value(MemoText));
            m_plan->merges << label(local);
            ++m_plan->merged;
        }
    } else {
        QList<int> conflicts;
        if (base) {
            merged = mergePerson(*base, local, server.content, today, &conflicts);
        } else {
            const ItemContent l = comparable(local, today);
            const ItemContent s = comparable(server.content, today);
            for (int field = 0; field < PersonFieldCount; ++field)
                if (l.values.value(field) != s.values.value(field))
                    conflicts << field;
        }
        if (!conflicts.isEmpty() && isCopy(local)) {
            for (int field : std::as_const(conflicts))
                merged.values[field] = local.values.value(field) + QStringLiteral(" / ")
                                       + server.content.values.value(field);
        } else if (!conflicts.isEmpty()) {
            conflictCopy(collection, href, server, round, into);
            copy = true;
        }
    }
    int change = localChange;
    if (change >= 0)
        m_plan->localChanges[change].content = merged;
    else if (merged != local)
        change = addLocalChange(LocalChange::Op::Update, key, merged, local.hash(), label(local));
    if (comparable(merged, today) == comparable(server.content, today)) {
        const Deferred kept{change,
                            collection.id,
                            {href, key, server.etag, merged.hash(), server.body, merged.values}};
        if (change >= 0)
            m_plan->deferred << kept;
        else
            m_plan->stateNow << StateWrite{collection.id, kept.item};
        return;
    }
    // A copy goes up first: once the file's version replaces the server's, the copy is all
    // that is left of it.
    addPut(collection,
           Put::of(key, merged, local, server.content)
               .over(href, server.etag, server.body)
               .after(change, round + (copy ? 1 : 0)),
           into);
}

bool Planner::skipUnusable(const Collection &collection,
                           const QString &href,
                           const ServerItem &server,
                           const QString &key)
{
    if (server.kind == ServerItem::Kind::Malformed) {
        skipUnreadable(href, server.error);
        return true;
    }
    if (server.kind == ServerItem::Kind::Foreign
        || collection.contacts != (server.content.kind == ItemKind::Person))
        return true;
    // A memo pad area is never a weekly memo, nor the other way round.
    return !key.isEmpty() && server.content.kind != ItemKind::Person
           && (server.content.kind == ItemKind::PadArea) != (kindOfKey(key) == ItemKind::PadArea);
}

void Planner::plan(const Input &input)
{
    const Collection &collection = input.collection;
    const Listing &listing = input.listing;
    const QHash<QString, ServerItem> &fetched = input.fetched;
    QList<StateItem> known = input.known;
    if (listing.forgotten && !known.isEmpty()) {
        // A server that forgot the token and holds none of what the last pass saw lost its
        // data (or it is another collection): it is new, and the file's items go up again.
        const bool anyLeft = std::any_of(known.cbegin(), known.cend(), [&](const StateItem &st) {
            return listing.etags.contains(st.href);
        });
        if (!anyLeft) {
            m_plan->forgotten << collection.id;
            known.clear();
        }
    }

    for (StateItem &st : known) {
        if (!st.key.isEmpty())
            ++(collection.contacts ? m_plan->serverPersonsHeld : m_plan->serverMemosHeld);
        if (!st.sending.isEmpty() && !takeSent(fetched, &st)) {
            // The server does not hold what was sent: the note goes, lest a later change made
            // elsewhere to the same text be taken for this device's own.
            StateItem kept = st;
            kept.sending.clear();
            kept.sendingBase.clear();
            m_plan->stateNow << StateWrite{collection.id, kept};
        }
    }

    QHash<QString, ItemContent> byKey;
    QStringList order;
    for (const LocalItem &item : input.local) {
        byKey.insert(item.key, item.content);
        order << item.key;
        if (item.content.kind == ItemKind::Person)
            m_names.insert(item.content.values.value(Name));
    }
    for (const ServerItem &item : fetched)
        if (item.kind == ServerItem::Kind::Item && item.content.kind == ItemKind::Person)
            m_names.insert(item.content.values.value(Name));
    for (auto it = listing.etags.constBegin(); it != listing.etags.constEnd(); ++it)
        m_listed.insert(it.key());

    Pending pending;
    pending.byKey = std::move(byKey);
    pending.order = std::move(order);
    QSet<QString> knownHrefs;
    m_taken = input.retired;
    for (const StateItem &st : std::as_const(known))
        m_taken.insert(st.href);
    for (const StateItem &st : std::as_const(known)) {
        knownHrefs.insert(st.href);
        decideKnown(collection, listing, fetched, st, &pending);
    }
    for (auto it = fetched.constBegin(); it != fetched.constEnd(); ++it) {
        if (!knownHrefs.contains(it.key()))
            pending.newServer << qMakePair(it.key(), it.value());
    }
    std::sort(pending.newServer.begin(), pending.newServer.end(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    pairNew(collection, &pending);
}

// A PUT a pass sent without living to keep its answer: where the server holds what it sent,
// the server's text is this device's own, and both sides are where that pass would have left
// them.
bool Planner::takeSent(const QHash<QString, ServerItem> &fetched, StateItem *st) const
{
    const auto found = fetched.constFind(st->href);
    if (found == fetched.constEnd() || found->kind != ServerItem::Kind::Item)
        return false;
    const ItemKind kind = kindOfKey(st->key);
    ItemContent server = found->content;
    if (server.kind != kind)
        return false;
    if (kind == ItemKind::PadArea)
        server.values[MemoPlace] = areaOf(st->key);
    if (comparable(server, m_context.today) != comparable({kind, st->sending}, m_context.today))
        return false;
    const ItemContent base{kind, st->sendingBase.isEmpty() ? st->sending : st->sendingBase};
    st->etag = found->etag;
    st->body = found->body;
    st->values = base.values;
    st->hash = base.hash();
    return true;
}

// What the server holds at an address the last pass saw, whether or not it changed since.
std::optional<ServerItem> Planner::serverNow(const Collection &collection,
                                             const QHash<QString, ServerItem> &fetched,
                                             const StateItem &st) const
{
    const auto found = fetched.constFind(st.href);
    ServerItem item = found != fetched.constEnd()
                          ? *found
                          : readItem(collection.contacts, m_context.today, st.etag, st.body);
    if (item.kind != ServerItem::Kind::Item || item.content.kind != kindOfKey(st.key))
        return std::nullopt;
    if (item.content.kind == ItemKind::PadArea)
        item.content.values[MemoPlace] = areaOf(st.key);
    return item;
}

namespace {

// What one side did since the last pass with an item it saw.
enum class Side { Gone, Unchanged, Changed };

// What the pass does with an item the last pass saw, from what each side did with it since.
enum class Decision {
    Forget,         // gone from both
    TakeServer,     // deleted in the file, changed on the server: the change comes back
    DeleteOnServer, // deleted in the file, unchanged on the server
    Recreate,       // deleted on the server, changed in the file: the change goes up again
    DeleteInFile,   // deleted on the server, unchanged in the file
    UpdateFile,     // changed on the server only
    Agree,          // changed alike on both sides: only the state learns it
    Resolve,        // changed differently on both sides: merged, or a conflict copy
    Send,           // changed in the file only
    Refresh,        // unchanged, but the server's text moved on outside what Morvane owns
    Nothing,
};

// `alike`: both sides changed it to the same fields; `refreshed`: the server's text changed
// outside those.
Decision decide(Side file, Side server, bool alike, bool refreshed)
{
    using enum Side;
    if (file == Gone && server == Gone)
        return Decision::Forget;
    if (file == Gone && server == Changed)
        return Decision::TakeServer;
    if (file == Gone)
        return Decision::DeleteOnServer;
    if (server == Gone && file == Changed)
        return Decision::Recreate;
    if (server == Gone)
        return Decision::DeleteInFile;
    if (server == Changed && file == Unchanged)
        return Decision::UpdateFile;
    if (server == Changed && alike)
        return Decision::Agree;
    if (server == Changed)
        return Decision::Resolve;
    if (file == Changed)
        return Decision::Send;
    if (refreshed)
        return Decision::Refresh;
    return Decision::Nothing;
}

} // namespace

// An item the last pass saw: what each side did with it since.
void Planner::decideKnown(const Collection &collection,
                          const Listing &listing,
                          const QHash<QString, ServerItem> &fetched,
                          const StateItem &st,
                          Pending *pending)
{
    const QDate today = m_context.today;
    QHash<QString, ItemContent> &byKey = pending->byKey;
    QList<QPair<QString, ServerItem>> &newServer = pending->newServer;
    m_listed.insert(st.href);
    const bool gone = listing.deleted.contains(st.href)
                      || (listing.complete && !listing.etags.contains(st.href))
                      || (listing.etags.contains(st.href) && listing.etags.value(st.href) != st.etag
                          && !fetched.contains(st.href));
    const auto fetchedItem = fetched.constFind(st.href);
    if (st.key.isEmpty()) {
        if (gone)
            m_plan->stateNow << StateWrite{collection.id, addressOnly(st.href), true};
        else if (fetchedItem != fetched.constEnd())
            newServer << qMakePair(st.href, *fetchedItem);
        return;
    }
    const std::optional<ItemContent> base = baseOf(st);
    std::optional<ItemContent> local;
    if (const auto found = byKey.constFind(st.key); found != byKey.constEnd()) {
        if (!base || sameRecord(*base, *found))
            local = byKey.take(st.key); // else a new record: the old one was deleted
    }
    const bool localChanged = local && local->hash() != st.hash;
    std::optional<ServerItem> server;
    // What the server holds of an item whose text changed outside what Morvane owns: what a
    // DELETE or a PUT of it goes over, and what the state keeps where nothing else happens
    // (kept beside them, it would bring back the address a DELETE freed, or overwrite what a
    // PUT left).
    StateItem current = st;
    bool refreshed = false;
    if (!gone && fetchedItem != fetched.constEnd()) {
        if (skipUnusable(collection, st.href, *fetchedItem, st.key))
            return;
        server = *fetchedItem;
        if (server->content.kind == ItemKind::PadArea)
            server->content.values[MemoPlace] = areaOf(st.key);
        const bool unchanged = base ? comparable(server->content, today) == comparable(*base, today)
                                    : server->content.hash() == st.hash;
        if (unchanged) {
            current.etag = server->etag;
            current.body = server->body;
            refreshed = true;
            server.reset();
        }
    }
    if (m_context.strangerFile && !gone && (!local || localChanged)) {
        // What this file lacks or holds otherwise is no change made in it: the server's item
        // comes back, or both versions are kept, as at a first pass.
        const std::optional<ServerItem> now = server ? server : serverNow(collection, fetched, st);
        if (!now)
            return; // nothing the pass could take back: left as it is, on both sides
        if (!local)
            takeNew(collection.id, st.href, *now);
        else
            resolveBoth(collection, st.key, *local, std::nullopt, st.href, *now, -1, 0, nullptr);
        return;
    }
    const Side fileSide = !local ? Side::Gone : localChanged ? Side::Changed : Side::Unchanged;
    const Side serverSide = gone ? Side::Gone : server ? Side::Changed : Side::Unchanged;
    const bool alike = fileSide == Side::Changed && serverSide == Side::Changed
                       && comparable(*local, today) == comparable(server->content, today);
    switch (decide(fileSide, serverSide, alike, refreshed)) {
    case Decision::Forget:
        m_plan->stateNow << StateWrite{collection.id, addressOnly(st.href), true};
        return;
    case Decision::TakeServer:
        takeNew(collection.id, st.href, *server);
        return;
    case Decision::DeleteOnServer:
        deleteOnServer(collection.id, current);
        return;
    case Decision::Recreate:
        addPut(collection, Put::of(st.key, *local, *local, base).at(st.href, st.body));
        return;
    case Decision::DeleteInFile: {
        const int change
            = addLocalChange(LocalChange::Op::Delete, st.key, {}, local->hash(), label(*local));
        m_plan->deferred << Deferred{change, collection.id, addressOnly(st.href), true};
        return;
    }
    case Decision::UpdateFile: {
        const int change = addLocalChange(LocalChange::Op::Update,
                                          st.key,
                                          server->content,
                                          local->hash(),
                                          label(server->content));
        m_plan->deferred << Deferred{change,
                                     collection.id,
                                     {st.href,
                                      st.key,
                                      server->etag,
                                      server->content.hash(),
                                      server->body,
                                      server->content.values}};
        return;
    }
    case Decision::Agree:
        m_plan->stateNow << StateWrite{collection.id,
                                       {st.href,
                                        st.key,
                                        server->etag,
                                        local->hash(),
                                        server->body,
                                        local->values}};
        return;
    case Decision::Resolve:
        resolveBoth(collection, st.key, *local, base, st.href, *server, -1, 0, nullptr);
        return;
    case Decision::Send:
        // Not read by this pass: the server's text is read before it is written over.
        addPut(collection,
               Put::of(st.key, *local, *local, base)
                   .over(st.href, current.etag, current.body, fetchedItem == fetched.constEnd()));
        return;
    case Decision::Refresh:
        m_plan->stateNow << StateWrite{collection.id, current};
        return;
    case Decision::Nothing:
        return;
    }
}

void Planner::pairNew(const Collection &collection, Pending *pending)
{
    const QDate today = m_context.today;
    const QHash<QString, ItemContent> &byKey = pending->byKey;
    const QStringList &order = pending->order;
    const QList<QPair<QString, ServerItem>> &newServer = pending->newServer;
    // New on both sides: the same person, or a memo of the same week (area), is one item (a
    // first pass against a server that already holds it: a file moved, copied, or whose state
    // was lost; or a pass interrupted midway).
    QStringList newLocal;
    for (const QString &key : std::as_const(order)) {
        if (byKey.contains(key))
            newLocal << key;
    }
    QHash<QString, QString> ours;
    for (const QString &key : std::as_const(newLocal))
        ours.insert(ownAddress(collection, key), key);
    auto pairKey = [&](const ItemContent &content) {
        return content.kind == ItemKind::Person
                   ? QString::fromLatin1(pairable(content, today).hash())
                   : QString::number(int(content.kind)) + QLatin1Char(':')
                         + content.values.value(MemoPlace);
    };
    QMultiHash<QString, QString> localByPairKey;
    for (auto it = newLocal.crbegin(); it != newLocal.crend(); ++it)
        localByPairKey.insert(pairKey(byKey.value(*it)), *it);
    QSet<QString> used;
    for (const auto &[href, server] : std::as_const(newServer)) {
        if (skipUnusable(collection, href, server, {})) {
            m_plan->stateNow << StateWrite{collection.id, addressOnly(href, server.etag)};
            continue;
        }
        QString match = ours.value(href);
        const bool byAddress = !match.isEmpty() && !used.contains(match);
        if (!byAddress) {
            match.clear();
            for (const QString &candidate : localByPairKey.values(pairKey(server.content))) {
                if (!used.contains(candidate)) {
                    match = candidate;
                    break;
                }
            }
        }
        if (match.isEmpty()) {
            takeNew(collection.id, href, server);
            continue;
        }
        used.insert(match);
        const ItemContent local = byKey.value(match);
        ServerItem paired = server;
        if (paired.content.kind == ItemKind::PadArea)
            paired.content.values[MemoPlace] = local.values.value(MemoPlace);
        if (pairable(local, today) == pairable(paired.content, today)) {
            m_plan->stateNow << StateWrite{
                collection.id, {href, match, server.etag, local.hash(), server.body, local.values}};
        } else if (byAddress) {
            // This file's own upload of a pass that did not end, changed in the file since.
            addPut(collection,
                   Put::of(match, local, local, paired.content).over(href, server.etag, server.body));
        } else {
            resolveBoth(collection, match, local, std::nullopt, href, paired, -1, 0, nullptr);
        }
    }
    for (const QString &key : std::as_const(newLocal)) {
        if (used.contains(key))
            continue;
        addPut(collection, Put::of(key, byKey.value(key), byKey.value(key), std::nullopt));
    }
}

QString Planner::ownAddress(const Collection &collection, const QString &key) const
{
    const QString stem = collection.path + m_context.fileId + QLatin1Char('-')
                         + QString(key).replace(QLatin1Char(':'), QLatin1Char('-'));
    QString href = stem + extension(collection);
    for (int n = 2; m_taken.contains(href); ++n)
        href = stem + QLatin1Char('-') + QString::number(n) + extension(collection);
    return href;
}

void Planner::retry(const Collection &collection,
                    const ServerOp &op,
                    const std::optional<ServerItem> &current,
                    Retry *retry)
{
    if (!current) {
        if (op.method == ServerOp::Method::Delete) {
            retry->forget = true;
            return;
        }
        ServerOp again = op;
        again.ifMatch.clear();
        again.ifNoneMatch = true;
        retry->again << again;
        return;
    }
    ServerItem server = *current;
    if (server.kind != ServerItem::Kind::Item) {
        skipUnreadable(op.href, server.error);
        return;
    }
    if (op.method == ServerOp::Method::Delete) {
        takeNew(op.collection, op.href, server);
        return;
    }
    if (server.content.kind == ItemKind::PadArea && op.local)
        server.content.values[MemoPlace] = op.local->values.value(MemoPlace);
    const QDate today = m_context.today;
    const bool same = comparable(server.content, today) == comparable(op.sent, today);
    if (op.ours && op.ifNoneMatch && !same) {
        // Our own upload of an interrupted pass, since changed in the file: replaced.
        ServerOp again = op;
        again.ifNoneMatch = false;
        again.ifMatch = server.etag;
        again.previous = server.body;
        again.body = build(collection, op.sent, QString(), today, server.body, false);
        retry->again << again;
        return;
    }
    if (same) {
        retry->keep
            = StateItem{op.href, op.key, server.etag, op.sent.hash(), server.body, op.sent.values};
        return;
    }
    if (op.local)
        resolveBoth(collection,
                    op.key,
                    *op.local,
                    op.base,
                    op.href,
                    server,
                    op.localChange,
                    op.round + 1,
                    &retry->again);
}

void Planner::refused(const Collection &collection,
                      const ServerOp &op,
                      const std::optional<ServerItem> &current,
                      Retry *retry)
{
    Warning refusal;
    refusal.kind = Warning::Kind::Refused;
    refusal.href = op.href;
    refusal.action = op.method == ServerOp::Method::Delete ? Warning::Action::Delete
                     : op.ifNoneMatch                      ? Warning::Action::Add
                                                           : Warning::Action::Edit;
    refusal.label = op.label;
    refusal.contacts = collection.contacts;
    if (op.method == ServerOp::Method::Delete) {
        if (!current) {
            retry->forget = true;
            return; // gone meanwhile: what the file asked for is done
        }
        if (current->kind != ServerItem::Kind::Item) {
            skipUnreadable(op.href, current->error);
            return;
        }
        takeNew(op.collection, op.href, *current);
        m_plan->warnings << refusal;
        return;
    }
    m_plan->warnings << refusal;
    if (op.ifNoneMatch) {
        // Nothing of it on the server: the file's record is new again at the next pass.
        retry->forget = true;
    } else if (op.base) {
        // The server's version is what both sides last agreed on, so that the file's text
        // stays a change, and the server's own changes to come are still told from it.
        retry->keep
            = StateItem{op.href, op.key, op.ifMatch, op.base->hash(), op.previous, op.base->values};
    }
}

void Planner::skipUnreadable(const QString &href, const QString &why)
{
    Warning unreadable;
    unreadable.kind = Warning::Kind::Unreadable;
    unreadable.href = href;
    unreadable.error = why;
    m_plan->warnings << unreadable;
    ++m_plan->skipped;
}

} // namespace morvane::sync::plan
