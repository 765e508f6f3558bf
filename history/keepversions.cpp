/*
 * Stores texts in two tables: record, with one row for each life of a row key, and version, with
 * the texts of its fields. The methods that take changes get the live record from liveRecord(),
 * then go field by field: the replaced text first, where it is not the last version, then the new
 * one. Empty texts get no version, and a text equal to the field's last one is not stored twice. A
 * method stops at its first failed write without undoing the earlier ones, so callers group the
 * calls between begin() and commit().
 */
#include "history/history.h"

#include <QSqlQuery>
#include <QVariant>

// The keeping of versions: each store, change, addition and deletion of a record as the
// versions it brings, typing kept one version a burst.

namespace morvane::history {

namespace {

// A record is live while its deleted column is NULL. Should several be live under one key, the
// latest made is taken.
constexpr char selectLive[]
    = "SELECT id FROM record WHERE kind = ? AND rowkey = ? AND deleted IS NULL ORDER BY id DESC "
      "LIMIT 1";
constexpr char insertRecord[] = "INSERT INTO record (kind, rowkey) VALUES (?, ?)";
constexpr char markDeleted[] = "UPDATE record SET deleted = ? WHERE id = ?";
constexpr char endLive[] = "UPDATE record SET deleted = ? WHERE kind = ? AND rowkey = ? AND "
                           "deleted IS NULL";
// The last version is the one with the highest id, not the latest time, so a clock set back does
// not change the order. This is why replaced texts must be inserted before new ones.
constexpr char selectLast[] = "SELECT id, text, origin, began FROM version WHERE record = ? AND "
                              "field = ? ORDER BY id DESC LIMIT 1";
constexpr char insertVersion[] = "INSERT INTO version (record, field, at, began, origin, text) "
                                 "VALUES (?, ?, ?, ?, ?, ?)";
// began is left alone, so a burst is measured from its first text and not from its latest.
constexpr char updateBurst[] = "UPDATE version SET text = ?, at = ? WHERE id = ?";
constexpr char closeBurst[] = "UPDATE version SET began = 0 WHERE id = ?";

} // namespace

// Finds the live record of a row key, or makes one. Returns 0 on failure, with the problem set.
// `created` is written only when a record is made, so the caller must set it to false beforehand.
qint64 History::liveRecord(Kind kind, qint64 rowId, bool inserted, qint64 nowMs, bool *created)
{
    QSqlQuery &query = statement(selectLive);
    query.bindValue(0, int(kind));
    query.bindValue(1, rowId);
    if (!query.exec()) {
        fail(query.lastError());
        return 0;
    }
    if (!query.next()) {
        query.finish();
    } else {
        // The value is read before finish(), which drops the row. The statement is cached and used
        // again, and finish() also ends the read before the writes below.
        const qint64 found = query.value(0).toLongLong();
        query.finish();
        // A new row under a key the history still counts as live: the record it named was
        // deleted without the history seeing it, and its versions are not this one's.
        if (!inserted)
            return found;
        if (!execCached(markDeleted, {QVariant(nowMs), found}))
            return 0;
    }
    QVariant id;
    if (!execCached(insertRecord, {int(kind), rowId}, &id))
        return 0;
    if (created)
        *created = true;
    return id.toLongLong();
}

std::optional<History::Last> History::last(qint64 record, const QString &field) const
{
    QSqlQuery &query = statement(selectLast);
    query.bindValue(0, record);
    query.bindValue(1, field);
    if (!query.exec() || !query.next()) {
        query.finish();
        return std::nullopt;
    }
    const Last found{query.value(0).toLongLong(),
                     query.value(1).toString(),
                     Origin(query.value(2).toInt()),
                     query.value(3).toLongLong()};
    query.finish();
    return found;
}

bool History::add(qint64 record,
                  const QString &field,
                  const QString &value,
                  Origin origin,
                  qint64 nowMs,
                  qint64 began)
{
    // With began left at 0, its default, a version can never be extended by typing; recordTyped()
    // alone passes a time.
    return execCached(insertVersion, {record, field, QVariant(nowMs), began, int(origin), value});
}

// The text a change replaces, where the history does not hold it as the field's last one: a
// text stored before the history knew the file, or while it could not be written.
bool History::keepEarlier(qint64 record, const FieldChange &change, qint64 nowMs)
{
    if (change.before.isEmpty())
        return true;
    const std::optional<Last> kept = last(record, change.field);
    if (kept && kept->text == change.before)
        return true;
    // The time stored is when the text was found, as the history cannot know when it was written.
    return add(record, change.field, change.before, Origin::Earlier, nowMs);
}

bool History::recordTyped(
    Kind kind, qint64 rowId, const QList<FieldChange> &changes, bool inserted, qint64 nowMs)
{
    const qint64 record = liveRecord(kind, rowId, inserted, nowMs);
    if (record == 0)
        return false;
    for (const FieldChange &change : changes) {
        if (!keepEarlier(record, change, nowMs))
            return false;
        // Emptying a field adds no version: the text it had is already the last one, thanks to
        // keepEarlier().
        if (change.after.isEmpty())
            continue;
        // Read after keepEarlier(), which may just have added an Earlier version. That one then
        // stands as the last, and the typed text begins a new burst instead of overwriting an
        // older one.
        const std::optional<Last> kept = last(record, change.field);
        if (kept && kept->text == change.after)
            continue;
        // With the default burstMs of 300000, a burst begun at 1000000 takes in texts up to
        // 1299999; a text at 1300000 begins a new version. Unbroken typing thus still leaves a
        // version about every five minutes.
        const bool inBurst = kept && kept->origin == Origin::Typed && kept->began > 0
                             && nowMs - kept->began < m_settings.burstMs;
        if (inBurst ? !execCached(updateBurst, {change.after, QVariant(nowMs), kept->id})
                    : !add(record, change.field, change.after, Origin::Typed, nowMs, nowMs))
            return false;
    }
    return true;
}

bool History::recordChange(Kind kind,
                           qint64 rowId,
                           const QList<FieldChange> &changes,
                           Origin origin,
                           bool inserted,
                           qint64 nowMs)
{
    bool created = false;
    const qint64 record = liveRecord(kind, rowId, inserted, nowMs, &created);
    if (record == 0)
        return false;
    for (const FieldChange &change : changes) {
        // A record new to the history holds nothing to compare with: an import of thousands
        // writes their texts without looking up any.
        if (created) {
            // Replacing "A" by "B" gives "A" as Earlier, then "B" under `origin`. If both sides
            // are "A", only the Earlier version is written.
            if ((!change.before.isEmpty()
                 && !add(record, change.field, change.before, Origin::Earlier, nowMs))
                || (!change.after.isEmpty() && change.after != change.before
                    && !add(record, change.field, change.after, origin, nowMs)))
                return false;
            continue;
        }
        if (!keepEarlier(record, change, nowMs))
            return false;
        if (change.after.isEmpty())
            continue;
        const std::optional<Last> kept = last(record, change.field);
        if (kept && kept->text == change.after) {
            // The same text, now another's too: what is typed next is a version of its own.
            if (kept->began > 0 && !execCached(closeBurst, {kept->id}))
                return false;
            continue;
        }
        if (!add(record, change.field, change.after, origin, nowMs))
            return false;
    }
    return true;
}

bool History::recordAdded(Kind kind, qint64 rowId, qint64 nowMs)
{
    // An UPDATE that matches no row succeeds too, so a key unknown to the history gives true. No
    // record is made here; liveRecord() makes it at the first change or deletion.
    return execCached(endLive, {QVariant(nowMs), int(kind), rowId});
}

bool History::recordDeletion(Kind kind,
                             qint64 rowId,
                             const QList<FieldChange> &changes,
                             qint64 nowMs)
{
    // A record the history never met is created here, only to hold its last texts and be marked
    // deleted below.
    const qint64 record = liveRecord(kind, rowId, false, nowMs);
    if (record == 0)
        return false;
    for (const FieldChange &change : changes) {
        if (!keepEarlier(record, change, nowMs))
            return false;
        const std::optional<Last> kept = last(record, change.field);
        // If the file holds "A" and the window shows "B", "A" is kept as Earlier if needed and "B"
        // is added as Deleted, so the last version is what the user saw.
        if (change.after.isEmpty() || (kept && kept->text == change.after))
            continue;
        if (!add(record, change.field, change.after, Origin::Deleted, nowMs))
            return false;
    }
    // Marked last: from here on liveRecord() no longer finds this record, and a new row under the
    // same key gets one of its own.
    return execCached(markDeleted, {QVariant(nowMs), record});
}

bool History::endBurst(Kind kind, qint64 rowId, const QString &field)
{
    QSqlQuery query(m_connection.database());
    query.prepare(QString::fromUtf8(selectLive));
    query.addBindValue(int(kind));
    query.addBindValue(rowId);
    if (!query.exec())
        return fail(query.lastError());
    if (!query.next())
        return true;
    const qint64 record = query.value(0).toLongLong();
    query.finish();
    const std::optional<Last> kept = last(record, field);
    // Setting began to 0 fails the began > 0 test in recordTyped(), however recent the text is.
    return !kept || kept->began == 0 || execCached(closeBurst, {kept->id});
}

// Ends the old record, then gives the new row a record of its own. Passing `inserted` as true
// makes liveRecord() create one even if the row key is the same, so the old versions stay with the
// old record. An unknown recordId changes nothing and returns true.
bool History::markRestored(qint64 recordId, qint64 rowId, const QStringList &values, qint64 nowMs)
{
    QSqlQuery query(m_connection.database());
    query.prepare(QStringLiteral("SELECT kind FROM record WHERE id = ?"));
    query.addBindValue(recordId);
    if (!query.exec())
        return fail(query.lastError());
    if (!query.next())
        return true;
    const Kind kind = Kind(query.value(0).toInt());
    query.finish();
    const QStringList fields = fieldsOf(kind);
    QList<FieldChange> changes;
    // The texts before are left empty, so no Earlier version is written; each non-empty value
    // becomes one Restored version.
    for (qsizetype i = 0; i < fields.size(); ++i)
        changes << FieldChange{fields.at(i), QString(), values.value(i)};
    // A record gone from the file without the history seeing it counts as deleted now.
    return exec(QStringLiteral("UPDATE record SET deleted = COALESCE(deleted, ?), restored = ? "
                               "WHERE id = ?"),
                {QVariant(nowMs), rowId, recordId})
           && recordChange(kind, rowId, changes, Origin::Restored, true, nowMs);
}

} // namespace morvane::history
