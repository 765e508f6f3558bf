#include "sync/syncplan.h"

// The planner after the server answered: a PUT or a DELETE that met another version, or that
// the server refused, and what the state keeps of one it took.

namespace morvane::sync::plan {

StateItem Planner::sent(const ServerOp &op, const QByteArray &etag)
{
    return {op.href, op.key, etag, op.sent.hash(), op.body, op.sent.values};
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
        if (!op.previous.isEmpty() && server.body == op.previous && server.etag != op.ifMatch) {
            // Only its ETag changed (a server that stopped giving them, or gives them anew):
            // no change of another device's, which would win over the file's deletion.
            ServerOp again = op;
            again.ifMatch = server.etag;
            retry->again << again;
            return;
        }
        takeNew(op.collection, op.href, server);
        return;
    }
    // Where its text cannot say where it sits (a pad area, an entry naming no week), the
    // item is where the file holds it.
    if ((server.content.kind == ItemKind::PadArea || server.undated) && op.local)
        server.content.values[MemoPlace] = op.local->values.value(MemoPlace);
    const QDate today = m_context.today;
    const bool same = comparable(server.content, today) == comparable(op.sent, today);
    if (op.ours && op.ifNoneMatch && !same) {
        // Our own upload of an interrupted pass, since changed in the file: replaced.
        ServerOp again = op;
        again.ifNoneMatch = false;
        again.ifMatch = server.etag;
        again.previous = server.body;
        again.body
            = build(collection, op.sent, uidOf(op.href), today, server.body, false, m_context.now);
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

} // namespace morvane::sync::plan
