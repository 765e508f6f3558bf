/*
 * Compares the file's items, the state remembered from the last sync and what the server now
 * holds, and works out what to change on either side. plan is the entry point and needs the
 * results of list and fetch. It queues uploads and deletions in m_ops and edits to the file in
 * m_localChanges, while resolveBoth settles items changed on both sides. State entries that depend
 * on a file edit wait in m_deferred with that edit's index; the others go to m_stateNow or
 * m_stateRemove. Nothing is sent or written to the file here.
 */
#include "sync/engine.h"

#include "sync/journal.h"

#include <QUuid>

namespace morvane::sync::engine {

// With newUid set, the result must not carry over the identity of the text it was made from. The
// contact writer is told so by a flag and still gets the previous body; for a memo the previous
// body is withheld instead.
QByteArray Engine::build(const Collection &collection,
                         const ItemContent &content,
                         const QString &uid,
                         const QByteArray &previous,
                         bool newUid) const
{
    if (collection.contacts())
        return contactcard::write(content, uid, collection.version, previous, newUid);
    return journal::write(content, uid, m_options.today, newUid ? QByteArray() : previous);
}

// A record's first upload goes to an address named after the file and the record, so that an
// upload repeated after an interrupted sync (whose answer never came) meets the first one
// instead of making a second item. Copies not yet in the file get a random one.
QString Engine::newHref(const Collection &collection, const QString &key, QString *uid) const
{
    // The uid goes back to the caller so that the item's body and its address agree. With a file
    // id of F, the key "pad:3" gives the uid F-pad-3 and, in the calendar, a file name of
    // F-pad-3.ics; the colon is replaced to keep it out of the address.
    if (key.isEmpty())
        *uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    else
        *uid = m_fileId + QLatin1Char('-')
               + QString(key).replace(QLatin1Char(':'), QLatin1Char('-'));
    return collection.path() + *uid
           + (collection.contacts() ? QStringLiteral(".vcf") : QStringLiteral(".ics"));
}

// Returns the position of the new change, which Deferred entries and ServerOps store to refer to
// it. Entries must therefore not be removed or reordered once planned. m_localWhy runs parallel to
// m_localChanges, so both lists have to grow together.
int Engine::addLocalChange(LocalChange::Op op,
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
    m_localChanges << change;
    m_localWhy << why;
    return int(m_localChanges.size() - 1);
}

// Queues one upload. An empty href asks for a new address, an empty ifMatch means the item must
// not exist yet, and a localChange of -1 means that no edit of the file goes with it. The round
// sets an operation's place relative to others, as resolveBoth uses it.
void Engine::addPut(const Collection &collection,
                    const QString &href,
                    const QString &key,
                    const ItemContent &content,
                    const QByteArray &previous,
                    const QByteArray &ifMatch,
                    int localChange,
                    int round,
                    const QString &why,
                    std::optional<ItemContent> local,
                    bool copy)
{
    ServerOp op;
    op.collection = collection.id;
    op.href = href;
    QString uid;
    if (op.href.isEmpty()) {
        op.href = newHref(collection, copy ? QString() : key, &uid);
        // Marks an address derived from the file and record, which a repeated upload can meet
        // again. A copy's random address can't be met that way.
        op.ours = !copy;
    } else {
        uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    op.body = build(collection, content, uid, previous, copy);
    op.ifMatch = ifMatch;
    // Without an ETag the upload may create but not replace, so an item that turned up at the
    // address meanwhile is not overwritten. With one, it may replace just the version that was
    // compared here.
    op.ifNoneMatch = ifMatch.isEmpty();
    op.key = key;
    op.local = std::move(local);
    op.sent = content;
    op.previous = copy ? QByteArray() : previous;
    op.localChange = localChange;
    op.round = round;
    op.label = why;
    m_ops << op;
}

// Both sides changed since the last sync, and differ: a memo keeps both texts, a person stays
// as the file has it with the server's version beside it.
void Engine::resolveBoth(const Collection &collection,
                         const QString &key,
                         const ItemContent &local,
                         const QString &href,
                         const ServerItem &server,
                         int localChange,
                         int round)
{
    if (local.kind != ItemKind::Person) {
        // Starts from the file's memo, so apart from the text in values[1] its fields win over the
        // server's.
        ItemContent merged = local;
        merged.values[1] = journal::mergeTexts(local.values.value(1),
                                               server.content.values.value(1));
        m_merges << label(local);
        ++m_summary.merged;
        // If the caller has already queued an edit of this record, that edit is rewritten instead
        // of adding a second one. Otherwise an update is queued that expects the file still to
        // hold the content compared here.
        if (localChange >= 0)
            m_localChanges[localChange].content = merged;
        else
            localChange
                = addLocalChange(LocalChange::Op::Update, key, merged, local.hash(), label(local));
        // When the merge comes out equal to what the server holds, there is nothing to upload. The
        // file still has to change, so the new state is tied to that edit and not recorded at
        // once.
        if (merged.hash() == server.content.hash()) {
            m_deferred << Deferred{localChange,
                                   collection.id,
                                   {href, key, server.etag, merged.hash(), server.body}};
            return;
        }
        addPut(collection,
               href,
               key,
               merged,
               server.body,
               server.etag,
               localChange,
               round,
               label(local),
               local);
        return;
    }
    ItemContent copy = server.content;
    // The suffix tells the two persons apart: a server version named X enters the file as "X
    // (conflit)", and the file's own X keeps its name and address.
    copy.values[Name] = server.content.values.value(Name) + QStringLiteral(" (conflit)");
    m_merges << label(local) + QStringLiteral(" (la version du serveur devient ") + label(copy)
                    + QLatin1Char(')');
    ++m_summary.conflicts;
    const int insert = addLocalChange(LocalChange::Op::Insert, QString(), copy, {}, label(copy));
    // The copy goes up first: once the file's version replaces the server's, the copy is all
    // that is left of it.
    addPut(collection,
           QString(),
           QString(),
           copy,
           server.body,
           {},
           insert,
           round,
           label(copy),
           std::nullopt,
           true);
    // The file already holds this version, hence no local change. The server's ETag guards the
    // replacement, and round + 1 puts it after the copy's upload.
    addPut(collection, href, key, local, server.body, server.etag, -1, round + 1, label(local), local);
}

// Runs in two passes. The first goes through the remembered items and compares each side with the
// hash of the last sync. The second takes what neither the state nor the first pass accounts for,
// pairs new items found on both sides, and copies the rest across.
void Engine::plan(const Collection &collection,
                  const QList<LocalItem> &local,
                  const Listing &listing,
                  const QHash<QString, ServerItem> &fetched)
{
    // Items are taken out of byKey as the state claims them, so what remains after the first pass
    // is new in the file. The order list keeps the file's sequence, which a hash would lose.
    QHash<QString, ItemContent> byKey;
    QStringList order;
    for (const LocalItem &item : local) {
        byKey.insert(item.key, item.content);
        order << item.key;
    }
    QSet<QString> known;
    QList<QPair<QString, ServerItem>> newServer;
    const QList<StateItem> stateItems = m_state.items(collection.id);
    for (const StateItem &st : stateItems) {
        known.insert(st.href);
        // Three ways to be gone: reported deleted, missing from a complete listing, or listed with
        // a new ETag while fetch brought no body for it. The last case needs the caller to have
        // fetched the items whose ETag changed, or they would be taken for deleted.
        const bool gone = listing.deleted.contains(st.href)
                          || (listing.complete && !listing.etags.contains(st.href))
                          || (listing.etags.contains(st.href)
                              && listing.etags.value(st.href) != st.etag
                              && !fetched.contains(st.href));
        const auto fetchedItem = fetched.constFind(st.href);
        // An entry without a key has no record in the file, as with items stored below as
        // unreadable or foreign. If its content was fetched again, it is judged afresh as a new
        // server item.
        if (st.key.isEmpty()) {
            if (gone)
                m_stateRemove << qMakePair(collection.id, st.href);
            else if (fetchedItem != fetched.constEnd())
                newServer << qMakePair(st.href, *fetchedItem);
            continue;
        }
        // The record is taken out even if a later check skips the item. Left in, it would count as
        // new in the second pass and be uploaded again under another address.
        const std::optional<ItemContent> localContent = byKey.contains(st.key)
                                                            ? std::optional(byKey.take(st.key))
                                                            : std::nullopt;
        const bool localChanged = localContent && localContent->hash() != st.hash;
        std::optional<ServerItem> server;
        if (!gone && fetchedItem != fetched.constEnd()) {
            // An unreadable server version leaves both sides and the state as they are, even if
            // the record changed in the file, because there is nothing reliable to compare it
            // with.
            if (fetchedItem->kind == ServerItem::Kind::Malformed) {
                skipUnreadable(st.href, fetchedItem->error);
                continue;
            }
            if (fetchedItem->kind == ServerItem::Kind::Foreign)
                continue;
            server = *fetchedItem;
            if (collection.contacts() != (server->content.kind == ItemKind::Person))
                continue;
            // The area comes from the key, not from the server's text, before the hashes are
            // compared. For "pad:3" it is "3"; section takes everything after the first colon, so
            // "pad:a:b" gives "a:b".
            if (server->content.kind == ItemKind::PadArea)
                server->content.values[0] = st.key.section(QLatin1Char(':'), 1);
            if (server->content.kind != ItemKind::Person
                && (server->content.kind == ItemKind::PadArea)
                       != st.key.startsWith(QLatin1String("pad:")))
                continue;
            if (server->content.hash() == st.hash) {
                // Only the server's text changed outside what Morvane owns.
                StateItem kept = st;
                kept.etag = server->etag;
                kept.body = server->body;
                m_stateNow << qMakePair(collection.id, kept);
                server.reset();
            }
        }
        // The chain below depends on its order, since later branches rely on earlier ones having
        // ruled cases out. If no branch applies, neither side changed and nothing is queued. Here
        // both sides have dropped the item, so just its state entry goes.
        if (!localContent && gone) {
            m_stateRemove << qMakePair(collection.id, st.href);
        } else if (!localContent && server) {
            // Deleted in the file, changed on the server: the change wins.
            const int change = addLocalChange(LocalChange::Op::Insert,
                                              QString(),
                                              server->content,
                                              {},
                                              label(server->content));
            m_deferred << Deferred{change,
                                   collection.id,
                                   {st.href,
                                    QString(),
                                    server->etag,
                                    server->content.hash(),
                                    server->body}};
        } else if (!localContent) {
            // Deleted in the file and unchanged on the server. The remembered ETag makes the
            // deletion conditional on the version last synced.
            ServerOp op;
            op.method = ServerOp::Method::Delete;
            op.collection = collection.id;
            op.href = st.href;
            op.ifMatch = st.etag;
            op.key = st.key;
            op.label = QStringLiteral("supprimé dans le fichier");
            op.previous = st.body;
            m_ops << op;
        } else if (gone && localChanged) {
            // Deleted on the server, changed in the file: the change wins.
            addPut(collection,
                   st.href,
                   st.key,
                   *localContent,
                   st.body,
                   {},
                   -1,
                   0,
                   label(*localContent),
                   localContent);
        } else if (gone) {
            // Unchanged in the file, so the server's deletion is followed. The expected hash ties
            // the removal to the content seen here, and the deferred entry carries just the
            // address, there being no content left to remember.
            const int change = addLocalChange(LocalChange::Op::Delete,
                                              st.key,
                                              {},
                                              localContent->hash(),
                                              label(*localContent));
            m_deferred << Deferred{change, collection.id, {st.href, {}, {}, {}, {}}, true};
        } else if (server && !localChanged) {
            const int change = addLocalChange(LocalChange::Op::Update,
                                              st.key,
                                              server->content,
                                              localContent->hash(),
                                              label(server->content));
            m_deferred << Deferred{change,
                                   collection.id,
                                   {st.href,
                                    st.key,
                                    server->etag,
                                    server->content.hash(),
                                    server->body}};
        } else if (server && localContent->hash() == server->content.hash()) {
            m_stateNow << qMakePair(collection.id,
                                    StateItem{st.href,
                                              st.key,
                                              server->etag,
                                              server->content.hash(),
                                              server->body});
        } else if (server) {
            resolveBoth(collection, st.key, *localContent, st.href, *server, -1, 0);
        } else if (localChanged) {
            addPut(collection,
                   st.href,
                   st.key,
                   *localContent,
                   st.body,
                   st.etag,
                   -1,
                   0,
                   label(*localContent),
                   localContent);
        }
    }
    for (auto it = fetched.constBegin(); it != fetched.constEnd(); ++it) {
        if (!known.contains(it.key()))
            newServer << qMakePair(it.key(), it.value());
    }

    // New on both sides: the same person, or a memo of the same week (area), is one item
    // (a first sync against a server that already holds it, or one interrupted midway).
    QList<QString> newLocal;
    for (const QString &key : std::as_const(order)) {
        if (byKey.contains(key))
            newLocal << key;
    }
    QSet<QString> used;
    // A person is matched by the hash of the whole content, so a difference in what it covers
    // makes two persons. A memo is matched by kind and values[0] alone, for example "2:12", so its
    // texts may differ and still pair up; resolveBoth then merges them.
    auto pairKey = [](const ItemContent &content) {
        return content.kind == ItemKind::Person ? QString::fromLatin1(content.hash())
                                                : QString::number(int(content.kind))
                                                      + QLatin1Char(':') + content.values.value(0);
    };
    QMultiHash<QString, QString> localByPairKey;
    // Inserted from last to first because QMultiHash returns the values of a key with the latest
    // insertion first. Candidates thus come out in file order, and duplicates are paired starting
    // from the first.
    for (auto it = newLocal.crbegin(); it != newLocal.crend(); ++it)
        localByPairKey.insert(pairKey(byKey.value(*it)), *it);
    for (const auto &[href, server] : std::as_const(newServer)) {
        // A new item that can't be read is reported, then remembered with its ETag and an empty
        // key, so it is known from now on without being tied to a record.
        if (server.kind == ServerItem::Kind::Malformed) {
            skipUnreadable(href, server.error);
            m_stateNow << qMakePair(collection.id, StateItem{href, {}, server.etag, {}, {}});
            continue;
        }
        if (server.kind == ServerItem::Kind::Foreign
            || collection.contacts() != (server.content.kind == ItemKind::Person)) {
            m_stateNow << qMakePair(collection.id, StateItem{href, {}, server.etag, {}, {}});
            continue;
        }
        QString match;
        for (const QString &candidate : localByPairKey.values(pairKey(server.content))) {
            // A record can be paired once. With two identical persons in the file and three on the
            // server, two pairs are formed and the third is inserted into the file.
            if (!used.contains(candidate)) {
                match = candidate;
                break;
            }
        }
        // No counterpart in the file: the item is inserted there. Its key is left empty in the
        // deferred state because the record doesn't exist yet.
        if (match.isEmpty()) {
            const int change = addLocalChange(LocalChange::Op::Insert,
                                              QString(),
                                              server.content,
                                              {},
                                              label(server.content));
            m_deferred << Deferred{change,
                                   collection.id,
                                   {href,
                                    QString(),
                                    server.etag,
                                    server.content.hash(),
                                    server.body}};
            continue;
        }
        used.insert(match);
        const ItemContent localContent = byKey.value(match);
        if (localContent.hash() == server.content.hash())
            m_stateNow << qMakePair(collection.id,
                                    StateItem{href,
                                              match,
                                              server.etag,
                                              localContent.hash(),
                                              server.body});
        else
            resolveBoth(collection, match, localContent, href, server, -1, 0);
    }
    // What is still unpaired exists in the file alone and is uploaded in file order. The empty
    // address makes addPut derive one from the key, and the empty ETag keeps it from replacing an
    // item already there.
    for (const QString &key : std::as_const(newLocal)) {
        if (used.contains(key))
            continue;
        const ItemContent content = byKey.value(key);
        addPut(collection, QString(), key, content, {}, {}, -1, 0, label(content), content);
    }
}

} // namespace morvane::sync::engine
