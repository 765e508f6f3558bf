/*
 * Reads the history back without changing it. read() is the common path for versions: it joins
 * each one to its record and takes the condition and order from its caller, so versions(),
 * allVersions() and version() differ just by that text. For deleted records, deleted() gathers the
 * ids, deletedRecord() loads each one, and recordValues() replays its versions to find the last
 * texts. A query that fails gives the same result as one that finds nothing.
 */
#include "history/history.h"

#include <QSqlQuery>
#include <QVariant>

// The reading of versions: a field's, all of them, one by number, and the records deleted
// with their last texts.

namespace morvane::history {

namespace {

// read() takes these columns by position, so a change of order here must be made there too. The
// trailing space lets the caller's WHERE or ORDER BY follow directly.
constexpr char selectVersions[]
    = "SELECT version.id, record.id, record.kind, record.rowkey, version.field, version.at, "
      "version.origin, version.text, record.deleted FROM version JOIN record ON record.id = "
      "version.record ";
// A record with restored set is left out even if deleted is still set. The id settles the order of
// records deleted in the same millisecond.
constexpr char selectDeleted[]
    = "SELECT id, kind, rowkey, deleted FROM record WHERE deleted IS NOT NULL AND restored IS "
      "NULL ORDER BY deleted DESC, id DESC";
constexpr char selectRecordVersions[]
    = "SELECT field, text, id FROM version WHERE record = ? ORDER BY id";
constexpr char selectHighest[] = "SELECT MAX(rowkey) FROM record WHERE kind = ?";

} // namespace

QList<Version> History::read(const QString &where, const QVariantList &values) const
{
    QList<Version> found;
    QSqlQuery query(m_connection.database());
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromUtf8(selectVersions) + where))
        return found;
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return found;
    while (query.next()) {
        found << Version{query.value(0).toLongLong(),
                         query.value(1).toLongLong(),
                         Kind(query.value(2).toInt()),
                         query.value(3).toLongLong(),
                         query.value(4).toString(),
                         QDateTime::fromMSecsSinceEpoch(query.value(5).toLongLong()),
                         Origin(query.value(6).toInt()),
                         query.value(7).toString(),
                         !query.value(8).isNull()};
    }
    return found;
}

// Asking for deleted IS NULL keeps out the versions of a deleted record that had the same kind and
// row key. The newest version comes first, by id.
QList<Version> History::versions(Kind kind, qint64 rowId, const QString &field) const
{
    return read(QStringLiteral("WHERE record.kind = ? AND record.rowkey = ? AND record.deleted "
                               "IS NULL AND version.field = ? ORDER BY version.id DESC"),
                {int(kind), rowId, field});
}

QList<Version> History::allVersions() const
{
    return read(QStringLiteral("ORDER BY version.id DESC"), {});
}

std::optional<Version> History::version(qint64 id) const
{
    const QList<Version> found = read(QStringLiteral("WHERE version.id = ?"), {id});
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

QList<DeletedRecord> History::deleted(std::optional<Kind> kind) const
{
    QList<DeletedRecord> found;
    QSqlQuery query(m_connection.database());
    query.setForwardOnly(true);
    if (!query.exec(QString::fromUtf8(selectDeleted)))
        return found;
    QList<qint64> ids;
    while (query.next()) {
        if (!kind || Kind(query.value(1).toInt()) == *kind)
            ids << query.value(0).toLongLong();
    }
    // This statement is finished before deletedRecord() runs queries of its own on the same
    // connection.
    query.finish();
    for (const qint64 id : std::as_const(ids))
        if (const std::optional<DeletedRecord> record = deletedRecord(id))
            found << *record;
    return found;
}

std::optional<DeletedRecord> History::deletedRecord(qint64 recordId) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(QStringLiteral("SELECT kind, rowkey, deleted FROM record WHERE id = ? AND "
                                 "deleted IS NOT NULL AND restored IS NULL"));
    query.addBindValue(recordId);
    if (!query.exec() || !query.next())
        return std::nullopt;
    DeletedRecord record;
    record.id = recordId;
    record.kind = Kind(query.value(0).toInt());
    record.rowId = query.value(1).toLongLong();
    record.deletedAt = QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong());
    query.finish();
    record.values = recordValues(recordId, &record.lastVersion);
    return record;
}

// Replays the versions in id order, each text overwriting the one before: with "a" at id 3 and "b"
// at id 8 for one field, the result holds "b". The list follows fieldsOf(), with a null string for
// a field that has no version; it is empty if the record is not found.
QStringList History::recordValues(qint64 recordId, qint64 *lastVersion) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(QStringLiteral("SELECT kind FROM record WHERE id = ?"));
    query.addBindValue(recordId);
    if (!query.exec() || !query.next())
        return {};
    const QStringList fields = fieldsOf(Kind(query.value(0).toInt()));
    query.finish();
    QStringList values(fields.size(), QString());
    QSqlQuery texts(m_connection.database());
    texts.prepare(QString::fromUtf8(selectRecordVersions));
    texts.addBindValue(recordId);
    if (!texts.exec())
        return values;
    while (texts.next()) {
        const qsizetype field = fields.indexOf(texts.value(0).toString());
        if (field >= 0)
            values[field] = texts.value(1).toString();
        // Set at each row, even for a field the kind does not know, so it ends as the record's
        // highest version id. Without versions it is left untouched.
        if (lastVersion)
            *lastVersion = texts.value(2).toLongLong();
    }
    return values;
}

// Deleted records count too. MAX over no rows still returns one row, holding Null, which reads as
// 0.
qint64 History::highestRowId(Kind kind) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(QString::fromUtf8(selectHighest));
    query.addBindValue(int(kind));
    return query.exec() && query.next() ? query.value(0).toLongLong() : 0;
}

} // namespace morvane::history
