#pragma once

#include "data/filefailure.h"

#include <QSqlDatabase>
#include <QString>

// Opening Morvane.mdb: an SQLite file, read-write, never created, shared with other programs
// (their locks are waited for), and checked for the tables and fields the window binds.

namespace morvane::data {

// How long a statement waits for another program's lock before it fails.
inline constexpr int busyTimeoutMs = 5000;

struct OpenProblem
{
    enum class Kind {
        None,
        Missing,      // no such file
        NotAFile,     // a folder, a FIFO or a device stands at its name
        Unreadable,   // exists, cannot be read
        ReadOnly,     // readable, not writable
        AccessFile,   // a genuine Access (Jet/ACE) file, not yet brought over
        NotDatabase,  // neither SQLite nor Access
        MissingTable, // table named in `table`
        MissingField, // field named in `field` of `table`
        NotATable,    // `table` is there, but not as a table that holds records (`shape`)
        Engine,       // SQLite refused it, for the reason in `failure` (locked, damaged, ...)
    };
    Kind kind = Kind::None;
    QString path; // the file, absolute
    QString table;
    QString field;
    // What stands at a required table's name, for NotATable.
    enum class Shape {
        Table,        // an ordinary table, each record with its rowid
        View,         // a query over other tables, which Morvane never runs
        WithoutRowid, // a table whose records have no rowid to find them by
        Virtual,      // a table made by a module, not stored in the file as records
    };
    Shape shape = Shape::Table;
    FileFailure failure = FileFailure::Other; // for Engine
    int code = 0;                             // SQLite's result code, for Engine

    bool ok() const { return kind == Kind::None; }
};

// Returns the open connection under connectionName, or an invalid QSqlDatabase with *problem
// set. Never creates the file. The connection must be removed with closeDatabase().
QSqlDatabase openDatabase(const QString &path, const QString &connectionName, OpenProblem *problem);
void closeDatabase(const QString &connectionName);

// The one connection the data sources of the program share for the file at `path`: the first
// opens and checks it, the others take it as it is. Returns its name, or an empty name with
// *problem set. Each taker gives it back with releaseSharedDatabase(); the last one closes it.
QString openSharedDatabase(const QString &path, OpenProblem *problem);
void releaseSharedDatabase(const QString &connectionName);

// How long statements on `db` wait for another program's lock, from now on.
void setLockWait(const QSqlDatabase &db, int milliseconds);

// Checks that every table and field the window binds exists (names compared without regard
// to case, accented letters included), each table an ordinary one whose records have a rowid.
// Returns the first problem found. The window and `morvane-db check` both judge a file by it.
OpenProblem checkStructure(const QSqlDatabase &db);

// Everything the window checks before it shows: the file as a file, then its structure.
OpenProblem inspectDatabaseFile(const QString &path);

// The problem in plain French, one or two sentences, and what the user can do about it.
QString describeProblem(const OpenProblem &problem);

// The first line of the start-up message: "Il manque le fichier Morvane.mdb" for a missing
// file, "Impossible d'ouvrir Morvane.mdb" otherwise.
QString problemHeadline(const OpenProblem &problem);

} // namespace morvane::data
