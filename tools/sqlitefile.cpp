/*
 * Wraps Qt's named SQL connections so that each SqliteConnection object owns one and removes it
 * when closed or destroyed. The connection is kept by its name m_name, empty when there is none,
 * and looked up at each use.
 */
#include "tools/sqlitefile.h"

#include <QAtomicInt>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

namespace morvane::tools {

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
    // Qt registers connections by name, so a counter gives each opening its own and two objects
    // can be open at once.
    static QAtomicInt serial;
    m_name = QStringLiteral("morvane-db-%1").arg(serial.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    if (!data::openExisting(db, path,
                            mode == Mode::ReadOnly ? data::OpenMode::ReadOnly
                                                   : data::OpenMode::ReadWrite)) {
        *error = db.lastError().text();
        close();
        return false;
    }
    return true;
}

QSqlDatabase SqliteConnection::database() const
{
    // `false` keeps Qt from opening the connection on its own if it is closed.
    return QSqlDatabase::database(m_name, false);
}

void SqliteConnection::close()
{
    if (m_name.isEmpty())
        return;
    {
        // The block ends this handle before removeDatabase(), which expects no handle on the
        // connection to be left.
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
    *error = QStringLiteral("%1 (%2)").arg(query.lastError().text(), sql.left(60));
    return false;
}

QStringList tableNames(const QSqlDatabase &db, QString *error)
{
    QSqlError refused;
    const std::optional<QStringList> names = data::tableNames(db, &refused);
    if (!names)
        *error = refused.text();
    // A failure gives an empty list too; `error` tells it from a database without tables.
    return names.value_or(QStringList());
}

QStringList fieldNames(const QSqlDatabase &db, const QString &table, QString *error)
{
    QSqlError refused;
    const std::optional<QStringList> names = data::fieldNames(db, table, &refused);
    if (!names)
        *error = refused.text();
    return names.value_or(QStringList());
}

} // namespace morvane::tools
