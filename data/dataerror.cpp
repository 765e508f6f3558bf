#include "data/dataerror.h"

#include "data/damagereports.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <sqlite3.h>

namespace morvane::data {

DataError engineError(int code, sqlite3 *connection)
{
    if (connection && (sqlite3_extended_errcode(connection) & 0xff) == (code & 0xff))
        code = sqlite3_extended_errcode(connection);
    const FileFailure failure = fileFailureOfSqlite(code);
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
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    sqlite3 *connection = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                              ? *static_cast<sqlite3 *const *>(handle.constData())
                              : nullptr;
    return engineError(sqliteCodeOf(error), connection);
}

} // namespace morvane::data
