#include "data/dataerror.h"

#include "data/damagereports.h"
#include "data/sqlite.h"

#include <QSqlDatabase>
#include <QSqlError>

#include <sqlite3.h>

#include <cerrno>

namespace morvane::data {

DataError engineError(int code, sqlite3 *connection)
{
    if (connection && (sqlite3_extended_errcode(connection) & 0xff) == (code & 0xff))
        code = sqlite3_extended_errcode(connection);
    FileFailure failure = fileFailureOfSqlite(code);
    // SQLite calls every refused read or write an input/output error; the system's own error
    // tells a file made immutable (or a disk remounted read-only, or filled) meanwhile from a
    // failing disk.
    if (failure == FileFailure::InputOutput && connection) {
        const int systemError = sqlite3_system_errno(connection);
        if (systemError == EPERM || systemError == EROFS)
            failure = FileFailure::ReadOnly;
        else if (systemError == ENOSPC || systemError == EDQUOT)
            failure = FileFailure::DiskFull;
    }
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
