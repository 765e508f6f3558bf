#pragma once

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// `morvane-db check [DIR]`: says whether the window would open DIR/Morvane.mdb and, if not,
// why, then gives the result of SQLite's integrity check and the number of records of each
// table. Returns Success only when the window would open the file and it is intact.
int checkDatabase(const QString &dir, QTextStream &out, QTextStream &err);

} // namespace morvane::tools
