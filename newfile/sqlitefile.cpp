#include "newfile/sqlitefile.h"

#include "data/filefailure.h"
#include "data/sqlite.h"

#include <QAtomicInt>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

namespace morvane::tools {

QString failureCause(const QSqlError &error)
{
    const int code = data::sqliteCodeOf(error);
    const QString cause = data::fileFailureCause(data::fileFailureOfSqlite(code), code);
    // A trigger's refusal is worded by whoever wrote the trigger into the file, not by SQLite.
    if (code == SQLITE_CONSTRAINT_TRIGGER && !error.databaseText().isEmpty())
        return QStringLiteral("%1 : « %2 »").arg(cause, error.databaseText());
    return cause;
}

QString databasePath(const QString &dir)
{
    return QDir(dir.isEmpty() ? QStringLiteral(".") : dir)
        .filePath(QString::fromUtf8(databaseFileName));
}

SqliteConnection::~SqliteConnection()
{
    close();
}

bool SqliteConnection::open(const QString &path, Mode mode, QString *error)
{
    close();
    static QAtomicInt serial;
    m_name = QStringLiteral("morvane-db-%1").arg(serial.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    if (!data::openExisting(db,
                            path,
                            mode == Mode::ReadOnly ? data::OpenMode::ReadOnly
                                                   : data::OpenMode::ReadWrite)) {
        *error = failureCause(db.lastError());
        close();
        return false;
    }
    return true;
}

QSqlDatabase SqliteConnection::database() const
{
    return QSqlDatabase::database(m_name, false);
}

void SqliteConnection::close()
{
    if (m_name.isEmpty())
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
    m_name.clear();
}

bool SqliteConnection::exec(const QString &sql, QString *error, const QVariantList &values) const
{
    QSqlQuery query(database());
    if (query.prepare(sql)) {
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (query.exec())
            return true;
    }
    *error = failureCause(query.lastError());
    return false;
}

QStringList tableNames(const QSqlDatabase &db, QString *error)
{
    QSqlError refused;
    const std::optional<QStringList> names = data::tableNames(db, &refused);
    if (!names)
        *error = failureCause(refused);
    return names.value_or(QStringList());
}

QStringList fieldNames(const QSqlDatabase &db, const QString &table, QString *error)
{
    QSqlError refused;
    const std::optional<QStringList> names = data::fieldNames(db, table, &refused);
    if (!names)
        *error = failureCause(refused);
    return names.value_or(QStringList());
}

} // namespace morvane::tools
