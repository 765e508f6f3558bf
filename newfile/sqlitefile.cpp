/*
 * Locates the database file and runs SQL on it through one Qt connection, turning a failure into
 * text by way of its SQLite code. open() must succeed before exec() can run statements, and
 * close() ends the connection.
 */
#include "newfile/sqlitefile.h"

#include "data/filefailure.h"
#include "data/sqlite.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

namespace morvane::newfile {

QString failureCause(const QSqlError &error)
{
    const int code = data::sqliteCodeOf(error);
    return data::fileFailureCause(data::fileFailureOfSqlite(code), code);
}

QString databasePath(const QString &dir)
{
    return QDir(dir.isEmpty() ? QStringLiteral(".") : dir)
        .filePath(QString::fromUtf8(databaseFileName));
}

bool SqliteConnection::open(const QString &path, Mode mode, QString *error)
{
    m_connection = data::NamedConnection(u"morvane-db");
    QSqlDatabase db = m_connection.database();
    if (!data::openExisting(db,
                            path,
                            mode == Mode::ReadOnly ? data::OpenMode::ReadOnly
                                                   : data::OpenMode::ReadWrite)) {
        *error = failureCause(db.lastError());
        // The error is read first, then this copy is dropped: Qt wants no QSqlDatabase copy left
        // alive when its connection is removed.
        db = QSqlDatabase();
        close();
        return false;
    }
    return true;
}

QSqlDatabase SqliteConnection::database() const
{
    return m_connection.database();
}

void SqliteConnection::close()
{
    m_connection.reset();
}

bool SqliteConnection::exec(const QString &sql, QString *error, const QVariantList &values) const
{
    QSqlQuery query(database());
    if (query.prepare(sql)) {
        // Values bind by position, in the order of the statement's placeholders.
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (query.exec())
            return true;
    }
    *error = failureCause(query.lastError());
    // A refused prepare() and a failed exec() both end here; *error is untouched on success.
    return false;
}

} // namespace morvane::newfile
