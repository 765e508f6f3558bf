#include "sync/syncengine.h"

#include "data/fileowner.h"
#include "sync/contactcard.h"
#include "sync/davxml.h"
#include "sync/journal.h"
#include "sync/localfile.h"
#include "sync/syncstate.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <optional>

namespace morvane::sync {

namespace {

constexpr int multigetBatch = 100;
constexpr int maxRedirects = 5;
constexpr int maxRounds = 5;          // of PUT and DELETE: two, plus retries after a 412
constexpr int stateBatch = 100;       // upload results kept per state transaction
constexpr int progressThreshold = 20; // fewer items than this show no progress
constexpr int windowWaitMs = 5000;    // for a window that is closing to let go of the file
const QString displayName = QStringLiteral("Morvane");
const QString contactsId = QStringLiteral("contacts");
const QString memosId = QStringLiteral("memos");

struct Collection
{
    QString id;
    QUrl url;
    bool syncReport = false;
    contactcard::Version version = contactcard::Version::V40;
    bool exists = true; // false in a dry run that would make it

    bool contacts() const { return id == contactsId; }
    QString path() const { return url.path(QUrl::FullyEncoded); }
};

struct ServerItem
{
    enum class Kind { Item, Foreign, Malformed };
    Kind kind = Kind::Malformed;
    QByteArray etag;
    QByteArray body;
    ItemContent content;
    QString error;
};

struct Listing
{
    bool complete = false;            // `etags` names every member
    QHash<QString, QByteArray> etags; // members changed (or all of them), with their ETags
    QSet<QString> deleted;
    QString token;
};

struct ServerOp
{
    enum class Method { Put, Delete };
    Method method = Method::Put;
    QString collection;
    QString href;
    QByteArray body;
    QByteArray ifMatch;
    bool ifNoneMatch = false;
    QString key;                      // the file's record; empty for a copy not yet in the file
    std::optional<ItemContent> local; // what the file holds, for a retry after a 412
    ItemContent sent;
    QByteArray previous;  // the server's text the PUT was written over
    int localChange = -1; // the file's change that goes with it: its state waits for the file
    int round = 0;
    QString label;
    bool ours = false; // a new item at an address named after its record
};

struct Deferred
{
    int localChange = -1;
    QString collection;
    StateItem item;
    bool remove = false;
};

QString label(const ItemContent &content)
{
    switch (content.kind) {
    case ItemKind::Person:
        return QStringLiteral("« %1 »").arg(content.values.value(Name));
    case ItemKind::WeeklyMemo:
        return QStringLiteral("« Semaine %1 »").arg(content.values.value(0));
    case ItemKind::PadArea:
        return QStringLiteral("« Mémo %1 »").arg(content.values.value(0));
    }
    return {};
}

QString normalHref(const QUrl &base, const QString &href)
{
    return base.resolved(QUrl::fromEncoded(href.toUtf8())).path(QUrl::FullyEncoded);
}

bool samePath(const QString &a, const QString &b)
{
    auto trim = [](QString s) {
        while (s.endsWith(QLatin1Char('/')))
            s.chop(1);
        return s;
    };
    return trim(a) == trim(b);
}

class Engine
{
public:
    Engine(const SyncOptions &options, QTextStream &out, QTextStream &err)
        : m_options(options)
        , m_out(out)
        , m_err(err)
        , m_client(options.credentials)
    {}

    int run(SyncSummary *summary);

private:
    bool fail(const QString &message)
    {
        if (m_failure.isEmpty())
            m_failure = message;
        return false;
    }
    bool answerFailed(const DavResponse &response, const QString &what);
    void warn(const QString &message) { m_warnings << message; }

    bool openCollections();
    bool discover();
    DavResponse propfind(QUrl *url, const QByteArray &body, int depth);
    bool findCollection(const QUrl &home, const QString &id, Collection *found);

    bool list(const Collection &collection, Listing *listing);
    bool fetch(const Collection &collection,
               const QStringList &hrefs,
               QHash<QString, ServerItem> *items);
    ServerItem readItem(const Collection &collection,
                        const QByteArray &etag,
                        const QByteArray &body) const;

