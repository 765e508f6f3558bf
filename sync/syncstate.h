#pragma once

#include "data/namedconnection.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

// What the last sync of one Morvane.mdb saw, in a file of its own under
// $XDG_STATE_HOME/morvane/ (never in Morvane.mdb, which the window owns): for each server item
// its address, ETag, the hash of what was last agreed on both sides, its text on the server,
// and which record of the file it is; per collection the server's sync token, and the
// addresses of the items it forgot.

namespace morvane::sync {

struct StateItem
{
    QString href;
    QString key;        // the record of the file ("p:12", "w:3", "pad:2"); empty for an item
                        // the sync leaves alone (not a memo, or unreadable)
    QByteArray etag;    // empty when the server gave none
    QByteArray hash;    // ItemContent::hash() of what both sides held
    QByteArray body;    // the server's text, so that an update keeps what Morvane does not own
    QStringList values; // the fields both sides held (`hash` is theirs); empty when not known
    // A PUT sent by a pass that may not have lived to keep its answer: what it sent, and what
    // both sides hold once the server has it. Empty when nothing is on its way.
    QStringList sending = {};
    QStringList sendingBase = {};
};

class SyncState
{
public:
    SyncState() = default;
    SyncState(const SyncState &) = delete;
    SyncState &operator=(const SyncState &) = delete;
    ~SyncState();

    // $XDG_STATE_HOME/morvane, or ~/.local/state/morvane.
    static QString directory();
    // Makes the folder of the states, the user's own and closed to everyone else; false with
    // *error in French when it cannot be made, or when what stands there is a symbolic link,
    // not a folder, or another user's.
    [[nodiscard]] static bool prepareDirectory(QString *error);
    // The state file of the Morvane.mdb at `databasePath`, one per file.
    static QString pathFor(const QString &databasePath);

    // Where a copy of `databasePath` made at `stamp` (a text that sorts by time) is kept
    // before a pass deletes in it; and the copies beyond the last `count` of that file
    // removed.
    static QString backupPath(const QString &databasePath, const QString &stamp);
    static void keepLastBackups(const QString &databasePath, int count);
    // Where the server's texts of what a pass deletes there are kept first (`extension` vcf
    // or ics), and the last `count` of each kept.
    static QString deletedPath(const QString &databasePath,
                               const QString &stamp,
                               const QString &extension);
    static void keepLastDeleted(const QString &databasePath, int count);

    // Whether a pass has synced `databasePath` before: its state holds items.
    static bool holdsItemsFor(const QString &databasePath);

    // Opens (or creates) the state of `databasePath`, private to the user (0600 in a 0700
    // folder); the state of a file moved since its last pass follows it. False with *error
    // in French.
    [[nodiscard]] bool open(const QString &databasePath, QString *error);

    QString meta(const QString &key) const;
    // No item known in any collection: the file's first pass, or one after a lost state.
    bool isEmpty() const;
    [[nodiscard]] bool setMeta(const QString &key, const QString &value);

    QList<StateItem> items(const QString &collection) const;
    [[nodiscard]] bool put(const QString &collection, const StateItem &item);
    // Forgets the item and retires its address: retired() names it from then on.
    [[nodiscard]] bool remove(const QString &collection, const QString &href);
    // The addresses of the items remove() forgot, even those put again since; an item dropped
    // with its whole collection (a server that lost everything) is not retired.
    QSet<QString> retired(const QString &collection) const;
    [[nodiscard]] bool removeCollection(const QString &collection);
    // Before a PUT over a known item goes out: what it sends and what both sides then hold, so
    // that a pass killed before it keeps the answer takes the server's text as its own. Any
    // put() or remove() of the item forgets it.
    [[nodiscard]] bool markSending(const QString &collection,
                                   const QString &href,
                                   const QStringList &sent,
                                   const QStringList &base);

    // Rebuilds the file and empties its log, so that no text overwritten or deleted so far
    // stays in the pages it was freed from (an older state's password in an address). Costs
    // a copy of the whole state: only after such a rewrite, outside a batch.
    [[nodiscard]] bool forgetFreedText();

    // Batches of writes: the state survives a sync killed between two batches. A batch one
    // of whose writes was refused is rolled back whole, never committed: what it kept would
    // not go with what the pass did.
    [[nodiscard]] bool begin();
    [[nodiscard]] bool commit();
    // Drops the open batch, if any; lastError() still names the write that was refused.
    void rollback();

    // The last refused write, in French, naming the state file.
    QString lastError() const;

private:
    bool exec(const QString &sql, const QVariantList &values = {});
    data::NamedConnection m_connection;
    QString m_path;
    QSqlError m_refused;
    int m_refusedErrno = 0; // of the system call beneath m_refused
};

} // namespace morvane::sync
