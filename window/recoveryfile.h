#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

// The last resort for texts that could not be stored in Morvane.mdb: a plain UTF-8 text file,
// $XDG_STATE_HOME/morvane/récupération-DATE.txt (~/.local/state when the variable is unset),
// where each text stands with its table, field and record, so that nothing typed is lost even
// when the user closes without storing.
namespace morvane {

struct RecoveredText
{
    QString table;
    QString field;
    QString record; // as the user can find it again: "n° 12 (Semaine 12)", or a new record
    QString text;
};

class RecoveryFile
{
public:
    // The file is named after `now`; nothing is written before append().
    explicit RecoveryFile(const QDateTime &now);

    QString path() const { return m_path; }
    // Adds the texts of one area of the window (its name in French: "du bloc-notes") and
    // makes sure they reach the disk. Returns false with *error in French.
    bool append(const QString &area,
                const QString &database,
                const QVector<RecoveredText> &texts,
                QString *error);

private:
    QDateTime m_now;
    QString m_path;
};

} // namespace morvane
