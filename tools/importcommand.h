#pragma once

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// `morvane-db import ACCESS_FILE [DIR]`: brings the three tables of a genuine Access database,
// every record and every field, into a new DIR/Morvane.mdb that the window opens as it is.
// The Access file is only read; an existing Morvane.mdb is never replaced, and a failed import
// leaves no file behind. Prints one line per table with its number of records on `out`, and
// problems in French on `err`. Returns an ExitStatus.
int importAccess(const QString &accessPath, const QString &dir, QTextStream &out, QTextStream &err);

} // namespace morvane::tools
