/*
 * Opens SQLite files that already exist and reads from them what the program needs to recognise
 * its own tables. openExisting() reaches the raw connection through sqliteHandle() and sets its
 * limits before any statement runs. The head checks work on bytes alone, without SQLite. Names
 * flow from tableInfo() through fieldNames() to matchIndex(), which ties the program's spelling to
 * the file's. No function here keeps state: the settings live on the connection passed in.
 */
#include "data/sqlite.h"

#include "data/database.h"
#include "data/sqltext.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

namespace morvane::data {

QByteArray fileHead(const QString &path)
{
    // Opening a FIFO would wait for a writer for ever; a folder or a device has no head.
    if (!QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A shorter file gives fewer bytes; the checks below look no further than byte 18.
    return file.read(32);
}

bool hasSqliteHeader(const QByteArray &head)
{
    // The explicit length makes the closing zero byte part of the comparison.
    return head.startsWith(QByteArrayView("SQLite format 3\0", 16));
}

bool hasAccessSignature(const QByteArray &head)
{
    // The signature fills bytes 4 to 18; a shorter head yields a shorter text, which equals
    // neither name.
    const QByteArray signature = head.mid(4, 15);
    return signature == "Standard Jet DB" || signature == "Standard ACE DB";
}

bool openExisting(QSqlDatabase &db, const QString &path, OpenMode mode)
{
    // mode=rw and mode=ro: SQLite opens an existing file only, so a vanished file is never
    // recreated empty.
    const QString uri
        = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)
          + (mode == OpenMode::ReadOnly ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=rw"));
    // Full encoding keeps a "?" or "#" in a file name within the path, where it would otherwise
    // begin the parameters.
    db.setDatabaseName(uri);
    QString options = QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
    if (mode == OpenMode::ReadOnly)
        options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    // Qt reads the options when it opens, so they must be set first; without QSQLITE_OPEN_URI the
    // name would be taken as a plain path.
    db.setConnectOptions(options);
    if (!db.open())
        return false;
    sqlite3 *connection = sqliteHandle(db);
    // Qt's driver runs no statement while it opens: nothing of the file has run yet.
    if (!connection || !runNothingOfTheFile(connection)) {
        db.close();
        return false;
    }
    refuseUnknownQuotedNames(connection);
    return true;
}

sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    // The variant holds a sqlite3 pointer, so its data is the address of that pointer; the type
    // name is checked before the cast because another driver's handle has another type.
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
               ? *static_cast<sqlite3 *const *>(handle.constData())
               : nullptr;
}

bool runNothingOfTheFile(sqlite3 *connection)
{
    struct Setting
    {
        int option;
        int value;
    };
    static constexpr Setting settings[] = {
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
        {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const Setting &setting : settings) {
        // SQLite writes the setting now in force here; -1 equals no wanted value, so an unwritten
        // answer counts as refused.
        int now = -1;
        if (sqlite3_db_config(connection, setting.option, setting.value, &now) != SQLITE_OK
            || now != setting.value)
            return false;
    }
    return true;
}

int systemErrorOf(const QSqlDatabase &db)
{
    sqlite3 *connection = sqliteHandle(db);
    return connection ? sqlite3_system_errno(connection) : 0;
}

void refuseUnknownQuotedNames(sqlite3 *connection)
{
    // DML covers queries and changes, DDL covers statements such as CREATE INDEX.
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

qsizetype matchIndex(const QStringList &names, const QString &wanted)
{
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names.at(i).compare(wanted, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString matchName(const QStringList &names, const QString &wanted)
{
    const qsizetype at = matchIndex(names, wanted);
    return at >= 0 ? names.at(at) : QString();
}

std::optional<QList<FieldInfo>> tableInfo(const QSqlDatabase &db,
                                          const QString &table,
                                          QSqlError *error)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoteIdentifier(table)))) {
        *error = query.lastError();
        return std::nullopt;
    }
    QList<FieldInfo> fields;
    // Columns 1, 2 and 5 of table_info are the name, the declared type and the place in the
    // primary key.
    while (query.next())
        fields.append(
            {query.value(1).toString(), query.value(2).toString(), query.value(5).toInt()});
    return fields;
}

std::optional<QStringList> tableNames(const QSqlDatabase &db, QSqlError *error)
{
    QSqlQuery query(db);
    // Views are left out, but SQLite's own tables, such as sqlite_sequence, are listed when
    // present.
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        *error = query.lastError();
        return std::nullopt;
    }
    QStringList names;
    while (query.next())
        names << query.value(0).toString();
    return names;
}

std::optional<QStringList> fieldNames(const QSqlDatabase &db, const QString &table, QSqlError *error)
{
    const std::optional<QList<FieldInfo>> fields = tableInfo(db, table, error);
    if (!fields)
        return std::nullopt;
    QStringList names;
    for (const FieldInfo &field : *fields)
        names << field.name;
    return names;
}

} // namespace morvane::data
