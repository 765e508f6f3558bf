#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

// The last resort for texts that could not be stored in Morvane.mdb: a plain UTF-8 text file,
// $XDG_STATE_HOME/morvane/récupération-DATE.txt (~/.local/state when the variable is unset),
// where each text stands with its table, field and record, so that nothing typed is lost even
// when the user closes without storing.
namespace morvane::window {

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
    // The file is named after `now`; nothing is written before append(). Only its owner may
    // read it, in a folder of the owner's alone.
    explicit RecoveryFile(const QDateTime &now);

    QString path() const { return m_path; }
    // Adds the texts of one area of the window (its name in French: "du bloc-notes") and
    // makes sure they reach the disk. Returns false with *error in French, the file as it was
    // before (or no file at all).
    bool append(const QString &area,
                const QString &database,
                const QVector<RecoveredText> &texts,
                QString *error);
    // The next append() writes to `path` instead, a file the user chose (and agreed to replace
    // if it exists), with every text kept so far.
    void moveTo(const QString &path);

private:
    void nextName();
    bool write(const QByteArray &bytes, QString *error);

    QDateTime m_now;
    QString m_stamp;
    int m_serial = 1;
    QString m_path;
    QString m_kept;         // what the file holds once written
    bool m_chosen = false;  // a name the user chose, not the program's own
    bool m_written = false; // the file at m_path is this one's
};

} // namespace morvane::window
