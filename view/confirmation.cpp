/*
 * Reduces a typed dialog answer to a yes or no, without trimming.
 */
#include "view/confirmation.h"

namespace morvane::view {

bool confirm(Dialogs &dialogs)
{
    return dialogs.input(QStringLiteral("Etes vous sûr O/N?")).toUpper() == QLatin1String("O");
}

} // namespace morvane::view
