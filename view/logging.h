#pragma once

#include "data/logging.h"

namespace morvane::view {

// What a handler of the window ends on without a word to the user. Defined here, in the
// headers the handlers share, so that each of their libraries writes under the same name.
inline const QLoggingCategory &lcWindow()
{
    static const QLoggingCategory category("morvane.window", QtWarningMsg);
    return category;
}

} // namespace morvane::view
