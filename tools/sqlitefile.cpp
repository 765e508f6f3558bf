#include "tools/sqlitefile.h"

#include "data/database.h"
#include "data/sqltext.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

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
    static QAtomicInt serial;
    m_name = QStringLiteral("morvane-db-%1").arg(serial.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    // mode=rw and mode=ro: SQLite never creates the file, whatever happens to it meanwhile.
    const QString uri
        = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)
          + (mode == Mode::ReadOnly ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=rw"));
    db.setDatabaseName(uri);
    QString options
        = QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(data::busyTimeoutMs);
    if (mode == Mode::ReadOnly)
        options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    db.setConnectOptions(options);
    if (!db.open()) {
        *error = db.lastError().text();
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
    *error = QStringLiteral("%1 (%2)").arg(query.lastError().text(), sql.left(60));
    return false;
}

QString matchName(const QStringList &names, const QString &wanted)
{
    for (const QString &name : names) {
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            return name;
    }
    return {};
}

QStringList tableNames(const QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    QStringList names;
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        *error = query.lastError().text();
        return {};
    }
    while (query.next())
        names << query.value(0).toString();
    return names;
}

QStringList fieldNames(const QSqlDatabase &db, const QString &table, QString *error)
{
    QSqlQuery query(db);
    QStringList names;
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(data::quoteIdentifier(table)))) {
        *error = query.lastError().text();
        return {};
    }
    while (query.next())
        names << query.value(1).toString();
    return names;
}

} // namespace morvane::tools
