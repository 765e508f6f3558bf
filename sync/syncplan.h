#pragma once

#include "sync/contactcard.h"
#include "sync/localfile.h"
#include "sync/syncitem.h"
#include "sync/syncstate.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The pass's decisions, apart from its effects: from what the file holds, what the last pass
// saw and what the server lists, what to send, what to write into the file and what to
// remember. No server, no file, no clock: the engine (and the tests' model of several
// devices) feed it and carry out what it says.

namespace morvane::sync::plan {

struct Collection
{
    QString id;
    QString path; // on the server, ending with '/'
    bool contacts = false;
    contactcard::Version version = contactcard::Version::V40;
};

struct ServerItem
{
    enum class Kind { Item, Foreign, Malformed };
    Kind kind = Kind::Malformed;
    QByteArray etag;
    QByteArray body;
    ItemContent content;
    QString error;
    // A journal entry naming no week: its week is the one this side gave it (see undated in
    // journal.h), never the week it happens to be read in.
    bool undated = false;
};

struct Listing
{
    bool complete = false;            // `etags` names every member
    QHash<QString, QByteArray> etags; // members changed (or all of them), with their ETags
    QHash<QString, qint64> sizes;     // their lengths in bytes, where the server gave them
    QSet<QString> deleted;
    QString token;
    // The server no longer knew the last pass's token (or the collection is new): what it
    // lists is all it holds, and it may have lost everything.
    bool forgotten = false;
};

// What the plan names an item by (in the dry run, the warnings, the failures); its words are
// wording()'s, in planwords.h.
struct Label
{
    enum class Kind {
        Person,        // `value`, the name
        Week,          // a weekly memo: `value`, its week's number
        PadArea,       // `value`, the area's number
        DeletedInFile, // an item the last pass saw, of which nothing else is known
    };
    Kind kind = Kind::Person;
    QString value;
    bool operator==(const Label &) const = default;
};

// A line of the dry run's "to merge or to make": a memo changed on both sides, a person's
// version kept beside the file's, a collection the pass would make.
struct Merge
{
    enum class Kind { MemoMerged, ConflictCopy, AddressBookMade, CalendarMade };
    Kind kind = Kind::MemoMerged;
    Label item; // MemoMerged: the memo; ConflictCopy: the person as the server holds it
    Label copy; // ConflictCopy: the copy made of it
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
    // An item the server holds whose ETag the pass does not know: read before it is written
    // over, rather than written blind or as new.
    bool readFirst = false;
    QString key;                      // the file's record; empty for a copy not yet in the file
    std::optional<ItemContent> local; // what the file holds, for a retry after a 412
    std::optional<ItemContent> base;  // what both sides held before, for that retry's merge
    ItemContent sent;
    QByteArray previous;  // the server's text the PUT was written over
    int localChange = -1; // the file's change that goes with it: its state waits for the file
    int round = 0;
    Label label;
    bool ours = false; // a new item at an address named after its record
};

struct Deferred
{
    int localChange = -1;
    QString collection;
    StateItem item;
    bool remove = false;
};

struct Context
{
    QString fileId; // names the addresses of this file's first uploads
    QDate today;    // the year of the week dates
    // The file is not the one the last pass saw (made anew, or a copy older than what it saw):
    // what it lacks or holds otherwise than the last pass is no change made in it, and it pairs
    // with the server as a first pass does, deleting nothing there.
    bool strangerFile = false;
    QDateTime now = {}; // what the texts sent are stamped with (REV, DTSTAMP); invalid: the clock
};

struct Input
{
    Collection collection;
    QList<LocalItem> local;
    QList<StateItem> known; // what the last pass saw of this collection
    Listing listing;
    QHash<QString, ServerItem> fetched;
    // Addresses the state kept and forgot since (items deleted on either side): a new record
    // never gets one again, so that a device that missed the deletion does not take the new
    // item for the old one.
    QSet<QString> retired;
};

// What the pass goes on without, for the user to know: its facts, worded where it is shown.
struct Warning
{
    enum class Kind {
        Unreadable, // a server item the pass cannot read, left as it is: `href`, `error`
        Refused,    // a PUT or a DELETE the server refused (403): `action`, `label`, `contacts`
    };
    enum class Action { Add, Edit, Delete };
    Kind kind = Kind::Unreadable;
    QString href;
    QString error;
    Action action = Action::Edit;
    Label label;
    bool contacts = false; // the collection is an address book (else a calendar)
};

// One state write once the file's transaction is done.
struct StateWrite
{
    QString collection;
    StateItem item;
    bool remove = false;
};

struct Plan
{
    QList<ServerOp> ops;
    QList<LocalChange> localChanges;
    QList<Label> localWhy; // the item each of localChanges writes
    QList<Deferred> deferred;
    QList<StateWrite> stateNow; // once the file's transaction is done, before `deferred`
    QStringList forgotten;      // collections whose state is dropped first
    QList<Merge> merges;        // for the dry run
    QList<Warning> warnings;
    int merged = 0;
    int conflicts = 0;
    int skipped = 0;
    int serverPersonsHeld = 0; // the persons and memos the last pass saw on the server
    int serverMemosHeld = 0;

