#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// One program at a time owns a database file: the window while it is open, and any command that
// must not write under it. Ownership is a lock file per file, named after the file's canonical
// path, so that the same file reached through another name (a symbolic link, a relative path)
// has the same owner, and the file of another folder has its own.
//
// Contract:
// - ownerLockPath(db): the lock file of the database at `db` (which need not exist yet): the
//   live owner's, else where this process would take it (it may take it for an instant to find
//   out, as ownedElsewhere() does). It depends only on the canonical path of `db` (of its folder, when the
//   file does not exist). The lock lies only where no other user can make, replace or remove
//   it: in $XDG_RUNTIME_DIR, then /run/user/UID, each only when it is a folder of this user's
//   closed to all others (looked at itself, not through a symbolic link); else as a hidden file
//   beside the database, in a folder of this user's that nobody else may write. Empty when no
//   such place exists.
// - ownerSocketPath(db): beside it, where the owning window listens for a second start.
// - FileOwner(db).take(): true once this process owns the file (also when it already did);
//   false when another live process owns it, or no lock can be written in any of those places
//   (see problem()). The lock is taken in the first place where it can be written, and a live
//   owner's lock in any of them keeps the file its owner's: a command started without the
//   session's runtime folder still meets the window's lock. socketPath() is beside the lock
//   taken, or beside the other owner's.
//   A lock left by a process that has ended (killed, crashed) is taken over at once; a live
//   owner is never taken from, however old its lock. The owner lets go at release() or when
//   the FileOwner is destroyed.
// - ownedElsewhere(db, &pid): true when a live process other than this FileOwner's owns the
//   file (this very process too, through another FileOwner); *pid is then its process id, or 0
//   in the rare case that its lock could not be read yet. It may take the lock for an instant
//   to find out (and so clears a dead owner's lock); it never takes it from a live owner.
// Qt Core only: the window and morvane-db both use it.
namespace morvane::peers {

QString ownerLockPath(const QString &databasePath);
QString ownerSocketPath(const QString &databasePath);

class FileOwner
{
public:
    enum class Problem {
        None,
        OwnedElsewhere, // another live process owns the file: ownerPid() tells which
        NoLock,         // no lock could be written: no place for it is this user's alone
    };

    explicit FileOwner(const QString &databasePath);
    FileOwner(const FileOwner &) = delete;
    FileOwner &operator=(const FileOwner &) = delete;
    ~FileOwner();

    bool take();
    void release();
    bool owns() const { return m_owns; }

    // Why the last take() failed.
    Problem problem() const { return m_problem; }
    // The other owner's process id after take() failed with OwnedElsewhere, else 0.
    qint64 ownerPid() const { return m_ownerPid; }
    // The lock this process holds or the other owner holds; where it was first looked for
    // otherwise (empty when there was no place for it).
    QString lockPath() const { return m_lockPath; }
    // Where the window that holds lockPath() listens.
    QString socketPath() const;

private:
    QString m_databasePath;
    QString m_lockPath;
    std::unique_ptr<QLockFile> m_lock;
    bool m_owns = false;
    Problem m_problem = Problem::None;
    qint64 m_ownerPid = 0;
};

bool ownedElsewhere(const QString &databasePath, qint64 *ownerPid = nullptr);

// For a command about to write the file at `databasePath`: why it must not, in French and
// naming the file, where no lock can be taken in any place (FileOwner::Problem::NoLock, where
// the window warns before it shows); an empty string otherwise. A window open on the file then
// holds no lock either, so nothing tells whether one is open and writing. A live owner is not
// refused here: each command meets it in its own way. It takes the lock for an instant to find
// out, as ownedElsewhere() does.
QString refusalWithoutLock(const QString &databasePath);

} // namespace morvane::peers