    void plan(const Collection &collection,
              const QList<LocalItem> &local,
              const Listing &listing,
              const QHash<QString, ServerItem> &fetched);
    void resolveBoth(const Collection &collection,
                     const QString &key,
                     const ItemContent &local,
                     const QString &href,
                     const ServerItem &server,
                     int localChange,
                     int round);
    int addLocalChange(LocalChange::Op op,
                       const QString &key,
                       const ItemContent &content,
                       const QByteArray &expected,
                       const QString &why);
    void addPut(const Collection &collection,
                const QString &href,
                const QString &key,
                const ItemContent &content,
                const QByteArray &previous,
                const QByteArray &ifMatch,
                int localChange,
                int round,
                const QString &why,
                std::optional<ItemContent> local = {},
                bool copy = false);
    QByteArray build(const Collection &collection,
                     const ItemContent &content,
                     const QString &uid,
                     const QByteArray &previous,
                     bool newUid) const;
    QString newHref(const Collection &collection, const QString &key, QString *uid) const;
    const Collection &collectionById(const QString &id) const
    {
        return m_collections.at(m_collections.at(0).id == id ? 0 : 1);
    }

    bool waitForWindow(data::FileOwner *owner);
    bool sendOps();
    void onAnswer(const ServerOp &op, const DavResponse &response, QList<ServerOp> *again);
    void keepNow(const QString &collection, const StateItem &item);
    bool writeFileAndState();

    void showProgress(bool last = false);
    void printPlan();