    // The state writes of a done transaction (LocalChange::applied and resultKey filled):
    // what waited on a change left out stays as it was for the next pass.
    QList<StateWrite> settle() const;
};

// What one side did since the last pass with an item it saw.
enum class Side { Gone, Unchanged, Changed };

// What the pass does with an item the last pass saw, from what each side did with it since.
enum class Decision {
    Forget,         // gone from both
    TakeServer,     // deleted in the file, changed on the server: the change comes back
    DeleteOnServer, // deleted in the file, unchanged on the server
    Recreate,       // deleted on the server, changed in the file: the change goes up again
    DeleteInFile,   // deleted on the server, unchanged in the file
    UpdateFile,     // changed on the server only
    Agree,          // changed alike on both sides: only the state learns it
    Resolve,        // changed differently on both sides: merged, or a conflict copy
    Send,           // changed in the file only
    Refresh,        // unchanged, but the server's text moved on outside what Morvane owns
    Nothing,
};

class Planner
{
public:
    Planner(Context context, Plan *plan)
        : m_context(std::move(context))
        , m_plan(plan)
    {}

    void plan(const Input &input);

    // What to do about a PUT or a DELETE that met another version on the server.
    struct Retry
    {
        QList<ServerOp> again;         // sent in a later round
        std::optional<StateItem> keep; // the server holds what was sent: kept
        bool forget = false;           // a deletion whose item is gone already
    };
    // A PUT or a DELETE met another version on the server (412, or 404 with If-Match): the
    // item as it is now, or nullopt when it is gone.
    void retry(const Collection &collection,
               const ServerOp &op,
               const std::optional<ServerItem> &current,
               Retry *retry);

    // A PUT or a DELETE the server refused (403: a collection the account may only read). The
    // pass goes on; the item is named once. A refused addition or edit stays in the file as a
    // change still to send, tried again and named again at each pass; a refused deletion
    // brings the item back into the file as the server holds it (`current`, nullopt when it
    // went meanwhile).
    void refused(const Collection &collection,
                 const ServerOp &op,
                 const std::optional<ServerItem> &current,
                 Retry *retry);

    // What the state keeps of a PUT the server took, with the ETag it answered (maybe none).
    static StateItem sent(const ServerOp &op, const QByteArray &etag);

private:
    // A PUT to come, made by one of its three ways and placed with at() or over(), then
    // after() where it waits on a change of the file or goes in a later round.
    struct Put
    {
        // The file's `content` for its record `key`: `local` as the file holds it, `base` as
        // both sides held it before (for a retry's merge). Alone, a first upload.
        static Put of(const QString &key,
                      const ItemContent &content,
                      const ItemContent &local,
                      std::optional<ItemContent> base);
        // The server's version of a person as a card of its own at `href`, over its text.
        static Put copyAt(const QString &href, const ItemContent &content, const QByteArray &body);
        // At an address the server no longer holds, over the text it held there.
        Put &at(const QString &address, const QByteArray &body);
        // Over the server's item at `address`, with its ETag (where it gave one) and its text;
        // `unread`: not read by this pass, so read before it is written over.
        Put &over(const QString &address,
                  const QByteArray &etag,
                  const QByteArray &body,
                  bool unread = false);
        Put &after(int change, int inRound);

