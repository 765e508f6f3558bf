#pragma once

#include <QDate>
#include <QString>

namespace morvane::newfile {

struct NewDatabaseOptions
{
    bool sample = false; // also store a few memos, persons and memo pad texts, for a demo
    QDate today;         // the sample's memo of the current week belongs to this date's week
};

// What createDatabase() made.
struct NewDatabase
{
    QString path;
    int memos = 0;   // of the sample
    int persons = 0; // of the sample
};

// Creates DIR/Morvane.mdb (the current folder's when dir is empty) from the program's schema,
// with the one memo pad record the window edits. Never replaces an existing file; the file
// appears only once complete. Returns why it could not, in French and naming the file or the
// folder, or an empty string once the file is in place, with *made (when given) filled.
QString createDatabase(const QString &dir,
                       const NewDatabaseOptions &options = {},
                       NewDatabase *made = nullptr);

} // namespace morvane::newfile
