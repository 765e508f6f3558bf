#pragma once

#include "newfile/newdatabase.h"

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// `morvane-db init [DIR] [--sample]`: createDatabase() with its outcome told in French on `out`
// or `err`. Returns an ExitStatus.
int initDatabase(const QString &dir,
                 const newfile::NewDatabaseOptions &options,
                 QTextStream &out,
                 QTextStream &err);

} // namespace morvane::tools
