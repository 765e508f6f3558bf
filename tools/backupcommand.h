#pragma once

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// `morvane-db backup DEST [DIR]`: a consistent copy of DIR/Morvane.mdb, taken with SQLite's
// online backup while the window may have the file open and be writing to it: the copy holds
// the file as one committed transaction left it. DEST is a file name, or an existing folder
// that receives a Morvane.mdb. An existing file is never replaced, and the copy appears under
// its name only once complete and checked. Returns an ExitStatus.
int backupDatabase(const QString &destination,
                   const QString &dir,
                   QTextStream &out,
                   QTextStream &err);

} // namespace morvane::tools
