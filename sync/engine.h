#pragma once

// The pass's own types, shared by the files that make it: finding the collections and reading
// the server (enginediscover.cpp), deciding what goes where (engineplan.cpp), and sending,
// writing and the pass itself (syncengine.cpp).

#include "sync/contactcard.h"
#include "sync/davclient.h"
#include "sync/localfile.h"
#include "sync/syncengine.h"
#include "sync/syncplan.h"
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
constexpr int keptCopies = 3;         // of the file, made before a pass deletes in it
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
    plan::Collection planned() const { return {id, path(), contacts(), version}; }
};

using plan::Deferred;
using plan::label;
using plan::Listing;
using plan::ServerItem;
using plan::ServerOp;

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
    bool fail(const QString &message, SyncFailure::Kind kind = SyncFailure::Kind::Other)
    {
        if (m_failure.isEmpty()) {
            m_failure = message;
            m_summary.failure.kind = kind;
        }
        return false;
    }
    bool answerFailed(const DavResponse &response, const QString &what);
    void warn(const QString &message) { m_warnings << message; }

    bool openCollections();
    bool discover();
    DavResponse propfind(QUrl *url, const QByteArray &body, int depth);
    bool findCollection(const QUrl &home, const QString &id, Collection *found);

    bool list(const Collection &collection, Listing *listing, QString token);
    bool fetch(const Collection &collection,
               const QStringList &hrefs,
               QHash<QString, ServerItem> *items);
    ServerItem readItem(const Collection &collection,
                        const QByteArray &etag,
                        const QByteArray &body) const
    {
        return plan::readItem(collection.contacts(), m_options.today, etag, body);
    }

    bool confirmToken(const Collection &collection, const QString &before);
    void rememberCollections();
    plan::Context context() const { return {m_fileId, m_options.today, m_stranger}; }
    const Collection &collectionById(const QString &id) const
    {
        return m_collections.at(m_collections.at(0).id == id ? 0 : 1);
    }

    bool waitForWindow(data::FileOwner *owner);
    bool sendOps();
    void onAnswer(const ServerOp &op, const DavResponse &response, QList<ServerOp> *again);
    void keepNow(const QString &collection, const StateItem &item);
    void forgetNow(const QString &collection, const QString &href);
    void keepAfterFile(const ServerOp &op, const StateItem &item);
    bool keepCopy();
    bool keepServerCopy();
    bool recognizeFile();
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
    LocalFile::Mark m_mark;                    // the file's, as read
    std::optional<LocalFile::Mark> m_seenMark; // the one the last pass left
    bool m_stranger = false;
    QStringList m_warnings;
    QList<Collection> m_collections;
    QHash<QString, QString> m_tokens;
    QHash<QString, QString> m_confirmedTokens;        // after this pass's own sends
    QHash<QString, QHash<QString, QByteArray>> m_put; // per collection, the ETags PUT answered
    QHash<QString, QSet<QString>> m_gone;             // per collection, what was deleted
    plan::Plan m_plan;
    SyncSummary m_summary;
    int m_keptSinceCommit = 0;
    int m_progressTotal = 0;
    int m_progressSent = 0;
    int m_progressReceived = 0;
    QElapsedTimer m_progressClock;
};

} // namespace morvane::sync::engine
