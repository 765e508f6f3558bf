#pragma once

#include "data/recordkey.h"
#include "history/history.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The versions that a command's writes into Morvane.mdb bring (a sync pass, an import), kept
// just before the command commits them, in the command's own process. A history that cannot
// be written never stops the command: it is told once on standard error, in French.

namespace morvane::history {

// One record's change, keyed as the commands key the file's records: a person (its five
// fields), a weekly memo (week, text), the memo pad's area N (N, text).
struct KeyedChange
{
    enum class Op { Insert, Update, Delete };
    Op op = Op::Update;
    data::RecordKey key;
    QStringList before; // empty for an Insert
    QStringList after;  // empty for a Delete
};

void tellOnce(const Problem &problem);

// Where a command tells, once for as long as the sink lives, that its history cannot be
// written; without one, standard error.
class ProblemSink
{
public:
    explicit ProblemSink(std::function<void(const QString &)> tell);
    ProblemSink(const ProblemSink &) = delete;
    ProblemSink &operator=(const ProblemSink &) = delete;
    ~ProblemSink();

private:
    friend void tellOnce(const Problem &problem);
    std::function<void(const QString &)> m_tell;
    ProblemSink *m_previous;
    bool m_told = false;
};

// `padRow` is the memo pad's record. Returns false where the history could not take them.
bool keepChanges(const QString &databasePath,
                 qint64 padRow,
                 const QList<KeyedChange> &changes,
                 Origin origin);

// Records a command added (an import's persons), by their row keys: see History::recordAdded.
bool keepAdded(const QString &databasePath, Kind kind, const QList<qint64> &rowIds);

} // namespace morvane::history