        QString href; // empty: a first upload to an address of our own
        QString key;
        ItemContent content;
        QByteArray previous;
        QByteArray ifMatch;
        int localChange = -1;
        int round = 0;
        std::optional<ItemContent> local;
        std::optional<ItemContent> base;
        bool copy = false; // a conflict copy at `href`, a card of its own
        // The server holds an item at `href`: written over, with its ETag if it gave one and
        // otherwise with no precondition, never as new (If-None-Match: *).
        bool onServer = false;
        bool readFirst = false; // see ServerOp
    };
    // What one plan() gathers between its two halves.
    struct Pending
    {
        QHash<QString, ItemContent> byKey; // the file's records the last pass did not see
        QStringList order;
        QList<QPair<QString, ServerItem>> newServer;
    };
    QList<StateItem> stillKnown(const Input &input);
    Pending pendingOf(const Input &input);
    void decideKnown(const Collection &collection,
                     const Listing &listing,
                     const QHash<QString, ServerItem> &fetched,
                     const StateItem &st,
                     Pending *pending);
    // What decideKnown() finds of an item the last pass saw, on both sides.
    struct Known
    {
        explicit Known(const StateItem &item)
            : st(item)
            , current(item)
        {}
        const StateItem &st;
        std::optional<ItemContent> base;  // what both sides held then, where the state kept it
        std::optional<ItemContent> local; // the file's record, unless deleted
        std::optional<ServerItem> server; // the server's item, where it changed
        StateItem current;                // `st` with the server's text as it is now
        bool gone = false;                // from the server
        bool unread = false;              // not read by this pass: unchanged since listed
        bool refreshed = false;           // the server's text moved on outside Morvane's
    };
    bool readServerSide(const Collection &collection, const ServerItem &fetched, Known *known);
    void meetStranger(const Collection &collection,
                      const QHash<QString, ServerItem> &fetched,
                      const Known &known);
    void act(const Collection &collection, Decision decision, const Known &known);
    void updateFile(const QString &collection,
                    const StateItem &st,
                    const ItemContent &local,
                    const ServerItem &server);
    // The ending of an item's address in the collection: ".vcf" or ".ics".
    static QString extension(const Collection &collection);
    // The UID a text without one of its own takes: its address's name, unique in the
    // collection (a copy, a first upload, a server's item that had none).
    static QString uidOf(const QString &href);
    // A state item that names only an address (to forget it, or one the sync leaves alone).
    static StateItem addressOnly(const QString &href, const QByteArray &etag = {});
    ItemContent mergedMemo(const ItemContent &local,
                           const std::optional<ItemContent> &base,
                           const ServerItem &server);
    ItemContent mergedPerson(const Collection &collection,
                             const ItemContent &local,
                             const std::optional<ItemContent> &base,
                             const QString &href,
                             const ServerItem &server,
                             int round,
                             QList<ServerOp> *into,
                             bool *copy);
    void pairNew(const Collection &collection, Pending *pending);
    struct Pairing;
    Pairing pairingOf(const Collection &collection, const Pending &pending) const;
    QString pairKey(const ItemContent &content) const;
    QString textKey(const ItemContent &content) const;
    void pairServerItem(const Collection &collection,
                        const QString &href,
                        const ServerItem &server,
                        const QHash<QString, ItemContent> &byKey,
                        Pairing *pairing);
    bool takeSent(const QHash<QString, ServerItem> &fetched, StateItem *st) const;
    std::optional<ServerItem> serverNow(const Collection &collection,
                                        const QHash<QString, ServerItem> &fetched,
                                        const StateItem &st) const;
    // The address of a record's first upload: named after the file and the record, so that
    // an upload repeated after an interrupted pass (whose answer never came) meets the first
    // one; numbered on ("-2", "-3"...) past the addresses known or retired, which a record
    // that took a freed row number would otherwise get again.
    QString ownAddress(const Collection &collection, const QString &key) const;
    void addPut(const Collection &collection, Put put, QList<ServerOp> *into = nullptr);
    int addLocalChange(LocalChange::Op op,
                       const QString &key,
                       const ItemContent &content,
                       const QByteArray &expected,
                       const Label &why);
    void takeNew(const QString &collection, const QString &href, const ServerItem &server);
    // retry()'s steps.
    static void retryGone(const ServerOp &op, Retry *retry);
    void retryDeletion(const ServerOp &op, const ServerItem &server, Retry *retry);
    static ServerItem placedAsInFile(const ServerOp &op, ServerItem server);
    void retryPut(const Collection &collection,
                  const ServerOp &op,
                  const ServerItem &server,
                  Retry *retry);
    // A server item the pass cannot read stays on the server as it is, named.
    void skipUnreadable(const QString &href, const QString &why);
    void deleteOnServer(const QString &collection, const StateItem &st);
    void resolveBoth(const Collection &collection,
                     const QString &key,
                     const ItemContent &local,
                     const std::optional<ItemContent> &base,
                     const QString &href,
                     const ServerItem &server,
                     int localChange,
                     int round,
                     QList<ServerOp> *into);
    void conflictCopy(const Collection &collection,
                      const QString &href,
                      const ServerItem &server,
                      int round,
                      QList<ServerOp> *into);
    bool skipUnusable(const Collection &collection,
                      const QString &href,
                      const ServerItem &server,
                      const QString &key);

