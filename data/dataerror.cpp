/*
 * Turns an SQLite result code into a DataError, and reports a damaged file through DamageReports
 * on the way; two of the overloads only look up the code or handle for the first.
 */
#include "data/dataerror.h"

#include "data/damagereports.h"
#include "data/sqlite.h"

#include <QSqlDatabase>
#include <QSqlError>

#include <sqlite3.h>

namespace morvane::data {

DataError engineError(int code, sqlite3 *connection)
{
    // The connection's extended code is used only if its low byte matches: 10 may become 266, but
    // another error's code is not taken.
    if (connection && (sqlite3_extended_errcode(connection) & 0xff) == (code & 0xff))
        code = sqlite3_extended_errcode(connection);
    const FileFailure failure
        = connection
              ? fileFailureOfSqlite(code,
                                    sqlite3_system_errno(connection),
                                    QString::fromUtf8(sqlite3_db_filename(connection, "main")))
              : fileFailureOfSqlite(code);
    if (failure == FileFailure::Damaged)
        DamageReports::instance().report();
    return DataError(failure, code);
}

DataError engineError(sqlite3 *connection)
{
    return engineError(sqlite3_errcode(connection), connection);
}

DataError engineError(const QSqlError &error, const QSqlDatabase &db)
{
    return engineError(sqliteCodeOf(error), sqliteHandle(db));
}

} // namespace morvane::data
