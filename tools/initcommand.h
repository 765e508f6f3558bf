#pragma once

#include <QDate>
#include <QString>
#include <QTextStream>

namespace morvane::tools {

struct InitOptions
{
    bool sample = false; // also store a few memos, persons and memo pad texts, for a demo
    QDate today;         // the sample's memo of the current week belongs to this date's week
};

// `morvane-db init [DIR] [--sample]`: creates DIR/Morvane.mdb from the program's schema, with
// the one memo pad record the window edits. Never replaces an existing file; the file appears
// only once complete. Returns an ExitStatus; messages in French on `out` and `err`.
int initDatabase(const QString &dir, const InitOptions &options, QTextStream &out, QTextStream &err);

} // namespace morvane::tools
