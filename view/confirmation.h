#pragma once

#include "view/dialogs.h"

namespace morvane::view {

// The confirmation prompt of both deletes: "Etes vous sûr O/N?" in a one-line input dialog.
// Confirms only when the answer, upper-cased, is exactly "O": "o" and "O" confirm; "oui", " o",
// "0", an empty answer and Cancel refuse.
bool confirm(Dialogs &dialogs);

} // namespace morvane::view
