#pragma once

#include "data/dataerror.h"

#include <QLoggingCategory>

namespace morvane::data {

// What the data sources drop without a word to their caller: a store in place a lock refused, a
// record that could not be shown.
Q_DECLARE_LOGGING_CATEGORY(lcData)

// Leaves the trace of an error a caller ends on without reporting it, so that a user's report
// can be followed: a warning for a failure, a debug line for the end of the records a step ran
// into, which is a path of the program and not a fault. `where` names the step.
void traceDropped(const QLoggingCategory &category, const char *where, const DataError &error);

// Keeps Qt's own warnings ("QStandardPaths: XDG_RUNTIME_DIR not set"...) off the user's
// terminal: they are English and about no fault of the user's. The program's own categories
// (morvane.*) and fatal messages pass as before; with QT_LOGGING_RULES set, as when someone
// follows a report, everything passes.
void keepQtMessagesFromUsers();

} // namespace morvane::data
