/*
 * Turns lists of field values into single-row statements on one table, with SQLite's rowid as the
 * key. A field number is a position in the name list given at construction; find() reads SELECT *
 * by position, so that list must follow the table's column order. Names are quoted into the SQL
 * while values are bound, and a refused prepare or exec ends in throwEngine().
 */
#include "data/rowwriter.h"

#include "data/dataerror.h"
#include "data/sqltext.h"

#include <QSqlError>
#include <QSqlQuery>

namespace morvane::data {

RowWriter::RowWriter(const QSqlDatabase &db, QString table, QStringList fields)
    : m_db(db)
    , m_table(std::move(table))
    , m_fields(std::move(fields))
{}

qint64 RowWriter::insert(const QVector<FieldValue> &values) const
{
    QSqlQuery query(m_db);
    QString sql;
    // SQLite's grammar has no empty column list, so a row without values needs its own form.
    if (values.isEmpty()) {
        sql = QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quoteIdentifier(m_table));
    } else {
        // Columns and marks grow together: values for fields 2 and 0 of (a, b, c) give, quoting
        // aside, "(c, a) VALUES (?, ?)".
        QStringList columns;
        QStringList marks;
        for (const FieldValue &v : values) {
            columns << quoteIdentifier(m_fields.at(v.field));
            marks << QStringLiteral("?");
        }
        sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                  .arg(quoteIdentifier(m_table),
                       columns.join(QLatin1String(", ")),
                       marks.join(QLatin1String(", ")));
    }
    if (!query.prepare(sql))
        throwEngine(query);
    for (const FieldValue &v : values)
        query.addBindValue(v.value);
    if (!query.exec())
        throwEngine(query);
    return query.lastInsertId().toLongLong();
}

bool RowWriter::update(qint64 rowId, const QVector<FieldValue> &values) const
{
    // An empty SET would be a syntax error; true here does not show that the row exists.
    if (values.isEmpty())
        return true;
    QStringList assignments;
    for (const FieldValue &v : values)
        assignments << quoteIdentifier(m_fields.at(v.field)) + QStringLiteral(" = ?");
    QSqlQuery query(m_db);
    if (!query.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ?")
                           .arg(quoteIdentifier(m_table), assignments.join(QLatin1String(", ")))))
        throwEngine(query);
    for (const FieldValue &v : values)
        query.addBindValue(v.value);
    // Binding is positional, so the key comes last, as its mark does.
    query.addBindValue(rowId);
    if (!query.exec())
        throwEngine(query);
    // SQLite counts matched rows even when their values stay the same, so false means that no row
    // has this key.
    return query.numRowsAffected() > 0;
}

// A key that no row has deletes nothing and raises no error.
void RowWriter::remove(qint64 rowId) const
{
    QSqlQuery query(m_db);
    if (!query.prepare(
            QStringLiteral("DELETE FROM %1 WHERE rowid = ?").arg(quoteIdentifier(m_table))))
        throwEngine(query);
    query.addBindValue(rowId);
    if (!query.exec())
        throwEngine(query);
}

QVector<QVariant> RowWriter::read(qint64 rowId) const
{
    // A missing row comes back as one null value per field; find() tells it apart from a row of
    // nulls.
    return find(rowId).value_or(QVector<QVariant>(m_fields.size()));
}

std::optional<QVector<QVariant>> RowWriter::find(qint64 rowId) const
{
    QSqlQuery query(m_db);
    if (!query.prepare(
            QStringLiteral("SELECT * FROM %1 WHERE rowid = ?").arg(quoteIdentifier(m_table))))
        throwEngine(query);
    query.addBindValue(rowId);
    if (!query.exec())
        throwEngine(query);
    std::optional<QVector<QVariant>> row;
    if (query.next()) {
        row.emplace(m_fields.size());
        for (int f = 0; f < m_fields.size(); ++f)
            (*row)[f] = query.value(f);
    }
    query.finish();
    return row;
}

void RowWriter::throwEngine(const QSqlQuery &query) const
{
    throw engineError(query.lastError(), m_db);
}

} // namespace morvane::data
