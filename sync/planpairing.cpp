#include "sync/syncplan.h"

#include "sync/journal.h"
#include "sync/planwords.h"

#include <QCryptographicHash>

// The planner on what both sides hold anew or changed both: new items paired across the
// sides, and both versions merged or kept as a conflict copy.

namespace morvane::sync::plan {

namespace {

bool isCopy(const ItemContent &content)
{
    return plainName(content.values.value(Name)) != content.values.value(Name);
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

} // namespace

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
    const QString copyHref = collection.path + copyStem(QString::fromLatin1(id))
                             + extension(collection);
    if (m_listed.contains(copyHref))
        return; // made by an earlier pass, here or elsewhere: it is in the file or comes down
    m_listed.insert(copyHref);
    const QString plain = plainName(server.content.values.value(Name));
    QString name = copyName(plain, 1);
    for (int n = 2; m_names.contains(name); ++n)
        name = copyName(plain, n);
    m_names.insert(name);
    ItemContent copy = server.content;
    copy.values[Name] = name;
    m_plan->merges << Merge{Merge::Kind::ConflictCopy, label(server.content), label(copy)};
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
    bool copy = false;
    const ItemContent merged
        = local.kind == ItemKind::Person
              ? mergedPerson(collection, local, base, href, server, round, into, &copy)
              : mergedMemo(local, base, server);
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

// A memo both sides changed: the side that kept the last pass's text takes the other's, else
// both texts are kept, the file's first.
ItemContent Planner::mergedMemo(const ItemContent &local,
                                const std::optional<ItemContent> &base,
                                const ServerItem &server)
{
    const QDate today = m_context.today;
    ItemContent merged = local;
    const QString l = comparable(local, today).values.value(MemoText);
    const QString s = comparable(server.content, today).values.value(MemoText);
    const QString b = base ? comparable(*base, today).values.value(MemoText) : QString();
    if (l != s && base && l == b) {
        merged.values[MemoText] = server.content.values.value(MemoText);
    } else if (l != s && !(base && s == b)) {
        merged.values[MemoText] = journal::mergeTexts(local.values.value(MemoText),
                                                      server.content.values.value(MemoText));
        m_plan->merges << Merge{Merge::Kind::MemoMerged, label(local), {}};
        ++m_plan->merged;
    }
    return merged;
}

// A person both sides changed: each side's changed fields; a field changed on both keeps the
// file's value and the server's version goes beside it as a copy (`copy`), unless the person
// is a copy already, whose field then holds both values.
ItemContent Planner::mergedPerson(const Collection &collection,
                                  const ItemContent &local,
                                  const std::optional<ItemContent> &base,
                                  const QString &href,
                                  const ServerItem &server,
                                  int round,
                                  QList<ServerOp> *into,
                                  bool *copy)
{
    const QDate today = m_context.today;
    ItemContent merged = local;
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
            merged.values[field] = bothValues(local.values.value(field),
                                              server.content.values.value(field));
    } else if (!conflicts.isEmpty()) {
        conflictCopy(collection, href, server, round, into);
        *copy = true;
    }
    return merged;
}

// What the file holds anew, for the server's new items to pair with.
struct Planner::Pairing
{
    QStringList newLocal;                      // in the file's order
    QHash<QString, QString> ours;              // this file's own addresses, to their keys
    QMultiHash<QString, QString> byPairKey;    // by person, or by memo's week (area)
    QMultiHash<QString, QString> weeklyByText; // weekly memos, by text
    QSet<QString> used;
};

// New on both sides: the same person, or a memo of the same week (area), is one item (a first
// pass against a server that already holds it: a file moved, copied, or whose state was lost;
// or a pass interrupted midway). What stays unpaired goes to the other side.
void Planner::pairNew(const Collection &collection, Pending *pending)
{
    Pairing pairing = pairingOf(collection, *pending);
    for (const auto &[href, server] : std::as_const(pending->newServer)) {
        if (skipUnusable(collection, href, server, {}))
            m_plan->stateNow << StateWrite{collection.id, addressOnly(href, server.etag)};
        else
            pairServerItem(collection, href, server, pending->byKey, &pairing);
    }
    for (const QString &key : std::as_const(pairing.newLocal)) {
        if (pairing.used.contains(key))
            continue;
        const ItemContent local = pending->byKey.value(key);
        addPut(collection, Put::of(key, local, local, std::nullopt));
    }
}

QString Planner::pairKey(const ItemContent &content) const
{
    return content.kind == ItemKind::Person
               ? QString::fromLatin1(pairable(content, m_context.today).hash())
               : QString::number(int(content.kind)) + QLatin1Char(':')
                     + content.values.value(MemoPlace);
}

// An entry naming no week has no week to pair by: it is the memo of the same text.
QString Planner::textKey(const ItemContent &content) const
{
    return pairable(content, m_context.today).values.value(MemoText);
}

Planner::Pairing Planner::pairingOf(const Collection &collection, const Pending &pending) const
{
    Pairing pairing;
    for (const QString &key : pending.order) {
        if (pending.byKey.contains(key))
            pairing.newLocal << key;
    }
    for (const QString &key : std::as_const(pairing.newLocal))
        pairing.ours.insert(ownAddress(collection, key), key);
    for (auto it = pairing.newLocal.crbegin(); it != pairing.newLocal.crend(); ++it) {
        const ItemContent &local = pending.byKey[*it];
        pairing.byPairKey.insert(pairKey(local), *it);
        if (local.kind == ItemKind::WeeklyMemo)
            pairing.weeklyByText.insert(textKey(local), *it);
    }
    return pairing;
}

void Planner::pairServerItem(const Collection &collection,
                             const QString &href,
                             const ServerItem &server,
                             const QHash<QString, ItemContent> &byKey,
                             Pairing *pairing)
{
    QString match = pairing->ours.value(href);
    const bool byAddress = !match.isEmpty() && !pairing->used.contains(match);
    if (!byAddress) {
        match.clear();
        const QList<QString> candidates = server.undated
                                              ? pairing->weeklyByText.values(textKey(server.content))
                                              : pairing->byPairKey.values(pairKey(server.content));
        for (const QString &candidate : candidates) {
            if (!pairing->used.contains(candidate)) {
                match = candidate;
                break;
            }
        }
    }
    if (match.isEmpty()) {
        takeNew(collection.id, href, server);
        return;
    }
    pairing->used.insert(match);
    const ItemContent local = byKey.value(match);
    ServerItem paired = server;
    if (paired.content.kind == ItemKind::PadArea || paired.undated)
        paired.content.values[MemoPlace] = local.values.value(MemoPlace);
    const QDate today = m_context.today;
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

} // namespace morvane::sync::plan
