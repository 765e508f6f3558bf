#include "sync/syncplan.h"

// The planner after the server answered: a PUT or a DELETE that met another version, or that
// the server refused, and what the state keeps of one it took.

namespace morvane::sync::plan {

StateItem Planner::sent(const ServerOp &op, const QByteArray &etag)
{
    return {op.href, op.key, etag, op.sent.hash(), op.body, op.sent.values};
}

// Each way the item stands now takes a step of its own: gone, unreadable, still there for a
// deletion, or changed under a PUT.
void Planner::retry(const Collection &collection,
                    const ServerOp &op,
                    const std::optional<ServerItem> &current,
                    Retry *retry)
{
    if (!current)
        retryGone(op, retry);
    else if (current->kind != ServerItem::Kind::Item)
        skipUnreadable(op.href, current->error);
    else if (op.method == ServerOp::Method::Delete)
        retryDeletion(op, *current, retry);
    else
        retryPut(collection, op, placedAsInFile(op, *current), retry);
}

// Gone meanwhile: a deletion is done, and a PUT is sent again as new.
void Planner::retryGone(const ServerOp &op, Retry *retry)
{
    if (op.method == ServerOp::Method::Delete) {
        retry->forget = true;
        return;
    }
    ServerOp again = op;
    again.ifMatch.clear();
    again.ifNoneMatch = true;
    retry->again << again;
}

// A deletion that met another version: sent again where only the ETag changed (a server that
// stopped giving them, or gives them anew), since that is no change of another device's, which
// would win over the file's deletion and come into the file.
void Planner::retryDeletion(const ServerOp &op, const ServerItem &server, Retry *retry)
{
    if (!op.previous.isEmpty() && server.body == op.previous && server.etag != op.ifMatch) {
        ServerOp again = op;
        again.ifMatch = server.etag;
        retry->again << again;
        return;
    }
    takeNew(op.collection, op.href, server);
}

// Where its text cannot say where it sits (a pad area, an entry naming no week), the item is
// where the file holds it.
ServerItem Planner::placedAsInFile(const ServerOp &op, ServerItem server)
{
    if ((server.content.kind == ItemKind::PadArea || server.undated) && op.local)
        server.content.values[MemoPlace] = op.local->values.value(MemoPlace);
    return server;
}

// A PUT that met another version: the server already holds what was sent (kept), holds our
// own upload of an interrupted pass since changed in the file (replaced), or holds another
// device's change, met with the file's as both sides' changes are.
void Planner::retryPut(const Collection &collection,
                       const ServerOp &op,
                       const ServerItem &server,
                       Retry *retry)
{
    const QDate today = m_context.today;
    if (comparable(server.content, today) == comparable(op.sent, today)) {
        retry->keep
            = StateItem{op.href, op.key, server.etag, op.sent.hash(), server.body, op.sent.values};
    } else if (op.ours && op.ifNoneMatch) {
        ServerOp again = op;
        again.ifNoneMatch = false;
        again.ifMatch = server.etag;
        again.previous = server.body;
        again.body
            = build(collection, op.sent, uidOf(op.href), today, server.body, false, m_context.now);
        retry->again << again;
    } else if (op.local) {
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

} // namespace morvane::sync::plan
