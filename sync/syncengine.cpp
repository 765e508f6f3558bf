#include "sync/engine.h"

#include "data/fileowner.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QUuid>

namespace morvane::sync::engine {

void Engine::keepNow(const QString &collection, const StateItem &item)
{
    if (m_keptSinceCommit == 0)
        m_state.begin();
    m_state.put(collection, item);
    if (++m_keptSinceCommit >= stateBatch) {
        m_state.commit();
        m_keptSinceCommit = 0;
    }
}

// What the server now holds for `op`: kept once the file's change that goes with it is
// written, or at once when there is none.
void Engine::keepAfterFile(const ServerOp &op, const StateItem &item)
{
    if (op.localChange >= 0)
        m_deferred << Deferred{op.localChange, op.collection, item};
    else
        keepNow(op.collection, item);
}

void Engine::onAnswer(const ServerOp &op, const DavResponse &response, QList<ServerOp> *again)
{
    const Collection &collection = collectionById(op.collection);
    if (response.ok()) {
        ++m_progressSent;
        if (op.method == ServerOp::Method::Delete) {
            ++m_summary.deletedOnServer;
            if (m_keptSinceCommit == 0)
                m_state.begin();
            m_state.remove(op.collection, op.href);
            ++m_keptSinceCommit;
            return;
        }
        ++m_summary.sent;
        keepAfterFile(op, {op.href, op.key, response.etag, op.sent.hash(), op.body});
        return;
    }
    if (response.status != 412 && !(response.status == 404 && !op.ifMatch.isEmpty())) {
        answerFailed(response, QStringLiteral("l'envoi de %1").arg(op.label));
        return;
    }
    // The item changed (or went) on the server since it was listed: look again.
    const DavResponse current = m_client.send(
        {"GET", QUrl(collection.url).resolved(QUrl::fromEncoded(op.href.toUtf8())), {}, {}});
    if (current.status == 404 || current.status == 410) {
        if (op.method == ServerOp::Method::Delete) {
            if (m_keptSinceCommit == 0)
                m_state.begin();
            m_state.remove(op.collection, op.href);
            ++m_keptSinceCommit;
            return;
        }
        ServerOp retry = op;
        retry.ifMatch.clear();
        retry.ifNoneMatch = true;
        *again << retry;
        return;
    }
    if (answerFailed(current, QStringLiteral("la relecture de %1").arg(op.label)))
        return;
    ServerItem server = readItem(collection, current.etag, current.body);
    if (server.kind != ServerItem::Kind::Item) {
        warn(QStringLiteral("élément illisible sur le serveur, laissé de côté : %1 (%2)")
                 .arg(op.href, server.error));
        ++m_summary.skipped;
        return;
    }
    if (op.method == ServerOp::Method::Delete) {
        const int change = addLocalChange(LocalChange::Op::Insert,
                                          QString(),
                                          server.content,
                                          {},
                                          label(server.content));
        m_deferred << Deferred{change,
                               op.collection,
                               {op.href, QString(), server.etag, server.content.hash(), server.body}};
        return;
    }
    if (server.content.kind == ItemKind::PadArea && op.local)
        server.content.values[0] = op.local->values.value(0);
    if (op.ours && op.ifNoneMatch && server.content.hash() != op.sent.hash()) {
        // Our own upload of an interrupted sync, since changed in the file: replaced.
        ServerOp retry = op;
        retry.ifNoneMatch = false;
        retry.ifMatch = server.etag;
        retry.previous = server.body;
        retry.body = build(collection, op.sent, QString(), server.body, false);
        *again << retry;
        return;
    }
    if (server.content.hash() == op.sent.hash()) {
        keepAfterFile(op, {op.href, op.key, server.etag, op.sent.hash(), server.body});
        return;
    }
    const qsizetype before = m_ops.size();
    if (op.local)
        resolveBoth(collection, op.key, *op.local, op.href, server, op.localChange, op.round + 1);
    for (qsizetype i = before; i < m_ops.size(); ++i)
        *again << m_ops.at(i);
    m_ops.remove(before, m_ops.size() - before);
}

bool Engine::sendOps()
{
    QList<ServerOp> pending = m_ops;
    m_ops.clear();
    for (int round = 0; round < maxRounds && !pending.isEmpty(); ++round) {
        QList<ServerOp> now, later;
        for (const ServerOp &op : std::as_const(pending))
            (op.round <= round ? now : later) << op;
        QList<DavRequest> requests;
        for (const ServerOp &op : std::as_const(now)) {
            DavRequest request;
            request.method = op.method == ServerOp::Method::Put ? "PUT" : "DELETE";
            request.url
                = collectionById(op.collection).url.resolved(QUrl::fromEncoded(op.href.toUtf8()));
            request.body = op.body;
            if (!op.ifMatch.isEmpty())
                request.headers << qMakePair(QByteArray("If-Match"), op.ifMatch);
            else if (op.ifNoneMatch)
                request.headers << qMakePair(QByteArray("If-None-Match"), QByteArray("*"));
            if (op.method == ServerOp::Method::Put)
                request.headers << qMakePair(QByteArray("Content-Type"),
                                             collectionById(op.collection).contacts()
                                                 ? QByteArray("text/vcard; charset=utf-8")
                                                 : QByteArray("text/calendar; charset=utf-8"));
            requests << request;
        }
        QList<ServerOp> again;
        m_client.sendAll(requests, [&](int index, const DavResponse &response) {
            if (!m_failure.isEmpty())
                return;
            onAnswer(now.at(index), response, &again);
            showProgress();
        });
        if (m_keptSinceCommit > 0) {
            m_state.commit();
            m_keptSinceCommit = 0;
        }
        if (!m_failure.isEmpty())
            return false;
        for (ServerOp &op : again)
            op.round = std::max(op.round, round + 1);
        pending = later + again;
    }
    if (!pending.isEmpty())
        return fail(QStringLiteral("le serveur change sans cesse des éléments envoyés ; "
                                   "relancez la synchronisation"));
    return true;
}

// A window that has the file open shows its records and stores what is typed into them: the
// sync does not write under it. It waits a moment for a window that is closing, then gives up
// with nothing changed in the file. Without `owner`, it only looks; with one, it takes the file
// for as long as `owner` lives, so that no window opens on it meanwhile.
bool Engine::waitForWindow(data::FileOwner *owner)
{
    const QDeadlineTimer deadline(windowWaitMs);
    qint64 pid = 0;
    while (true) {
        if (owner) {
            if (owner->take() || owner->problem() != data::FileOwner::Problem::OwnedElsewhere)
                return true;
            pid = owner->ownerPid();
        } else if (!data::ownedElsewhere(m_options.databasePath, &pid)) {
            return true;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(100);
    }
    return fail(QStringLiteral("Morvane a « %1 » ouvert (processus %2) : la synchronisation "
                               "n'écrit pas dans un fichier qu'une fenêtre montre. Fermez la "
                               "fenêtre, puis relancez ; rien n'a été changé dans le fichier.")
                    .arg(m_options.databasePath)
                    .arg(pid));
}

bool Engine::writeFileAndState()
{
    QString error;
    data::FileOwner owner(m_options.databasePath);
    if (!m_localChanges.isEmpty() && !m_options.windowTakesPart && !waitForWindow(&owner))
        return false;
    if (!m_file.apply(&m_localChanges, &error))
        return fail(error);
    owner.release();
    m_state.begin();
    for (const auto &[collection, href] : std::as_const(m_stateRemove))
        m_state.remove(collection, href);
    for (const auto &[collection, item] : std::as_const(m_stateNow))
        m_state.put(collection, item);
    for (const LocalChange &change : std::as_const(m_localChanges)) {
        if (!change.applied)
            continue;
        if (change.op == LocalChange::Op::Delete)
            ++m_summary.deletedInFile;
        else
            ++m_summary.received;
    }
    for (const Deferred &deferred : std::as_const(m_deferred)) {
        if (deferred.localChange >= 0 && !m_localChanges.at(deferred.localChange).applied)
            continue;
        if (deferred.remove) {
            m_state.remove(deferred.collection, deferred.item.href);
            continue;
        }
        StateItem item = deferred.item;
        if (deferred.localChange >= 0)
            item.key = m_localChanges.at(deferred.localChange).resultKey;
        m_state.put(deferred.collection, item);
    }
    for (auto it = m_tokens.constBegin(); it != m_tokens.constEnd(); ++it)
        m_state.setMeta(it.key() + QStringLiteral(".token"), it.value());
    if (!m_state.commit())
        return fail(m_state.lastError());
    return true;
}

void Engine::showProgress(bool last)
{
    if (!m_options.progress || m_progressTotal < progressThreshold)
        return;
    if (!last && m_progressClock.isValid() && m_progressClock.elapsed() < 100)
        return;
    m_progressClock.start();
    m_err << QStringLiteral("\rSynchronisation : %1 envoyés, %2 reçus sur %3 ")
                 .arg(m_progressSent)
                 .arg(m_progressReceived)
                 .arg(m_progressTotal);
    if (last)
        m_err << Qt::endl;
    m_err.flush();
}

void Engine::printPlan()
{
    QStringList sendNew, sendChanged, deleteServer, receive, deleteFile;
    for (const ServerOp &op : std::as_const(m_ops)) {
        if (op.method == ServerOp::Method::Delete)
            deleteServer << op.label;
        else if (op.ifNoneMatch && op.localChange < 0)
            sendNew << op.label;
        else if (op.localChange < 0)
            sendChanged << op.label;
    }
    for (qsizetype i = 0; i < m_localChanges.size(); ++i) {
        (m_localChanges.at(i).op == LocalChange::Op::Delete ? deleteFile : receive)
            << m_localWhy.at(i);
    }
    auto section = [this](const QString &title, const QStringList &items) {
        m_out << title << QStringLiteral(" : ") << items.size() << Qt::endl;
        for (const QString &item : items)
            m_out << QStringLiteral("  ") << item << Qt::endl;
    };
    m_out << QStringLiteral("Essai à blanc : rien n'est modifié, ni dans le fichier ni sur le "
                            "serveur.")
          << Qt::endl;
    section(QStringLiteral("À envoyer (nouveaux)"), sendNew);
    section(QStringLiteral("À envoyer (modifiés)"), sendChanged);
    section(QStringLiteral("À recevoir"), receive);
    section(QStringLiteral("À supprimer sur le serveur"), deleteServer);
    section(QStringLiteral("À supprimer dans le fichier"), deleteFile);
    section(QStringLiteral("À fusionner ou à créer"), m_merges);
}

int Engine::run(SyncSummary *summary)
{
    auto finish = [&](bool ok) {
        m_summary.requests = m_client.requestCount();
        if (!ok)
            m_summary.failure = m_failure;
        if (summary)
            *summary = m_summary;
        if (!ok) {
            m_err << QStringLiteral("morvane-db sync : ") << m_failure << Qt::endl;
            if (!m_warnings.isEmpty())
                for (const QString &warning : std::as_const(m_warnings))
                    m_err << QStringLiteral("morvane-db sync : ") << warning << Qt::endl;
            return 1;
        }
        for (const QString &warning : std::as_const(m_warnings))
            m_err << QStringLiteral("morvane-db sync : ") << warning << Qt::endl;
        return m_warnings.isEmpty() ? 0 : 1;
    };

    QString error;
    if (!m_options.dryRun && !m_options.windowTakesPart && !waitForWindow(nullptr))
        return finish(false);
    if (!m_file.open(m_options.databasePath, &error))
        return fail(error), finish(false);
    if (!m_options.caFile.isEmpty() && !m_client.addCaFile(m_options.caFile, &error))
        return fail(error), finish(false);
    if (!m_state.open(m_options.databasePath, &error))
        return fail(error), finish(false);
    m_fileId = m_state.meta(QStringLiteral("file-id"));
    if (m_fileId.isEmpty()) {
        m_fileId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        m_state.setMeta(QStringLiteral("file-id"), m_fileId);
    }
    if (!openCollections())
        return finish(false);

    QList<LocalItem> persons, memos;
    if (!m_file.read(&persons, &memos, &error))
        return fail(error), finish(false);

    QList<Listing> listings;
    QList<QHash<QString, ServerItem>> fetched;
    for (int attempt = 0; attempt < 2; ++attempt) {
        listings.clear();
        fetched.clear();
        bool stale = false;
        for (const Collection &collection : std::as_const(m_collections)) {
            Listing listing;
            const QString before = m_failure;
            if (!list(collection, &listing)) {
                // A collection that went away since the last sync: look for it again.
                if (attempt == 0 && m_failure.contains(QStringLiteral(" 404 "))) {
                    m_failure.clear();
                    stale = true;
                    break;
                }
                return finish(false);
            }
            QStringList toFetch;
            const QList<StateItem> known = m_state.items(collection.id);
            QHash<QString, QByteArray> knownEtags;
            for (const StateItem &item : known)
                knownEtags.insert(item.href, item.etag);
            for (auto it = listing.etags.constBegin(); it != listing.etags.constEnd(); ++it) {
                const auto seen = knownEtags.constFind(it.key());
                if (seen == knownEtags.constEnd() || seen->isEmpty() || *seen != it.value())
                    toFetch << it.key();
            }
            toFetch.sort();
            m_progressTotal += int(toFetch.size());
            QHash<QString, ServerItem> items;
            if (!fetch(collection, toFetch, &items))
                return finish(false);
            listings << listing;
            fetched << items;
        }
        if (!stale)
            break;
        m_collections.clear();
        if (!discover())
            return finish(false);
    }
    for (qsizetype i = 0; i < m_collections.size(); ++i) {
        const Collection &collection = m_collections.at(i);
        plan(collection, collection.contacts() ? persons : memos, listings.at(i), fetched.at(i));
        if (collection.syncReport && !listings.at(i).token.isEmpty())
            m_tokens.insert(collection.id, listings.at(i).token);
    }
    if (m_options.dryRun) {
        printPlan();
        return finish(true);
    }
    m_progressTotal += int(m_ops.size());
    showProgress();
    if (!sendOps())
        return finish(false);
    if (!writeFileAndState())
        return finish(false);
    showProgress(true);
    return finish(true);
}

} // namespace morvane::sync::engine

namespace morvane::sync {

int synchronize(const SyncOptions &options, QTextStream &out, QTextStream &err, SyncSummary *summary)
{
    engine::Engine engine(options, out, err);
    return engine.run(summary);
}

} // namespace morvane::sync
