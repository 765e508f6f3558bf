#pragma once

#include <QString>

// Pieces of the French messages that every command prints.

namespace morvane::newfile {

// The path as messages show it: absolute, with the platform's separators.
QString shownPath(const QString &path);

// `text` ending as the commands' messages do, with a full stop (or "!", "?", "…", kept), for
// words that come from elsewhere without one.
QString sentence(const QString &text);

// "0 enregistrement", "1 enregistrement", "5 enregistrements" (French keeps 0 singular).
QString recordCount(qsizetype count);

} // namespace morvane::newfile
