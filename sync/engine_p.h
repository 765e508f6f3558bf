#pragma once

// Private to sync/: the pass's own types, shared by the files that make it: the pass itself and
// the writing of the file (syncengine.cpp), the server's answers judged (engineanswers.cpp),
// the account's homes found and its collections kept (enginediscover.cpp), the collections
// found or made in a home (enginecollections.cpp), listed (enginelisting.cpp) and their items
// read (enginefetch.cpp), the server's side sent (enginesend.cpp); what goes where is decided
// in syncplan.h. Nothing outside sync/ includes it: syncengine.h is the pass's face.

#include "sync/contactcard.h"
#include "sync/davclient.h"
#include "sync/journal.h"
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

#include <algorithm>
#include <optional>

namespace morvane::peers {
class FileOwner;
}

namespace morvane::sync::davxml {
struct Response;
class MultistatusReader;
} // namespace morvane::sync::davxml

namespace morvane::sync::engine {

constexpr int multigetBatch = 100;
// A multiget asks for about this many bytes at most, by the lengths the listing gave.
constexpr qint64 multigetBytes = qint64(4) * 1024 * 1024;
// The largest item the pass reads: no card or journal entry it takes may be longer.
constexpr qint64 maxItemBytes = std::max(contactcard::maxCardBytes, journal::maxObjectBytes);
// What a multiget's answer adds to an item's text: its href, ETag and status.
constexpr qint64 multigetItemOverhead = 64 * 1024;
constexpr int maxRounds = 5;          // of PUT and DELETE: two, plus retries after a 412
constexpr int stateBatch = 100;       // upload results kept per state transaction
constexpr int progressThreshold = 20; // fewer items than this show no progress
constexpr int windowWaitMs = 5000;    // for a window that is closing to let go of the file
// Days after which a collection is listed whole whatever its token (wholeListingDue()): a day
// short of DAViCal's week, counted in the pass's days, so that a token it may have pruned is
// never the only listing; about one whole listing a week for a daily user.
constexpr int wholeListingDays = 6;
// The state's meta key, after the collection's id, of the day it was last listed whole.
constexpr QLatin1String wholeListingKey(".listed");
constexpr int keptCopies = 3; // of the file, made before a pass deletes in it
inline const QString displayName = QStringLiteral("Morvane");
inline const QString contactsId = QStringLiteral("contacts");
// Set in the state while text freed by a rewrite may still hold a password.
inline const QString freedPasswordKey = QStringLiteral("freed-password");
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

// Gives the system back the memory freed so far (the items of a batch once read, those of a
// pass once over) that the allocator would otherwise keep.
void releaseFreed();

inline QString normalHref(const QUrl &base, const QString &href)
{
    return base.resolved(QUrl::fromEncoded(href.toUtf8())).path(QUrl::FullyEncoded);
}

// Whether `href`, from a listing or kept from an earlier pass, names an item inside the
// collection at `collection`: on its scheme, host and port, under its path, and climbing out
// of it by no "." or ".." segment, even percent-encoded.
inline bool insideCollection(const QUrl &collection, const QString &href)
{
    const QUrl url = collection.resolved(QUrl::fromEncoded(href.toUtf8()));
    if (!DavClient::sameOrigin(collection, url))
        return false;
    QString base = collection.path(QUrl::FullyDecoded);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith(base) || path.size() == base.size())
        return false;
    const QStringList segments = path.mid(base.size()).split(QLatin1Char('/'));
    return !segments.contains(QStringLiteral(".")) && !segments.contains(QStringLiteral(".."));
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

// The refusal of an address elsewhere, as the user reads it.
// Why the memos stay out of the pass, as the user reads it.
QString journalsRefusedText(const JournalsRefused &refused);

class Engine
{
public:
    Engine(const SyncOptions &options, QTextStream &out, QTextStream &err)
        : m_options(options)
        , m_out(out)
        , m_err(err)
        , m_account(options.url.adjusted(QUrl::RemoveUserInfo))
        , m_client(options.credentials, m_account, options.limits)
    {}

