#include "sync/engine_p.h"

#include "sync/davxml.h"

#include <QLocale>

#include <functional>

// What a collection holds, listed: every member's ETag, or the changes since the last pass's
// token, read as the answer arrives; and what the last pass saw of it.

namespace morvane::sync::engine {

namespace {

struct ListingRead
{
    DavResponse response;
    QString error; // the answer's XML could not be read
    QString token;
    bool truncated = false; // the server listed only part of the changes (507)
};

// One listing request (a PROPFIND of ETags or a sync-collection REPORT), read as it arrives:
// each member's ETag goes into `listing` and the rest of it is forgotten, and a server that
// lists more members than any address book holds is stopped there.
ListingRead readListing(DavClient &client,
                        const Collection &collection,
                        DavRequest request,
                        Listing *listing,
                        const std::function<void(const QString &)> &outside)
{
    ListingRead read;
    const QString etagKey = davxml::key(davxml::davNs, "getetag");
    const QString typeKey = davxml::key(davxml::davNs, "resourcetype");
    const QString collectionKey = davxml::key(davxml::davNs, "collection");
    const QString lengthKey = davxml::key(davxml::davNs, "getcontentlength");
    davxml::MultistatusReader reader([&](davxml::Response &&member) {
        const QString href = normalHref(collection.url, member.href);
        if (samePath(href, collection.path())) {
            read.truncated = member.status == 507;
            return QString();
        }
        if (!insideCollection(collection.url, member.href)) {
            outside(member.href);
            return QString();
        }
        if (member.status == 404) {
            listing->deleted.insert(href);
            listing->etags.remove(href);
            listing->sizes.remove(href);
        } else if (!member.properties.value(typeKey).children.contains(collectionKey)) {
            listing->deleted.remove(href);
            listing->etags.insert(href, member.properties.value(etagKey).text.trimmed().toUtf8());
            bool given = false;
            const qint64 size = member.properties.value(lengthKey).text.trimmed().toLongLong(&given);
            if (given && size >= 0)
                listing->sizes.insert(href, size);
        }
        if (listing->etags.size() + listing->deleted.size() <= DavClient::maxListedItems)
            return QString();
        return QStringLiteral("le serveur liste plus de %1 éléments dans « %2 » : la "
                              "synchronisation s'arrête là")
            .arg(QLocale(QLocale::French)
                     .toString(DavClient::maxListedItems)
                     .replace(QChar(0x202f), u' ')
                     .replace(QChar(0xa0), u' '),
                 collection.url.toString(QUrl::RemoveUserInfo));
    });
    request.sink = [&](QByteArrayView bytes) {
        return reader.feed(bytes) ? QString() : reader.error();
    };
    read.response = client.send(request);
    if (read.response.ok() && !reader.finish())
        read.error = reader.error();
    read.token = reader.syncToken();
    return read;
}

} // namespace

bool Engine::list(const Collection &collection, Listing *listing, QString token)
{
    if (!collection.exists) {
        listing->complete = true;
        listing->forgotten = true;
        return true;
    }
    if (collection.syncReport) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const ListingRead read
                = readListing(m_client,
                              collection,
                              {"REPORT", collection.url, davxml::syncCollection(token), {}, 0},
                              listing,
                              [&](const QString &href) { skipOutside(collection, href); });
            const DavResponse &response = read.response;
            if (response.status == 207) {
                if (!read.error.isEmpty())
                    return failBecause(read.error);
                listing->complete = listing->complete || token.isEmpty();
                listing->token = read.token;
                if (!read.truncated || read.token.isEmpty() || read.token == token)
                    return true;
                token = read.token;
                continue;
            }
            if (response.status == 0 || response.refused || response.status == 401) {
                answerFailed(response, QString());
                return false;
            }
            if (!token.isEmpty()) {
                // The server no longer knows the token: a full listing once more.
                token.clear();
                listing->forgotten = true;
                listing->etags.clear();
                listing->deleted.clear();
                continue;
            }
            break;
        }
    }
    // Servers without sync-collection: every member's ETag.
    listing->etags.clear();
    listing->deleted.clear();
    listing->complete = true;
    listing->token.clear();
    const ListingRead read
        = readListing(m_client,
                      collection,
                      {"PROPFIND", collection.url, davxml::propfindEtags(), {}, 1},
                      listing,
                      [&](const QString &href) { skipOutside(collection, href); });
    if (answerFailed(read.response, QStringLiteral("la liste des éléments")))
        return false;
    if (!read.error.isEmpty())
        return failBecause(read.error);
    // A member listed with a 404 belongs to a sync-collection answer alone.
    listing->deleted.clear();
    return true;
}

void Engine::skipOutside(const Collection &collection, const QString &href)
{
    const QString shown
        = collection.url.resolved(QUrl::fromEncoded(href.toUtf8())).toString(QUrl::RemoveUserInfo);
    if (m_outsideNamed.contains(shown))
        return;
    m_outsideNamed.insert(shown);
    warn(QStringLiteral("élément hors de la collection « %1 », laissé de côté (rien n'en est "
                        "lu, écrit ni supprimé) : %2")
             .arg(collection.url.toString(QUrl::RemoveUserInfo), shown));
}

QList<StateItem> Engine::knownItems(const Collection &collection)
{
    QList<StateItem> known = m_state.items(collection.id);
    const auto outside
        = std::stable_partition(known.begin(), known.end(), [&](const StateItem &item) {
              return insideCollection(collection.url, item.href);
          });
    for (auto it = outside; it != known.end(); ++it) {
        skipOutside(collection, it->href);
        // Forgotten at the next pass when the state refuses it now: still outside, and
        // still never written or deleted.
        if (!m_options.dryRun && !m_state.remove(collection.id, it->href))
            warn(m_state.lastError());
    }
    known.erase(outside, known.end());
    return known;
}

} // namespace morvane::sync::engine
