#pragma once

// The pass's own types, shared by the files that make it: finding the collections and reading
// the server (enginediscover.cpp), deciding what goes where (engineplan.cpp), and sending,
// writing and the pass itself (syncengine.cpp).

#include "sync/contactcard.h"
#include "sync/davclient.h"
#include "sync/localfile.h"
#include "sync/syncengine.h"
#include "sync/syncstate.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QTextStream>

#include <optional>

namespace morvane::data {
class FileOwner;
}

namespace morvane::sync::engine {

constexpr int multigetBatch = 100;
constexpr int maxRounds = 5;          // of PUT and DELETE: two, plus retries after a 412
constexpr int stateBatch = 100;       // upload results kept per state transaction
constexpr int progressThreshold = 20; // fewer items than this show no progress
constexpr int windowWaitMs = 5000;    // for a window that is closing to let go of the file
inline const QString displayName = QStringLiteral("Morvane");
inline const QString contactsId = QStringLiteral("contacts");
inline const QString memosId = QStringLiteral("memos");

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

inline QString label(const ItemContent &content)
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

inline QString normalHref(const QUrl &base, const QString &href)
{
    return base.resolved(QUrl::fromEncoded(href.toUtf8())).path(QUrl::FullyEncoded);
}

inline bool samePath(const QString &a, const QString &b)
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
        , m_client(options.credentials, options.limits)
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
    // A server item the pass cannot read stays on the server as it is, named.
    void skipUnreadable(const QString &href, const QString &why)
    {
        warn(QStringLiteral("élément illisible sur le serveur, laissé de côté : %1 (%2)")
                 .arg(href, why));
        ++m_summary.skipped;
    }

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
    void keepAfterFile(const ServerOp &op, const StateItem &item);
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

} // namespace morvane::sync::engine