    int run(SyncSummary *summary);

private:
    // False, the pass stopped with `failure` unless it had already failed: the first is told.
    bool fail(SyncFailure failure)
    {
        if (!failed())
            m_summary.failure = std::move(failure);
        return false;
    }
    // The same, from a lower layer that words its own failure.
    bool fail(SyncFailure::Kind kind, const QString &cause)
    {
        SyncFailure failure;
        failure.kind = kind;
        failure.cause = cause;
        return fail(std::move(failure));
    }
    bool failBecause(const QString &cause) { return fail(SyncFailure::Kind::Other, cause); }
    bool failAt(SyncFailure::Kind kind, const QString &path, const QString &cause)
    {
        SyncFailure failure;
        failure.kind = kind;
        failure.path = path;
        failure.cause = cause;
        return fail(std::move(failure));
    }
    bool failed() const { return m_summary.failure.kind != SyncFailure::Kind::None; }
    // False, the pass stopped and the state's open batch rolled back, after a refused write
    // of the state.
    bool stateRefused();
    bool answerFailed(const DavResponse &response, const QString &what);
    // False, the pass stopped, when `address` is off the account's scheme, host and port.
    bool onAccount(const QUrl &address, AddressSource source);
    void warn(const QString &message) { m_warnings << message; }
    // Names, once in a pass, an item of `collection` whose address is outside it.
    void skipOutside(const Collection &collection, const QString &href);
    // What the last pass saw of `collection`, but for an item outside it, which an older
    // version may have kept: named, forgotten, and never written or deleted.
    QList<StateItem> knownItems(const Collection &collection);

    bool openCollections();
    bool discover();
    bool findPrincipal(QUrl *principal);
    bool findHomes(QUrl principal, QUrl *addressBooks, QUrl *calendars);
    bool openHomes(const QUrl &addressBooks, const QUrl &calendars);
    DavResponse propfind(QUrl *url, const QByteArray &body, int depth);
    // What a home holds besides the collection looked for.
    struct HomeSeen
    {
        QStringList names;      // the last segment of each member's address
        QUrl withoutJournals;   // a calendar of Morvane's that takes no journal entries
        QStringList components; // what that one takes
    };
    bool findCollection(const QUrl &home, const QString &id, Collection *found, HomeSeen *seen);
    static QUrl freeAddress(const QUrl &home, const QString &id, const HomeSeen &seen, int skip);
    bool wouldMake(const QString &id);
    bool openAddressBook(const QUrl &home);
    bool openJournals(const QUrl &home);
    // Says once in the pass why the memos stay out of it.
    void withoutJournals(const JournalsRefused &refused);

    bool list(const Collection &collection, Listing *listing, QString token);
    // Reads the items of `hrefs` in multigets that fit the limits; an item too large on its
    // own is left aside, named, with its listed ETag. False when the pass must stop.
    bool fetch(const Collection &collection,
               const QStringList &hrefs,
               const QHash<QString, QByteArray> &listedEtags,
               const QHash<QString, qint64> &sizes,
               QHash<QString, ServerItem> *items);
    struct Fetch;
    void leaveAside(Fetch &fetch, const QString &href, qint64 bytes);
    bool fetchBatches(Fetch &fetch, const QList<QStringList> &batches, QList<QStringList> *pending);
    QString take(Fetch &fetch, const davxml::Response &member, QSet<QString> *got);
    void askAgain(Fetch &fetch,
                  const QStringList &batch,
                  const QSet<QString> &received,
                  const davxml::MultistatusReader &reader,
                  QList<QStringList> *pending);
    ServerItem readItem(const Collection &collection,
                        const QByteArray &etag,
                        const QByteArray &body) const
    {
        return plan::readItem(collection.contacts(), m_options.today, etag, body);
    }

