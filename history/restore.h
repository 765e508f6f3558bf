#pragma once

#include "history/history.h"

#include <QString>

// A version brought back into Morvane.mdb by morvane-db restore and by the window's list of
// deleted records: into its field where its record still is, the text there kept first as a
// version of its own; else its whole record again, each field with its last text (the chosen
// field with the chosen one), under a row key no record of the file or of the history ever
// had, so that the sync sends it as a new item and never as the one deleted.

namespace morvane::history {

struct Restored
{
    enum class Status {
        Done,
        UnknownNumber, // no version of that number in the history
        WeekTaken,     // the memo's week has another memo in the file
        FileFailed,    // Morvane.mdb refused: `failure`, `code`
        HistoryFailed, // the history refused: `problem`; nothing was written in the file
    };
    Status status = Status::Done;
    Kind kind = Kind::Pad;
    qint64 rowId = 0;        // the record written
    QString field;           // the field of the version
    bool recordBack = false; // a whole record was written again
    QString week;            // WeekTaken
    data::FileFailure failure = data::FileFailure::Other;
    int code = 0;
    Problem problem;
};

[[nodiscard]] Restored restore(History &history,
                               const QString &databasePath,
                               qint64 versionId,
                               qint64 nowMs);

// The outcome in French, for the command and the window: "Le texte n° 12 (Nom_pers) est
// rétabli." or why not.
QString describe(const Restored &restored, qint64 versionId, const QString &databasePath);

} // namespace morvane::history
