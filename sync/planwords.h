#pragma once

#include "sync/syncplan.h"

#include <QString>

// The plan's French, as the command and the window show it and as a conflict writes it into
// the items: the planner keeps the facts (what an item is, which side a value comes from), and
// their words are written here only.

namespace morvane::sync::plan {

QString wording(const Warning &warning);
// « Ana », « Semaine 12 », « Mémo 2 ».
QString wording(const Label &label);
QString wording(const Merge &merge);

// What a conflict writes into the file and onto the server. The name of the server's version
// of a person kept beside the file's: "Ana (conflit)" (`number` 1), "Ana (conflit 2)"...
QString copyName(const QString &plain, int number);
// The name a copy was made from: "Ana" for "Ana (conflit 2)", whose own copies so take the
// same person's name rather than the copy's.
QString plainName(const QString &name);
// The stem of a copy's address, after the id every device gives the same copy: what the server
// lists it by, so never worded otherwise once made.
QString copyStem(const QString &id);
// A field a copy and the server both changed: the two values in it, the file's first.
QString bothValues(const QString &fileValue, const QString &serverValue);

// Deletions too many to make: the counts, the command line's way through and, for the
// server, the folder where a copy of what goes is kept.
QString refusal(const Deletions &deletions,
                const QString &databasePath,
                const QString &copiesFolder);

} // namespace morvane::sync::plan