    Context m_context;
    Plan *m_plan;
    QSet<QString> m_names;  // persons' names in the file and coming down: copies avoid them
    QSet<QString> m_listed; // addresses the server lists or the state knows
    QSet<QString> m_taken;  // addresses the state knows or retired: never minted again
};

// What the plan and the dry run name an item by.
Label label(const ItemContent &content);

// The text of a server item read as the sync reads it.
ServerItem readItem(bool contacts, QDate today, const QByteArray &etag, const QByteArray &body);

// The item's text for `content`, over the server's `previous` text, stamped `stamp`.
QByteArray build(const Collection &collection,
                 const ItemContent &content,
                 const QString &uid,
                 QDate today,
                 const QByteArray &previous,
                 bool newUid,
                 const QDateTime &stamp);

// `content` as the server gives it back once sent (outer spaces, line ends): the sides are
// compared through it.
ItemContent comparable(const ItemContent &content, QDate today);

// A record of the file that holds the same row number as the last pass's `base` is the same
// record, unless it is plainly another one: a memo of another week, a person none of whose
// filled fields is left (name, telephones, e-mail).
bool sameRecord(const ItemContent &base, const ItemContent &now);

// A person's fields from the three sides: each side's change is kept, and a field changed
// differently on both keeps the file's value and is named in *conflicts.
ItemContent mergePerson(const ItemContent &base,
                        const ItemContent &local,
                        const ItemContent &server,
                        QDate today,
                        QList<int> *conflicts);

// The deletions a plan would make in the file, against what the file holds, and on the
// server, against what the last pass saw there.
struct Deletions
{
    int persons = 0;
    int memos = 0;
    int personsHeld = 0;
    int memosHeld = 0;
    int serverPersons = 0;
    int serverMemos = 0;
    int serverPersonsHeld = 0;
    int serverMemosHeld = 0;

    // Most of either side: more than half of its persons or of its memos, and more than ten.
    bool tooManyInFile() const;
    bool tooManyOnServer() const;
    bool tooMany() const { return tooManyInFile() || tooManyOnServer(); }
};
Deletions deletionsOf(const Plan &plan, int personsHeld, int memosHeld);

// Whether `file` is another file than the one the last pass left marked `seen` (none: a state
// kept before files were marked, which may hold items): made anew, another line of copies, or
// a copy older than what the last pass saw.
bool strangerFile(LocalFile::Mark file, std::optional<LocalFile::Mark> seen, bool stateHoldsItems);
// The mark a pass that changed something leaves on the file: its line of copies (a new one,
// `freshId`, for a file never marked) and a generation beyond both the file's and the last
// pass's.
LocalFile::Mark nextMark(LocalFile::Mark file, std::optional<LocalFile::Mark> seen, qint32 freshId);

} // namespace morvane::sync::plan
