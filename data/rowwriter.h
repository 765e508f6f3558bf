#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <optional>

class QSqlError;
class QSqlQuery;

namespace morvane::data {

// A value for one field of a row, the field given by its index in the table's fields.
struct FieldValue
{
    int field;
    QVariant value;
};

// The statements that change one table's rows, each row named by its row key: what a record
// set writes, apart from the order it keeps. Names are quoted as the file spells them; the
// values are always bound. Every operation throws DataError (Engine) when SQLite refuses.
class RowWriter
{
public:
    RowWriter(const QSqlDatabase &db, QString table, QStringList fields);

    // Returns the new row's key. No values: a row of the table's defaults.
    qint64 insert(const QVector<FieldValue> &values) const;
    // Returns false when no row has the key any more.
    bool update(qint64 rowId, const QVector<FieldValue> &values) const;
    void remove(qint64 rowId) const;
    // Every field of the row, in the table's order; all Null when no row has the key.
    QVector<QVariant> read(qint64 rowId) const;
    // The same, nullopt when no row has the key.
    std::optional<QVector<QVariant>> find(qint64 rowId) const;

private:
    [[noreturn]] void throwEngine(const QSqlQuery &query) const;

    QSqlDatabase m_db;
    QString m_table;
    QStringList m_fields;
};

} // namespace morvane::data
