#pragma once

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// `morvane-db history [--deleted] [DIR]`: the versions kept of DIR/Morvane.mdb's texts, one a
// line (number, date, field, the start of the text), or with `deleted` the records deleted
// and not brought back. Returns an ExitStatus.
int listHistory(const QString &dir, bool deleted, QTextStream &out, QTextStream &err);

// `morvane-db restore NUMBER [DIR]`: brings version NUMBER back into DIR/Morvane.mdb (its
// whole record where that was deleted), with the window open on the file taking part.
int restoreVersion(const QString &number, const QString &dir, QTextStream &out, QTextStream &err);

} // namespace morvane::tools
