#pragma once

#include <QString>

// A file of the program's own kept beside the user's data for one Morvane.mdb (the sync's
// state, the history), found again once that Morvane.mdb has moved: each such file is an
// SQLite file whose table `meta` names its Morvane.mdb ("database") and what named it
// ("inode", fileIdentity()'s text).

namespace morvane::data {

// The file's device and inode, and its birth time where the file system keeps one (a new file
// given the inode of a deleted one is told apart by it): what still names it once moved or
// renamed. Empty where the file cannot be looked at.
QString fileIdentity(const QString &path);

// Whether an identity kept earlier names the same file as `now`: equal, or, for one kept
// without a birth time (older versions kept none in the sync's state), the same device and
// inode.
bool sameFile(const QString &kept, const QString &now);

// The companion of a Morvane.mdb moved or renamed, whose companion would now be `path`: a file
// beside `path` whose name matches `pattern` ("sync-*.sqlite") and that names a Morvane.mdb
// of the same identity (`identity`, fileIdentity() of the file as it is now) gone from where it
// was (or another file there now). Empty for none. Each candidate is opened read-only.
QString movedCompanion(const QString &path, const QString &pattern, const QString &identity);

// Where no companion is at `path` yet, the one movedCompanion() finds is renamed there, with
// its SQLite journal files.
void followMovedFile(const QString &path, const QString &pattern, const QString &identity);

} // namespace morvane::data
