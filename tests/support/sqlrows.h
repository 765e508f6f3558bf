#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <QVariantList>

// The rows of an SQLite file that a program under test wrote, read as another program would.
namespace morvane::test {

// The rows that `sql` returns from the SQLite file `path`, read through a connection of
// their own; a statement SQLite refuses gives no rows and a warning naming the cause.
inline QList<QVariantList> rows(const QString &path,
                                const QString &sql,
                                const QVariantList &values = {})
{
    static int serial = 0;
    const QString name = QStringLiteral("sql-rows-%1").arg(++serial);
    QList<QVariantList> result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(sql);
            for (const QVariant &value : values)
                query.addBindValue(value);
            if (!query.exec())
                qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
            while (query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i)
                    row << query.value(i);
                result << row;
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

inline QVariant scalar(const QString &path, const QString &sql, const QVariantList &values = {})
{
    const QList<QVariantList> found = rows(path, sql, values);
    return found.isEmpty() ? QVariant() : found.first().value(0);
}

} // namespace morvane::test
