#pragma once

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <optional>

struct sqlite3;

// What the window and its tool share about a file: what its first bytes say it is, how an
// existing SQLite file is opened, and how the program's names are found in it.

namespace morvane::data {

// The first bytes of the file at `path`, enough for the checks below; empty when it cannot be
// read.
QByteArray fileHead(const QString &path);
// SQLite's header ("SQLite format 3" and a zero byte).
bool hasSqliteHeader(const QByteArray &head);
// An Access file's signature: Jet 3 and Jet 4 ("Standard Jet DB"), ACE ("Standard ACE DB").
bool hasAccessSignature(const QByteArray &head);

enum class OpenMode {
    ReadOnly,  // never writes
    ReadWrite, // writes what it is told to
};
// Opens `db`, a connection of Qt's SQLite driver, on the file at `path`, which SQLite never
// creates in either mode, whatever happens to the file meanwhile; statements wait up to
// busyTimeoutMs for another program's lock. Returns false with db.lastError() telling why.
bool openExisting(QSqlDatabase &db, const QString &path, OpenMode mode);

// The SQLite connection beneath `db`, a connection of Qt's SQLite driver; null when it has none.
sqlite3 *sqliteHandle(const QSqlDatabase &db);
// The errno of the last system call that failed beneath `db`'s connection; 0 when none did.
int systemErrorOf(const QSqlDatabase &db);

// Makes `connection` run nothing a file brings with it: Morvane.mdb holds no trigger or view of
// its own, so one found in a file received from someone else (a trigger on "personne" that
// writes elsewhere, a view that calls a function) is never run; the schema is not trusted
// (no function of side effects in an index or a default) and defensive mode keeps a statement
// from writing the schema or the file's pages directly. Returns false when SQLite refused any
// of it: the connection must then not be used.
[[nodiscard]] bool runNothingOfTheFile(sqlite3 *connection);

// Makes a quoted name that no table or field bears an error on `connection`, as the SQL
// standard has it, and not a text as SQLite would by default: a field renamed by another
// program while a statement names it would otherwise be read, and written back, as its name.
void refuseUnknownQuotedNames(sqlite3 *connection);

// Finds `wanted` among `names` as the window does: without regard to case, accented letters
// included ("MÉMO1" is "mémo1"). Returns the first such name's place in `names`, or -1.
qsizetype matchIndex(const QStringList &names, const QString &wanted);
// The same name as spelled in `names`, or an empty string.
QString matchName(const QStringList &names, const QString &wanted);

struct FieldInfo
{
    QString name;
    QString declaredType;
    int primaryKey = 0; // its place in the primary key, from 1; 0 when not in it
};
// The fields of `table` in their order, as PRAGMA table_info gives them (`table` as the file
// spells it); nullopt with *error set when SQLite refuses.
std::optional<QList<FieldInfo>> tableInfo(const QSqlDatabase &db,
                                          const QString &table,
                                          QSqlError *error);

// The tables of the file, and the fields of one of them, as SQLite spells them; nullopt with
// *error set when SQLite refuses.
std::optional<QStringList> tableNames(const QSqlDatabase &db, QSqlError *error);
std::optional<QStringList> fieldNames(const QSqlDatabase &db,
                                      const QString &table,
                                      QSqlError *error);

} // namespace morvane::data
