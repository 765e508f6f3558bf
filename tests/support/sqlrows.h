#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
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

// Name, telephone, e-mail, fax and mobile of each person, in the order they were stored.
inline QString personsQuery()
{
    return QStringLiteral(
        "SELECT Nom_pers, Tph, E_mail, Fax, Portable FROM personne ORDER BY rowid");
}

// Each row as one text, "a|b|c", a Null field as `null`: an empty text and a Null differ.
inline QStringList joined(const QList<QVariantList> &rows, const QString &null = QStringLiteral("∅"))
{
    QStringList found;
    for (const QVariantList &row : rows) {
        QStringList fields;
        for (const QVariant &field : row)
            fields << (field.isNull() ? null : field.toString());
        found << fields.join(u'|');
    }
    return found;
}

// The persons' rows as personRows gives them: sorted, since a pass writes in no set order.
inline QStringList sortedPersons(const QList<QVariantList> &persons)
{
    QStringList found = joined(persons);
    found.sort();
    return found;
}

// "name|telephone|e-mail|fax|mobile" for each person of the file `path`, sorted; a Null
// field is "∅".
inline QStringList personRows(const QString &path)
{
    return sortedPersons(rows(path, personsQuery()));
}

} // namespace morvane::test