    const SyncOptions &m_options;
    QTextStream &m_out;
    QTextStream &m_err;
    DavClient m_client;
    SyncState m_state;
    LocalFile m_file;
    QString m_failure;
    QString m_fileId;
    QStringList m_warnings;
    QList<Collection> m_collections;
    QHash<QString, QString> m_tokens;
    QList<ServerOp> m_ops;
    QList<LocalChange> m_localChanges;
    QStringList m_localWhy;
    QList<Deferred> m_deferred;
    QList<QPair<QString, StateItem>> m_stateNow;  // kept after the file's transaction
    QList<QPair<QString, QString>> m_stateRemove; // collection, href
    QStringList m_merges;
    SyncSummary m_summary;
    int m_keptSinceCommit = 0;
    int m_progressTotal = 0;
    int m_progressSent = 0;
    int m_progressReceived = 0;
    QElapsedTimer m_progressClock;
};

bool Engine::answerFailed(const DavResponse &response, const QString &what)
{
    if (response.refused)
        return !fail(response.failure);
    if (response.status == 0)
        return !fail(QStringLiteral("serveur injoignable : %1").arg(response.failure));
    if (response.status == 401)
        return !fail(QStringLiteral("identifiant ou mot de passe refusé par le serveur"));
    if (response.status == 403)
        return !fail(QStringLiteral("le serveur refuse l'accès à %1 (403)").arg(what));
    if (response.status >= 300)
        return !fail(QStringLiteral("le serveur a répondu %1 à %2").arg(response.status).arg(what));
    return false;
}

DavResponse Engine::propfind(QUrl *url, const QByteArray &body, int depth)
{
    DavResponse response;
    for (int hop = 0; hop <= maxRedirects; ++hop) {
        response = m_client.send({"PROPFIND", *url, body, {}, depth});
        if (response.status < 300 || response.status >= 400 || response.location.isEmpty())
            return response;
        *url = response.location;
    }
    return response;
}

bool Engine::findCollection(const QUrl &home, const QString &id, Collection *found)
{
    QUrl url = home;
    const DavResponse response = propfind(&url, davxml::propfindCollections(), 1);
    if (answerFailed(response, QStringLiteral("la recherche des collections")))
        return false;
    const davxml::Multistatus status = davxml::parseMultistatus(response.body);
    if (!status.ok)
        return fail(status.error);
    const QString wantedType = id == contactsId ? davxml::key(davxml::cardNs, "addressbook")
                                                : davxml::key(davxml::calNs, "calendar");
    for (const davxml::Response &member : status.responses) {
        const davxml::Property type = member.properties.value(
            davxml::key(davxml::davNs, "resourcetype"));
        if (!type.children.contains(wantedType)
            || member.properties.value(davxml::key(davxml::davNs, "displayname")).text.trimmed()
                   != displayName)
            continue;
        if (id == memosId) {
            const davxml::Property components = member.properties.value(
                davxml::key(davxml::calNs, "supported-calendar-component-set"));
            if (!components.childValues.isEmpty()
                && !components.childValues.contains(QStringLiteral("VJOURNAL"), Qt::CaseInsensitive))
                continue;
        }
        found->id = id;
        found->url = url.resolved(QUrl::fromEncoded(member.href.toUtf8()));
        if (!found->url.path().endsWith(QLatin1Char('/')))
            found->url.setPath(found->url.path() + QLatin1Char('/'));
        found->syncReport = member.properties
                                .value(davxml::key(davxml::davNs, "supported-report-set"))
                                .descendants.contains(davxml::key(davxml::davNs, "sync-collection"));
        const davxml::Property data = member.properties.value(
            davxml::key(davxml::cardNs, "supported-address-data"));
        // A server that names the vCard versions it takes and leaves out 4.0 gets 3.0.
        found->version = !data.childValues.isEmpty()
                                 && !data.childValues.contains(QStringLiteral("4.0"))
                             ? contactcard::Version::V30
                             : contactcard::Version::V40;
        return true;
    }
    found->url = QUrl();
    return true;
}

bool Engine::discover()
{
    const QUrl given = m_options.url;
    QList<QUrl> candidates;
    for (const char *service : {"/.well-known/carddav", "/.well-known/caldav"}) {
        QUrl wellKnown = given;
        wellKnown.setPath(QString::fromLatin1(service));
        wellKnown.setQuery(QString());
        wellKnown.setFragment(QString());
        candidates << wellKnown;
    }
    candidates << given;
    QUrl abHome, calHome, principal;
    for (QUrl url : std::as_const(candidates)) {
        const DavResponse response = propfind(&url, davxml::propfindPrincipal(), 0);
        if (response.status == 0 || response.refused || response.status == 401) {
            answerFailed(response, QString());
            return false;
        }
        if (response.status != 207)
            continue;
        const davxml::Multistatus status = davxml::parseMultistatus(response.body);
        if (!status.ok || status.responses.isEmpty())
            continue;
        const auto &properties = status.responses.first().properties;
        const QStringList principals
            = properties.value(davxml::key(davxml::davNs, "current-user-principal")).hrefs;
        if (!principals.isEmpty()) {
            principal = url.resolved(QUrl::fromEncoded(principals.first().toUtf8()));
            break;
        }
        const QStringList ab
            = properties.value(davxml::key(davxml::cardNs, "addressbook-home-set")).hrefs;
        const QStringList cal
            = properties.value(davxml::key(davxml::calNs, "calendar-home-set")).hrefs;
        if (!ab.isEmpty() || !cal.isEmpty()) {
            principal = url;
            break;
        }
    }
    if (principal.isEmpty())
        return fail(QStringLiteral("aucun compte CardDAV ou CalDAV trouvé à %1")
                        .arg(given.toString(QUrl::RemoveUserInfo)));
    QUrl url = principal;
    const DavResponse response = propfind(&url, davxml::propfindHomes(), 0);
    if (answerFailed(response, QStringLiteral("la recherche du compte")))
        return false;
    const davxml::Multistatus status = davxml::parseMultistatus(response.body);
    if (!status.ok)
        return fail(status.error);
    if (!status.responses.isEmpty()) {
        const auto &properties = status.responses.first().properties;
        const QStringList ab
            = properties.value(davxml::key(davxml::cardNs, "addressbook-home-set")).hrefs;
        const QStringList cal
            = properties.value(davxml::key(davxml::calNs, "calendar-home-set")).hrefs;
        if (!ab.isEmpty())
            abHome = url.resolved(QUrl::fromEncoded(ab.first().toUtf8()));
        if (!cal.isEmpty())
            calHome = url.resolved(QUrl::fromEncoded(cal.first().toUtf8()));
    }
    if (abHome.isEmpty() || calHome.isEmpty())
        return fail(QStringLiteral("le serveur n'offre pas de carnet d'adresses et d'agenda à "
                                   "ce compte"));

    const QList<QPair<QString, QUrl>> homes = {{contactsId, abHome}, {memosId, calHome}};
    for (const auto &[id, home] : homes) {
        Collection collection;
        if (!findCollection(home, id, &collection))
            return false;
        if (collection.url.isEmpty()) {
            const bool contacts = id == contactsId;
            if (m_options.dryRun) {
                collection.id = id;
                collection.exists = false;
                m_merges << (contacts ? QStringLiteral("créer le carnet d'adresses « Morvane »")
                                      : QStringLiteral("créer l'agenda « Morvane »"));
                m_collections << collection;
                continue;
            }
            for (int attempt = 0; attempt < 10; ++attempt) {
                QUrl target = home;
                QString name = contacts ? QStringLiteral("morvane-contacts")
                                        : QStringLiteral("morvane-memos");
                if (attempt > 0)
                    name += QStringLiteral("-%1").arg(attempt + 1);
                target.setPath(home.path().endsWith(QLatin1Char('/'))
                                   ? home.path() + name + u'/'
                                   : home.path() + u'/' + name + u'/');
                const DavResponse made = m_client.send(
                    {contacts ? "MKCOL" : "MKCALENDAR",
                     target,
                     contacts ? davxml::mkcolAddressBook(displayName)
                              : davxml::mkcalendarJournal(displayName),
                     {}});
                if (made.status == 405 || made.status == 409)
                    continue; // the name is taken by something else
                if (answerFailed(made,
                                 contacts ? QStringLiteral("la création du carnet "
                                                           "d'adresses")
                                          : QStringLiteral("la création de l'agenda")))
                    return false;
                break;
            }
            if (!findCollection(home, id, &collection))
                return false;
            if (collection.url.isEmpty())
                return fail(contacts ? QStringLiteral("le serveur n'a pas créé le carnet "
                                                      "d'adresses « Morvane »")
                                     : QStringLiteral("le serveur n'a pas créé l'agenda "
                                                      "« Morvane » (avec des journaux)"));
        }
        m_collections << collection;
    }
    return true;
}

bool Engine::openCollections()
{
    const QString account = m_options.url.toString(QUrl::RemoveUserInfo) + QLatin1Char('\n')
                            + m_options.credentials.user;
    // Another address or user is looked up afresh; what was seen of each collection stays
    // only if the same collection is found again.
    if (m_state.meta(QStringLiteral("account")) == account) {
        for (const QString &id : {contactsId, memosId}) {
            Collection collection;
            collection.id = id;
            collection.url = QUrl(m_state.meta(id + QStringLiteral(".url")));
            collection.syncReport = m_state.meta(id + QStringLiteral(".sync"))
                                    == QLatin1String("1");
            collection.version = m_state.meta(id + QStringLiteral(".version"))
                                         == QLatin1String("3.0")
                                     ? contactcard::Version::V30
                                     : contactcard::Version::V40;
            if (collection.url.isValid() && !collection.url.isEmpty())
                m_collections << collection;
        }
        if (m_collections.size() == 2)
            return true;
        m_collections.clear();
    }
    if (!discover())
        return false;
    if (m_options.dryRun)
        return true;
    m_state.setMeta(QStringLiteral("account"), account);
    for (const Collection &collection : std::as_const(m_collections)) {
        const QString previous = m_state.meta(collection.id + QStringLiteral(".url"));
        if (previous != collection.url.toString()) {
            m_state.removeCollection(collection.id);
            m_state.setMeta(collection.id + QStringLiteral(".token"), QString());
        }
        m_state.setMeta(collection.id + QStringLiteral(".url"), collection.url.toString());
        m_state.setMeta(collection.id + QStringLiteral(".sync"),
                        collection.syncReport ? QStringLiteral("1") : QStringLiteral("0"));
        m_state.setMeta(collection.id + QStringLiteral(".version"),
                        collection.version == contactcard::Version::V30 ? QStringLiteral("3.0")
                                                                        : QStringLiteral("4.0"));
    }
    return true;
}

bool Engine::list(const Collection &collection, Listing *listing)
{
    if (!collection.exists) {
        listing->complete = true;
        return true;
    }
    QString token = m_state.meta(collection.id + QStringLiteral(".token"));
    if (collection.syncReport) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const DavResponse response = m_client.send(
                {"REPORT", collection.url, davxml::syncCollection(token), {}, 0});
            if (response.status == 207) {
                const davxml::Multistatus status = davxml::parseMultistatus(response.body);
                if (!status.ok)
                    return fail(status.error);
                listing->complete = listing->complete || token.isEmpty();
                bool truncated = false;
                for (const davxml::Response &member : status.responses) {
                    const QString href = normalHref(collection.url, member.href);
                    if (samePath(href, collection.path())) {
                        truncated = member.status == 507;
                        continue;
                    }
                    if (member.status == 404) {
                        listing->deleted.insert(href);
                        listing->etags.remove(href);
                        continue;
                    }
                    const davxml::Property etag = member.properties.value(
                        davxml::key(davxml::davNs, "getetag"));
                    listing->deleted.remove(href);
                    listing->etags.insert(href, etag.text.trimmed().toUtf8());
                }
                listing->token = status.syncToken;
                if (!truncated || status.syncToken.isEmpty() || status.syncToken == token)
                    return true;
                token = status.syncToken;
                continue;
            }
            if (response.status == 0 || response.refused || response.status == 401) {
                answerFailed(response, QString());
                return false;
            }
            if (!token.isEmpty()) {
                // The server no longer knows the token: a full listing once more.
                token.clear();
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
    QUrl url = collection.url;
    const DavResponse response = propfind(&url, davxml::propfindEtags(), 1);
    if (answerFailed(response, QStringLiteral("la liste des éléments")))
        return false;
    const davxml::Multistatus status = davxml::parseMultistatus(response.body);
    if (!status.ok)
        return fail(status.error);
    for (const davxml::Response &member : status.responses) {
        const QString href = normalHref(collection.url, member.href);
        if (samePath(href, collection.path())
            || member.properties.value(davxml::key(davxml::davNs, "resourcetype"))
                   .children.contains(davxml::key(davxml::davNs, "collection")))
            continue;
        listing->etags.insert(
            href,
            member.properties.value(davxml::key(davxml::davNs, "getetag")).text.trimmed().toUtf8());
    }
    return true;
}

ServerItem Engine::readItem(const Collection &collection,
                            const QByteArray &etag,
                            const QByteArray &body) const
{
    ServerItem item;
    item.etag = etag;
    item.body = body;
    if (collection.contacts()) {
        const contactcard::Parsed parsed = contactcard::parse(body);
        item.kind = parsed.ok ? ServerItem::Kind::Item : ServerItem::Kind::Malformed;
        item.content = parsed.content;
        item.error = parsed.error;
    } else {
        const journal::Parsed parsed = journal::parse(body, m_options.today);
        item.kind = parsed.outcome == journal::Parsed::Outcome::Memo ? ServerItem::Kind::Item
                    : parsed.outcome == journal::Parsed::Outcome::NotJournal
                        ? ServerItem::Kind::Foreign
                        : ServerItem::Kind::Malformed;
        item.content = parsed.content;
        item.error = parsed.error;
    }
    return item;
}

bool Engine::fetch(const Collection &collection,
                   const QStringList &hrefs,
                   QHash<QString, ServerItem> *items)
{
    QList<DavRequest> requests;
    for (qsizetype start = 0; start < hrefs.size(); start += multigetBatch) {
        const QStringList batch = hrefs.mid(start, multigetBatch);
        requests << DavRequest{"REPORT",
                               collection.url,
                               collection.contacts() ? davxml::addressbookMultiget(batch)
                                                     : davxml::calendarMultiget(batch),
                               {},
                               1};
    }
    const QString dataKey = collection.contacts() ? davxml::key(davxml::cardNs, "address-data")
                                                  : davxml::key(davxml::calNs, "calendar-data");
    bool ok = true;
    m_client.sendAll(requests, [&](int index, const DavResponse &response) {
        if (!ok)
            return;
        if (answerFailed(response, QStringLiteral("la lecture des éléments"))) {
            ok = false;
            return;
        }
        const davxml::Multistatus status = davxml::parseMultistatus(response.body);
        if (!status.ok) {
            ok = fail(status.error);
            return;
        }
        for (const davxml::Response &member : status.responses) {
            const auto data = member.properties.constFind(dataKey);
            if (data == member.properties.constEnd())
                continue; // gone since it was listed
            const QString href = normalHref(collection.url, member.href);
            items->insert(href,
                          readItem(collection,
                                   member.properties.value(davxml::key(davxml::davNs, "getetag"))
                                       .text.trimmed()
                                       .toUtf8(),
                                   data->text.toUtf8()));
        }
        m_progressReceived += int(requests.at(index).body.count("<d:href>"));
        showProgress();
    });
    return ok;
}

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
    if (key.isEmpty())
        *uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    else
        *uid = m_fileId + QLatin1Char('-')
               + QString(key).replace(QLatin1Char(':'), QLatin1Char('-'));
    return collection.path() + *uid
           + (collection.contacts() ? QStringLiteral(".vcf") : QStringLiteral(".ics"));
}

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
        op.ours = !copy;
    } else {
        uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    op.body = build(collection, content, uid, previous, copy);
    op.ifMatch = ifMatch;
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
        ItemContent merged = local;
        merged.values[1] = journal::mergeTexts(local.values.value(1),
                                               server.content.values.value(1));
        m_merges << label(local);
        ++m_summary.merged;
        if (localChange >= 0)
            m_localChanges[localChange].content = merged;
        else
            localChange
                = addLocalChange(LocalChange::Op::Update, key, merged, local.hash(), label(local));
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
    addPut(collection, href, key, local, server.body, server.etag, -1, round + 1, label(local), local);
}

void Engine::plan(const Collection &collection,
                  const QList<LocalItem> &local,
                  const Listing &listing,
                  const QHash<QString, ServerItem> &fetched)
{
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
        const bool gone = listing.deleted.contains(st.href)
                          || (listing.complete && !listing.etags.contains(st.href))
                          || (listing.etags.contains(st.href)
                              && listing.etags.value(st.href) != st.etag
                              && !fetched.contains(st.href));
        const auto fetchedItem = fetched.constFind(st.href);
        if (st.key.isEmpty()) {
            if (gone)
                m_stateRemove << qMakePair(collection.id, st.href);
            else if (fetchedItem != fetched.constEnd())
                newServer << qMakePair(st.href, *fetchedItem);
            continue;
        }
        const std::optional<ItemContent> localContent = byKey.contains(st.key)
                                                            ? std::optional(byKey.take(st.key))
                                                            : std::nullopt;
        const bool localChanged = localContent && localContent->hash() != st.hash;
        std::optional<ServerItem> server;
        if (!gone && fetchedItem != fetched.constEnd()) {
            if (fetchedItem->kind == ServerItem::Kind::Malformed) {
                warn(QStringLiteral("élément illisible sur le serveur, laissé de côté : %1 "
                                    "(%2)")
                         .arg(st.href, fetchedItem->error));
                ++m_summary.skipped;
                continue;
            }
            if (fetchedItem->kind == ServerItem::Kind::Foreign)
                continue;
            server = *fetchedItem;
            if (collection.contacts() != (server->content.kind == ItemKind::Person))
                continue;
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
    auto pairKey = [](const ItemContent &content) {
        return content.kind == ItemKind::Person ? QString::fromLatin1(content.hash())
                                                : QString::number(int(content.kind))
                                                      + QLatin1Char(':') + content.values.value(0);
    };
    QMultiHash<QString, QString> localByPairKey;
    for (auto it = newLocal.crbegin(); it != newLocal.crend(); ++it)
        localByPairKey.insert(pairKey(byKey.value(*it)), *it);
    for (const auto &[href, server] : std::as_const(newServer)) {
        if (server.kind == ServerItem::Kind::Malformed) {
            warn(QStringLiteral("élément illisible sur le serveur, laissé de côté : %1 (%2)")
                     .arg(href, server.error));
            ++m_summary.skipped;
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
            if (!used.contains(candidate)) {
                match = candidate;
                break;
            }
        }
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
    for (const QString &key : std::as_const(newLocal)) {
        if (used.contains(key))
            continue;
        const ItemContent content = byKey.value(key);
        addPut(collection, QString(), key, content, {}, {}, -1, 0, label(content), content);
    }
}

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
        const StateItem item{op.href, op.key, response.etag, op.sent.hash(), op.body};
        if (op.localChange >= 0)
            m_deferred << Deferred{op.localChange, op.collection, item};
        else
            keepNow(op.collection, item);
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
        const StateItem item{op.href, op.key, server.etag, op.sent.hash(), server.body};
        if (op.localChange >= 0)
            m_deferred << Deferred{op.localChange, op.collection, item};
        else
            keepNow(op.collection, item);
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
    if (!m_localChanges.isEmpty() && !waitForWindow(&owner))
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
        return fail(
            QStringLiteral("état de synchronisation non enregistré : %1").arg(m_state.lastError()));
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
    if (!m_options.dryRun && !waitForWindow(nullptr))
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

} // namespace

int synchronize(const SyncOptions &options, QTextStream &out, QTextStream &err, SyncSummary *summary)
{
    Engine engine(options, out, err);
    return engine.run(summary);
}

} // namespace morvane::sync
