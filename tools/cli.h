#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace morvane::tools {

// morvane-db as main() runs it: `arguments` begins with the program's name, `today` is the date
// whose week the sample memo of `init --sample` belongs to. Results go to `out`, messages in
// French to `err`. Returns 0 on success, 1 when a command fails, 2 for a wrong command line.
int runCli(const QStringList &arguments, QTextStream &out, QTextStream &err, QDate today);

// The texts of --help, for the program and for each command.
QString generalHelp();
QString commandHelp(const QString &name);

} // namespace morvane::tools
