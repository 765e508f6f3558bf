#include "sync/syncplan.h"

#include "sync/journal.h"

#include <QCryptographicHash>
#include <QRegularExpression>

// The planner on what both sides hold anew or changed both: new items paired across the
// sides, and both versions merged or kept as a conflict copy.

namespace morvane::sync::plan {

namespace {

const QString conflictMark = QStringLiteral(" (conflit)");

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
    // An entry naming no week has no week to pair by: it is the memo of the same text.
    auto textKey = [&](const ItemContent &content) {
        return pairable(content, today).values.value(MemoText);
    };
    QMultiHash<QString, QString> localByPairKey, weeklyByText;
    for (auto it = newLocal.crbegin(); it != newLocal.crend(); ++it) {
        const ItemContent &local = byKey.value(*it);
        localByPairKey.insert(pairKey(local), *it);
        if (local.kind == ItemKind::WeeklyMemo)
            weeklyByText.insert(textKey(local), *it);
    }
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
            const QList<QString> candidates = server.undated
                                                  ? weeklyByText.values(textKey(server.content))
                                                  : localByPairKey.values(pairKey(server.content));
            for (const QString &candidate : candidates) {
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
        if (paired.content.kind == ItemKind::PadArea || paired.undated)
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

} // namespace morvane::sync::plan
