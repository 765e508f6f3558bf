#pragma once

#include "sync/syncplan.h"

#include <QString>

// The plan's warnings and refusals in French, as the command and the window show them: the
// planner keeps their facts, and their words are written here only.

namespace morvane::sync::plan {

QString wording(const Warning &warning);

// Deletions too many to make: the counts, the command line's way through and, for the
// server, the folder where a copy of what goes is kept.
QString refusal(const Deletions &deletions,
                const QString &databasePath,
                const QString &copiesFolder);

} // namespace morvane::sync::plan
