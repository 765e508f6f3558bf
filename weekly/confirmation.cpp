/*
 * Upper-casing lets "o" confirm too; a cancelled dialog's empty text refuses.
 */
#include "weekly/confirmation.h"

namespace morvane::weekly {

bool confirm(Dialogs &dialogs)
{
    return dialogs.input(QStringLiteral("Etes vous sûr O/N?")).toUpper() == QLatin1String("O");
}

} // namespace morvane::weekly
