#include "sync/engine_p.h"

#include "sync/planwords.h"

#include <QSet>

#include <utility>

// The server's side of the plan sent in rounds, and what the server's answers bring kept in
// the state as they come.

namespace morvane::sync::engine {

bool Engine::stateRefused()
{
    const QString error = m_state.lastError();
    m_state.rollback();
    m_keptSinceCommit = 0;
    m_stateRefused = true;
    // The state's refusal comes first: the next pass starts from what it kept last.
    m_summary.failure = {};
    return fail(SyncFailure::Kind::StateNotKept, error);
}

void Engine::keepNow(const QString &collection, const StateItem &item)
{
    if (m_stateRefused)
        return;
    if ((m_keptSinceCommit == 0 && !m_state.begin()) || !m_state.put(collection, item)) {
        stateRefused();
        return;
    }
    if (++m_keptSinceCommit >= stateBatch)
        commitKept();
}

// A batch of what the server now holds, kept: a state that cannot keep it (a disk full) ends
// the pass before the file is written, since the next pass would not know what this one sent.
void Engine::commitKept()
{
    if (m_stateRefused)
        return;
    m_keptSinceCommit = 0;
    if (!m_state.commit())
        stateRefused();
}

// What the server now holds for `op`: kept once the file's change that goes with it is
// written, or at once when there is none.
void Engine::keepAfterFile(const ServerOp &op, const StateItem &item)
{
    if (op.localChange >= 0)
        m_plan.deferred << Deferred{op.localChange, op.collection, item};
    else
        keepNow(op.collection, item);
}

void Engine::forgetNow(const QString &collection, const QString &href)
{
    if (m_stateRefused)
        return;
    if ((m_keptSinceCommit == 0 && !m_state.begin()) || !m_state.remove(collection, href)) {
        stateRefused();
        return;
    }
    ++m_keptSinceCommit;
}

// The item `op` names as the server holds it now, nullopt when it is gone; false when it
// could not be read (the pass stops).
bool Engine::readAgain(const ServerOp &op, std::optional<ServerItem> *server)
{
    const Collection &collection = collectionById(op.collection);
    const DavResponse current = m_client.send(
        {"GET", QUrl(collection.url).resolved(QUrl::fromEncoded(op.href.toUtf8())), {}, {}});
    if (current.status == 404 || current.status == 410)
        return true;
    if (answerFailed(current, QStringLiteral("la relecture de %1").arg(plan::wording(op.label))))
        return false;
    *server = readItem(collection, current.etag, current.body);
    return true;
}

void Engine::onAnswer(const ServerOp &op, const DavResponse &response, QList<ServerOp> *again)
{
    if (response.ok()) {
        ++m_progressSent;
        if (op.method == ServerOp::Method::Delete) {
            ++m_summary.deletedOnServer;
            m_gone[op.collection].insert(op.href);
            forgetNow(op.collection, op.href);
            return;
        }
        ++m_summary.sent;
        m_put[op.collection].insert(op.href, response.etag);
        keepAfterFile(op, plan::Planner::sent(op, response.etag));
        return;
    }
    const bool refused = response.status == 403;
    const bool gone = response.status == 404
                      && (!op.ifMatch.isEmpty() || op.method == ServerOp::Method::Delete);
    if (!refused && response.status != 412 && !gone) {
        answerFailed(response,
                     op.method == ServerOp::Method::Delete
                         ? QStringLiteral("la suppression de %1").arg(plan::wording(op.label))
                         : QStringLiteral("l'envoi de %1").arg(plan::wording(op.label)));
        return;
    }
    // The item changed (or went) on the server since it was listed, or the server keeps it
    // as it is: look again.
    lookAgain(op, refused, again);
}

// What the server holds of `op` decides what becomes of it: after a 412 or a 404 (the item
// changed or went), a 403 (`refused`), or before a PUT whose ETag is not known.
void Engine::lookAgain(const ServerOp &op, bool refused, QList<ServerOp> *again)
{
    const Collection &collection = collectionById(op.collection);
    std::optional<ServerItem> server;
    if ((!refused || op.method == ServerOp::Method::Delete) && !readAgain(op, &server))
        return;
    plan::Planner::Retry retry;
    plan::Planner planner(context(), &m_plan);
    if (refused)
        planner.refused(collection.planned(), op, server, &retry);
    else
        planner.retry(collection.planned(), op, server, &retry);
    if (retry.forget)
        forgetNow(op.collection, op.href);
    if (retry.keep)
        keepAfterFile(op, *retry.keep);
    *again << retry.again;
}

// The server's side of the plan, in rounds: a round's operations go together, and what the
// server's answers ask for (a retry after a 412, a merge) goes in the next one.
bool Engine::sendOps()
{
    QList<ServerOp> pending = std::exchange(m_plan.ops, {});
    for (int round = 0; round < maxRounds && !pending.isEmpty(); ++round)
        if (!sendRound(round, &pending))
            return false;
    return pending.isEmpty() || fail(SyncFailure::Kind::ServerKeepsChanging, {});
}

bool Engine::sendRound(int round, QList<ServerOp> *pending)
{
    QList<ServerOp> now, later, again;
    for (const ServerOp &op : std::as_const(*pending)) {
        if (op.round > round)
            later << op;
        else if (op.readFirst)
            lookAgain(op, false, &again);
        else
            now << op;
    }
    if (!keptSoFar() || !noteSending(now))
        return false;
    QList<DavRequest> requests;
    for (const ServerOp &op : std::as_const(now))
        requests << requestOf(op);
    m_client.sendAll(requests, [&](int index, const DavResponse &response) {
        if (failed())
            return;
        onAnswer(now.at(index), response, &again);
        showProgress();
    });
    if (!keptSoFar())
        return false;
    for (ServerOp &op : again)
        op.round = std::max(op.round, round + 1);
    *pending = later + again;
    return true;
}

// What the answers so far brought, committed to the state; false once the pass has failed.
bool Engine::keptSoFar()
{
    if (m_keptSinceCommit > 0)
        commitKept();
    return !failed();
}

// What goes over an item the last pass saw is kept first: a pass killed before it keeps the
// answer then knows the server's text for its own.
bool Engine::noteSending(const QList<ServerOp> &now)
{
    if (!m_state.begin())
        return stateRefused();
    for (const ServerOp &op : now)
        if (op.method == ServerOp::Method::Put && !op.key.isEmpty() && !op.ours
            && !m_state.markSending(op.collection,
                                    op.href,
                                    op.sent.values,
                                    op.local ? op.local->values : op.sent.values))
            return stateRefused();
    return m_state.commit() || stateRefused();
}

DavRequest Engine::requestOf(const ServerOp &op) const
{
    const Collection &collection = collectionById(op.collection);
    DavRequest request;
    request.method = op.method == ServerOp::Method::Put ? "PUT" : "DELETE";
    request.url = collection.url.resolved(QUrl::fromEncoded(op.href.toUtf8()));
    request.body = op.body;
    if (!op.ifMatch.isEmpty())
        request.headers << qMakePair(QByteArray("If-Match"), op.ifMatch);
    else if (op.ifNoneMatch)
        request.headers << qMakePair(QByteArray("If-None-Match"), QByteArray("*"));
    if (op.method == ServerOp::Method::Put)
        request.headers << qMakePair(QByteArray("Content-Type"),
                                     collection.contacts()
                                         ? QByteArray("text/vcard; charset=utf-8")
                                         : QByteArray("text/calendar; charset=utf-8"));
    return request;
}

// The token a listing ended with was taken before this pass's own uploads. A server may then
// report nothing of an item made and deleted since (Xandikos does): the token after them is
// taken instead, once the changes since the first are all this pass's own.
bool Engine::confirmToken(const Collection &collection, const QString &before)
{
    const QHash<QString, QByteArray> put = m_put.value(collection.id);
    const QSet<QString> gone = m_gone.value(collection.id);
    if (put.isEmpty() && gone.isEmpty())
        return true;
    const SyncFailure failure = m_summary.failure;
    Listing after;
    if (!list(collection, &after, before)) {
        m_summary.failure = failure;
        return false;
    }
    if (after.forgotten || after.token.isEmpty())
        return false;
    for (auto it = after.etags.constBegin(); it != after.etags.constEnd(); ++it) {
        const auto sent = put.constFind(it.key());
        if (sent == put.constEnd() || sent->isEmpty() || *sent != it.value())
            return false;
    }
    for (const QString &href : std::as_const(after.deleted))
        if (!gone.contains(href))
            return false;
    m_confirmedTokens.insert(collection.id, after.token);
    return true;
}

} // namespace morvane::sync::engine