    bool confirmToken(const Collection &collection, const QString &before);
    [[nodiscard]] bool rememberCollections();
    void forgetFreedPasswords();
    // The day of the pass, as the caller gives it (tests set theirs), else the clock's.
    QDate passDate() const
    {
        return m_options.today.isValid() ? m_options.today : QDate::currentDate();
    }
    [[nodiscard]] bool wholeListingDue(const Collection &collection) const;
    plan::Context context() const
    {
        return {m_fileId, m_options.today, m_stranger, QDateTime::currentDateTimeUtc()};
    }
    const Collection &collectionById(const QString &id) const
    {
        return m_collections.at(m_collections.at(0).id == id ? 0 : 1);
    }

    // The pass's steps, in the order run() takes them.
    bool leftByWindows();
    bool openBothSides();
    bool readFile();
    bool readServer();
    enum class Read { Done, Failed, Stale };
    Read readCollections(bool foundAgain);
    bool goneSinceLastPass();
    struct Wanted
    {
        QStringList hrefs;
        QHash<QString, QByteArray> etags; // as listed, or as last seen for an item left aside
    };
    Wanted toFetch(const Collection &collection, const Listing &listing);
    bool planPass();
    bool deletionsAccepted();
    bool carryOut();
    bool forgetLostCollections();
    int finish(bool done, SyncSummary *summary);

    bool waitForWindow(peers::FileOwner *owner);
    bool sendOps();
    bool sendRound(int round, QList<ServerOp> *pending);
    bool keptSoFar();
    bool noteSending(const QList<ServerOp> &now);
    DavRequest requestOf(const ServerOp &op) const;
    void onAnswer(const ServerOp &op, const DavResponse &response, QList<ServerOp> *again);
    void lookAgain(const ServerOp &op, bool refused, QList<ServerOp> *again);
    bool readAgain(const ServerOp &op, std::optional<ServerItem> *server);
    void keepNow(const QString &collection, const StateItem &item);
    void commitKept();
    void forgetNow(const QString &collection, const QString &href);
    void keepAfterFile(const ServerOp &op, const StateItem &item);
    bool keepCopy();
    bool keepServerCopy();
    bool recognizeFile();
    bool writeFileAndState();
    bool writeFile(LocalFile::Mark *mark);
    bool keepPass(const LocalFile::Mark &mark);

    void showProgress(bool last = false);
    void printPlan();

    const SyncOptions &m_options;
    QTextStream &m_out;
    QTextStream &m_err;
    const QUrl m_account; // the address given, never with a user or password in it
    DavClient m_client;
    SyncState m_state;
    LocalFile m_file;
    QString m_fileId;
    LocalFile::Mark m_mark;                    // the file's, as read
    std::optional<LocalFile::Mark> m_seenMark; // the one the last pass left
    bool m_stranger = false;
    QStringList m_warnings;
    QSet<QString> m_outsideNamed;
    QList<Collection> m_collections;
    QList<LocalItem> m_persons, m_memos;         // the file's, as read
    QList<Listing> m_listings;                   // per collection, in m_collections' order
    QList<QHash<QString, ServerItem>> m_fetched; // per collection, the items read
    QHash<QString, QString> m_tokens;
    QHash<QString, QString> m_confirmedTokens;        // after this pass's own sends
    QHash<QString, QHash<QString, QByteArray>> m_put; // per collection, the ETags PUT answered
    QHash<QString, QSet<QString>> m_gone;             // per collection, what was deleted
    plan::Plan m_plan;
    SyncSummary m_summary;
    int m_keptSinceCommit = 0;
    bool m_stateRefused = false; // nothing more is kept in this pass
    int m_progressTotal = 0;
    int m_progressSent = 0;
    int m_progressReceived = 0;
    QElapsedTimer m_progressClock;
};

} // namespace morvane::sync::engine
