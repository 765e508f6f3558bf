#include "sync/syncplan.h"

// The planner's pass: what each side did with the items the last pass saw, and the changes,
// uploads and state writes that follow.

namespace morvane::sync::plan {

namespace {

// A pad area's number is its record's, whatever the server's text says of it.
QString areaOf(const QString &key)
{
    const std::optional<RecordKey> record = RecordKey::parse(key);
    return record ? QString::number(record->number) : QString();
}

// Where the server's item for `st` sits in the file where its text cannot say: a pad area is
// its record's, and an entry naming no week keeps the week `known` gives it (what this side
// last held), lest it move to the week of each pass that reads it.
void placeAsKnown(ServerItem *server, const StateItem &st, const QStringList &known)
{
    if (server->content.kind == ItemKind::PadArea)
        server->content.values[MemoPlace] = areaOf(st.key);
    else if (server->undated && server->content.kind == ItemKind::WeeklyMemo && !known.isEmpty())
        server->content.values[MemoPlace] = known.value(MemoPlace);
}

// What both sides held at the last pass; unknown in a state written before it kept the
// fields.
std::optional<ItemContent> baseOf(const StateItem &st)
{
    if (st.values.isEmpty())
        return std::nullopt;
    return ItemContent{RecordKey::kindOf(st.key), st.values};
}

} // namespace

// To be called once the file's changes have been tried, since it reads their `applied` flags. A
// deferred write whose change was not applied is dropped, which leaves the earlier state of that
// item in place for the next pass; an index of -1 means that the write depends on no change.
QList<StateWrite> Plan::settle() const
{
    QList<StateWrite> writes = stateNow;
    for (const Deferred &each : deferred) {
        if (each.localChange >= 0 && !localChanges.at(each.localChange).applied)
            continue;
        StateWrite write{each.collection, each.item, each.remove};
        // An inserted record had no key when it was planned; the key it received comes from the
        // applied change.
        if (!each.remove && each.localChange >= 0)
            write.item.key = localChanges.at(each.localChange).resultKey;
        writes << write;
    }
    return writes;
}

QString Planner::extension(const Collection &collection)
{
    return collection.contacts ? QStringLiteral(".vcf") : QStringLiteral(".ics");
}

QString Planner::uidOf(const QString &href)
{
    return href.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
}

StateItem Planner::addressOnly(const QString &href, const QByteArray &etag)
{
    StateItem item;
    item.href = href;
    item.etag = etag;
    return item;
}

int Planner::addLocalChange(LocalChange::Op op,
                            const QString &key,
                            const ItemContent &content,
                            const QByteArray &expected,
                            const Label &why)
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

Planner::Put &Planner::Put::at(const QString &address, const QByteArray &body)
{
    href = address;
    previous = body;
    return *this;
}

Planner::Put &Planner::Put::over(const QString &address,
                                 const QByteArray &etag,
                                 const QByteArray &body,
                                 bool unread)
{
    href = address;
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
    op.body = build(collection,
                    put.content,
                    uidOf(op.href),
                    m_context.today,
                    put.previous,
                    put.copy,
                    m_context.now);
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
    // The key is empty because the record doesn't exist yet. The state is therefore deferred:
    // settle() fills in the key once the insertion is applied, and without the insertion the item
    // is not recorded as known.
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
    op.label = base ? label(*base) : Label{Label::Kind::DeletedInFile, {}};
    op.previous = st.body;
    m_plan->ops << op;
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
           && (server.content.kind == ItemKind::PadArea)
                  != (RecordKey::kindOf(key) == ItemKind::PadArea);
}

// The plan of one collection: the items the last pass saw first, then those new on either side.
void Planner::plan(const Input &input)
{
    const QList<StateItem> known = stillKnown(input);
    Pending pending = pendingOf(input);
    QSet<QString> knownHrefs;
    m_taken = input.retired;
    for (const StateItem &st : known)
        m_taken.insert(st.href);
    for (const StateItem &st : known) {
        knownHrefs.insert(st.href);
        decideKnown(input.collection, input.listing, input.fetched, st, &pending);
    }
    for (auto it = input.fetched.constBegin(); it != input.fetched.constEnd(); ++it) {
        if (!knownHrefs.contains(it.key()))
            pending.newServer << qMakePair(it.key(), it.value());
    }
    std::sort(pending.newServer.begin(), pending.newServer.end(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    pairNew(input.collection, &pending);
}

// What the last pass saw, as this pass goes on from it: nothing of a server that lost it all,
// and a PUT sent without its answer taken for this device's own where the server holds it.
QList<StateItem> Planner::stillKnown(const Input &input)
{
    const Collection &collection = input.collection;
    const Listing &listing = input.listing;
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
        if (!st.sending.isEmpty() && !takeSent(input.fetched, &st)) {
            // The server does not hold what was sent: the note goes, lest a later change made
            // elsewhere to the same text be taken for this device's own.
            StateItem kept = st;
            kept.sending.clear();
            kept.sendingBase.clear();
            m_plan->stateNow << StateWrite{collection.id, kept};
        }
    }
    return known;
}

// The file's records by key, in its order, with the names and addresses a copy or a first
// upload must keep clear of.
Planner::Pending Planner::pendingOf(const Input &input)
{
    Pending pending;
    for (const LocalItem &item : input.local) {
        pending.byKey.insert(item.key, item.content);
        pending.order << item.key;
        if (item.content.kind == ItemKind::Person)
            m_names.insert(item.content.values.value(Name));
    }
    for (const ServerItem &item : input.fetched)
        if (item.kind == ServerItem::Kind::Item && item.content.kind == ItemKind::Person)
            m_names.insert(item.content.values.value(Name));
    for (auto it = input.listing.etags.constBegin(); it != input.listing.etags.constEnd(); ++it)
        m_listed.insert(it.key());
    return pending;
}

// A PUT a pass sent without living to keep its answer: where the server holds what it sent,
// the server's text is this device's own, and both sides are where that pass would have left
// them.
bool Planner::takeSent(const QHash<QString, ServerItem> &fetched, StateItem *st) const
{
    const auto found = fetched.constFind(st->href);
    if (found == fetched.constEnd() || found->kind != ServerItem::Kind::Item)
        return false;
    const ItemKind kind = RecordKey::kindOf(st->key);
    ServerItem now = *found;
    if (now.content.kind != kind)
        return false;
    placeAsKnown(&now, *st, st->sending);
    const ItemContent &server = now.content;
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
    if (item.kind != ServerItem::Kind::Item || item.content.kind != RecordKey::kindOf(st.key))
        return std::nullopt;
    placeAsKnown(&item, st, st.values);
    return item;
}

namespace {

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
    m_listed.insert(st.href);
    const bool gone = listing.deleted.contains(st.href)
                      || (listing.complete && !listing.etags.contains(st.href))
                      || (listing.etags.contains(st.href) && listing.etags.value(st.href) != st.etag
                          && !fetched.contains(st.href));
    const auto fetchedItem = fetched.constFind(st.href);
    if (st.key.isEmpty()) {
        // An item the pass leaves aside: forgotten once gone, else read as new.
        if (gone)
            m_plan->stateNow << StateWrite{collection.id, addressOnly(st.href), true};
        else if (fetchedItem != fetched.constEnd())
            pending->newServer << qMakePair(st.href, *fetchedItem);
        return;
    }
    Known known(st);
    known.base = baseOf(st);
    if (const auto found = pending->byKey.constFind(st.key); found != pending->byKey.constEnd()) {
        if (!known.base || sameRecord(*known.base, *found))
            known.local = pending->byKey.take(st.key); // else a new record: the old one was deleted
    }
    known.gone = gone;
    known.unread = fetchedItem == fetched.constEnd();
    if (!gone && !known.unread && !readServerSide(collection, *fetchedItem, &known))
        return;
    const bool localChanged = known.local && known.local->hash() != st.hash;
    if (m_context.strangerFile && !gone && (!known.local || localChanged)) {
        meetStranger(collection, fetched, known);
        return;
    }
    const QDate today = m_context.today;
    const Side fileSide = !known.local   ? Side::Gone
                          : localChanged ? Side::Changed
                                         : Side::Unchanged;
    const Side serverSide = gone ? Side::Gone : known.server ? Side::Changed : Side::Unchanged;
    const bool alike = fileSide == Side::Changed && serverSide == Side::Changed
                       && comparable(*known.local, today)
                              == comparable(known.server->content, today);
    act(collection, decide(fileSide, serverSide, alike, known.refreshed), known);
}

// The server's item of a known one, unless unusable: changed, or (`refreshed`) its text moved
// on outside what Morvane owns. Such a text is what a DELETE or a PUT of it goes over, and what
// the state keeps where nothing else happens (kept beside them, it would bring back the
// address a DELETE freed, or overwrite what a PUT left).
bool Planner::readServerSide(const Collection &collection, const ServerItem &fetched, Known *known)
{
    const StateItem &st = known->st;
    if (skipUnusable(collection, st.href, fetched, st.key))
        return false;
    ServerItem server = fetched;
    placeAsKnown(&server,
                 st,
                 known->base    ? known->base->values
                 : known->local ? known->local->values
                                : QStringList());
    const QDate today = m_context.today;
    const bool unchanged = known->base ? comparable(server.content, today)
                                             == comparable(*known->base, today)
                                       : server.content.hash() == st.hash;
    if (!unchanged) {
        known->server = server;
        return true;
    }
    known->current.etag = server.etag;
    known->current.body = server.body;
    known->refreshed = true;
    return true;
}

// What this file lacks or holds otherwise is no change made in it: the server's item comes
// back, or both versions are kept, as at a first pass.
void Planner::meetStranger(const Collection &collection,
                           const QHash<QString, ServerItem> &fetched,
                           const Known &known)
{
    const StateItem &st = known.st;
    const std::optional<ServerItem> now = known.server ? known.server
                                                       : serverNow(collection, fetched, st);
    if (!now)
        return; // nothing the pass could take back: left as it is, on both sides
    if (!known.local)
        takeNew(collection.id, st.href, *now);
    else
        resolveBoth(collection, st.key, *known.local, std::nullopt, st.href, *now, -1, 0, nullptr);
}

void Planner::act(const Collection &collection, Decision decision, const Known &known)
{
    const StateItem &st = known.st;
    const std::optional<ItemContent> &local = known.local;
    const std::optional<ServerItem> &server = known.server;
    switch (decision) {
    case Decision::Forget:
        m_plan->stateNow << StateWrite{collection.id, addressOnly(st.href), true};
        return;
    case Decision::TakeServer:
        takeNew(collection.id, st.href, *server);
        return;
    case Decision::DeleteOnServer:
        deleteOnServer(collection.id, known.current);
        return;
    case Decision::Recreate:
        addPut(collection, Put::of(st.key, *local, *local, known.base).at(st.href, st.body));
        return;
    case Decision::DeleteInFile: {
        const int change
            = addLocalChange(LocalChange::Op::Delete, st.key, {}, local->hash(), label(*local));
        m_plan->deferred << Deferred{change, collection.id, addressOnly(st.href), true};
        return;
    }
    case Decision::UpdateFile:
        updateFile(collection.id, st, *local, *server);
        return;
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
        resolveBoth(collection, st.key, *local, known.base, st.href, *server, -1, 0, nullptr);
        return;
    case Decision::Send:
        // Not read by this pass: the server's text is read before it is written over.
        addPut(collection,
               Put::of(st.key, *local, *local, known.base)
                   .over(st.href, known.current.etag, known.current.body, known.unread));
        return;
    case Decision::Refresh:
        m_plan->stateNow << StateWrite{collection.id, known.current};
        return;
    case Decision::Nothing:
        return;
    }
}

// The server's change into the file; the state learns it once the file took it.
void Planner::updateFile(const QString &collection,
                         const StateItem &st,
                         const ItemContent &local,
                         const ServerItem &server)
{
    const int change = addLocalChange(LocalChange::Op::Update,
                                      st.key,
                                      server.content,
                                      local.hash(),
                                      label(server.content));
    m_plan->deferred << Deferred{change,
                                 collection,
                                 {st.href,
                                  st.key,
                                  server.etag,
                                  server.content.hash(),
                                  server.body,
                                  server.content.values}};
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
