#pragma once

#include <QString>

class QSqlError;

// What went wrong with a database file, sorted into the cases a user can tell apart and act on,
// whoever met it: SQLite (through Qt's driver or its own interface), the kernel (errno), or a
// look at the file itself. Every program's message about a failing file is worded here, in
// French, with no English text of SQLite, Qt or the C library inside.

namespace morvane::data {

enum class FileFailure {
    Other,        // a refusal that none of the others describe
    Locked,       // another program held its lock past the wait
    DiskFull,     // no room left on the disk (or the quota is used up)
    ReadOnly,     // the file, its folder or its file system refuses writing
    Denied,       // access rights forbid reading it
    InputOutput,  // the disk or the file system failed a read or a write
    NotDatabase,  // not an SQLite file
    Damaged,      // an SQLite file whose pages are damaged
    NotAFile,     // a folder, a FIFO or a device stands at that name
    Missing,      // nothing at that name
    Replaced,     // removed, renamed or replaced by another file while it was open
    TooManyFiles, // this process, or the system, has no file descriptor left to open it with
};

// SQLite's result code, primary or extended, sorted.
FileFailure fileFailureOfSqlite(int resultCode);
// The same, told apart further by the errno of the system call that failed beneath it
// (sqlite3_system_errno()): SQLite words every refused open as "cannot open" and every refused
// read or write as an input/output error, whatever the system said.
FileFailure fileFailureOfSqlite(int resultCode, int systemError);
// The same for the open file at `path`: a file SQLite "cannot open" while it is there is the
// journal it could not make beside it, and the folder says why (immutable, read-only, full).
FileFailure fileFailureOfSqlite(int resultCode, int systemError, const QString &path);
// The result code that Qt's SQLite driver reports with an error; 0 when it gives none.
int sqliteCodeOf(const QSqlError &error);
// A failing system call's errno, sorted.
FileFailure fileFailureOfErrno(int error);

// What stands at `path` when it is not a plain file (NotAFile, Missing), else Other.
FileFailure fileFailureOfPath(const QString &path);

// The cause alone, lower case, to follow a colon: "le fichier est verrouillé par un autre
// programme". For Other, `resultCode` (when not 0) is named so that it can be looked up.
QString fileFailureCause(FileFailure failure, int resultCode = 0);
// What the user can do about it, one sentence ending with a full stop, or an empty string
// where only the caller knows (a file that is not a database: renamed, replaced...).
QString fileFailureAdvice(FileFailure failure);
// The failure about the file at `path`, named as the user knows it, then the advice on a line
// of its own: "Le fichier « /home/anne/Morvane.mdb » est verrouillé par un autre programme.\n
// Fermez ce programme (ou attendez qu'il ait fini), puis réessayez."
QString describeFileFailure(FileFailure failure, const QString &path, int resultCode = 0);

// The same, from SQLite's result code or from an errno.
inline QString describeSqliteFailure(int resultCode, const QString &path)
{
    return describeFileFailure(fileFailureOfSqlite(resultCode), path, resultCode);
}
QString describeErrno(int error, const QString &path);
// A failing system call's errno as a cause, to follow a colon; its number where no case of
// FileFailure describes it. Never the C library's English.
QString errnoCause(int error);

} // namespace morvane::data
