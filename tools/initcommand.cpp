/*
 * Creates a new database through createDatabase() and tells the outcome in French, on `out` with
 * Success or on `err` with Failure.
 */
#include "tools/initcommand.h"

#include "newfile/messages.h"
#include "tools/exitstatus.h"

namespace morvane::tools {

int initDatabase(const QString &dir,
                 const newfile::NewDatabaseOptions &options,
                 QTextStream &out,
                 QTextStream &err)
{
    newfile::NewDatabase made;
    // An empty string means success; `made` is read only after that, and its counts only for a
    // sample.
    const QString error = newfile::createDatabase(dir, options, &made);
    if (!error.isEmpty()) {
        err << QStringLiteral("morvane-db init : ") << error << Qt::endl;
        return Failure;
    }
    out << QStringLiteral("Fichier créé : %1").arg(newfile::shownPath(made.path));
    if (options.sample)
        out << QStringLiteral(" (exemple : %1 mémos, %2 personnes)")
                   .arg(made.memos)
                   .arg(made.persons);
    out << Qt::endl;
    return Success;
}

} // namespace morvane::tools
