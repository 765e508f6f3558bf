/*
 * Hands the record changes of a command to the History of the file they belong to, and tells of a
 * failure once. keepChanges() and keepAdded() supply the writes; keepIn() opens the history, runs
 * them as one transaction and passes any problem to tellOnce(), which speaks through the current
 * ProblemSink or on standard error. The current sink is a plain pointer shared by the whole
 * process, so sinks are to be made, used and ended in one thread.
 */
#include "history/keep.h"

#include <QDateTime>

#include <algorithm>

#include <cstdio>

namespace morvane::history {

namespace {

// The sink made last; each sink holds the one before it in m_previous, which makes a stack.
ProblemSink *currentSink = nullptr;

QList<FieldChange> fieldChanges(const QStringList &fields,
                                const QStringList &before,
                                const QStringList &after,
                                qsizetype first)
{
    // value(i) is empty where a list is shorter than the fields, so an Insert, with no texts
    // before, gives changes that replace nothing.
    QList<FieldChange> changes;
    for (qsizetype i = first; i < fields.size(); ++i)
        changes << FieldChange{fields.at(i), before.value(i), after.value(i)};
    return changes;
}

bool keep(History &history, qint64 padRow, const KeyedChange &change, Origin origin, qint64 now)
{
    const qint64 id = change.key.number;
    if (change.key.kind == data::RecordKind::PadArea) {
        // Without a pad record, or for an area outside 1 to 4, there is nothing to keep. The
        // answer is true because false would stop the changes that follow. Area 4 is the field at
        // index 3.
        if (padRow < 0 || id < 1 || id > 4)
            return true;
        // An area is one field of the pad's record: (area, text) on both sides.
        const QString field = fieldsOf(Kind::Pad).at(id - 1);
        return history.recordChange(Kind::Pad,
                                    padRow,
                                    {FieldChange{field,
                                                 change.before.value(1),
                                                 change.after.value(1)}},
                                    origin,
                                    false,
                                    now);
    }
    const Kind recordKind = change.key.kind == data::RecordKind::Person ? Kind::Person
                                                                        : Kind::Weekly;
    const QStringList fields = fieldsOf(recordKind);
    switch (change.op) {
    case KeyedChange::Op::Delete:
        // The texts before serve as both sides, since a command has no window showing others.
        // recordDeletion() keeps each one as Earlier if it is not the last version yet, then finds
        // it there and adds no Deleted one.
        return history.recordDeletion(recordKind,
                                      id,
                                      fieldChanges(fields, change.before, change.before, 0),
                                      now);
    case KeyedChange::Op::Insert:
    case KeyedChange::Op::Update:
        return history.recordChange(recordKind,
                                    id,
                                    fieldChanges(fields, change.before, change.after, 0),
                                    origin,
                                    change.op == KeyedChange::Op::Insert,
                                    now);
    }
    return true;
}

} // namespace

ProblemSink::ProblemSink(std::function<void(const QString &)> tell)
    : m_tell(std::move(tell))
    , m_previous(currentSink)
{
    currentSink = this;
}

ProblemSink::~ProblemSink()
{
    // Puts back the sink that was current at construction, which is right only if sinks end in the
    // reverse order of their making, as nested scopes do.
    currentSink = m_previous;
}

void tellOnce(const Problem &problem)
{
    if (!currentSink) {
        // Without a sink the process is one command's run: once for the process.
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "morvane-db : %s\n", qPrintable(describe(problem)));
        told = true;
        return;
    }
    if (!currentSink->m_told)
        currentSink->m_tell(describe(problem));
    currentSink->m_told = true;
}

namespace {

// `write` run in one transaction of the history of the file at `databasePath`, opened for it.
bool keepIn(const QString &databasePath, const std::function<bool(History &, qint64)> &write)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    History::Settings settings;
    // The command holds Morvane.mdb's write lock meanwhile: a window writing its own versions
    // is waited for a moment only.
    settings.lockWaitMs = 1000;
    History history(settings);
    // The chain stops at the first failure, so commit() is reached only once each write has
    // succeeded, and problem() tells of the step that failed.
    const bool kept = history.open(databasePath, now) && history.begin() && write(history, now)
                      && history.commit();
    if (!kept)
        tellOnce(history.problem());
    return kept;
}

} // namespace

bool keepChanges(const QString &databasePath,
                 qint64 padRow,
                 const QList<KeyedChange> &changes,
                 Origin origin)
{
    if (changes.isEmpty())
        return true;
    return keepIn(databasePath, [&](History &history, qint64 now) {
        // all_of goes through the changes in order and stops at the first that fails; the
        // transaction is then not committed, so the list is kept whole or not at all.
        return std::all_of(changes.cbegin(), changes.cend(), [&](const KeyedChange &change) {
            return keep(history, padRow, change, origin, now);
        });
    });
}

bool keepAdded(const QString &databasePath, Kind kind, const QList<qint64> &rowIds)
{
    if (rowIds.isEmpty())
        return true;
    return keepIn(databasePath, [&](History &history, qint64 now) {
        return std::all_of(rowIds.cbegin(), rowIds.cend(), [&](qint64 rowId) {
            return history.recordAdded(kind, rowId, now);
        });
    });
}

} // namespace morvane::history
