#pragma once

#include <QString>

namespace morvane::data {

// Identifiers come from the file itself (sqlite_master, table_info), never from user text;
// they are still quoted so that accented and unusual names reach SQLite intact.
inline QString quoteIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace morvane::data
