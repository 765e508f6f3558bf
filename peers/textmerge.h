#pragma once

#include <QString>

// A memo changed on two sides keeps both texts: this side's, a line naming the other, the
// other's. The sync writes it so into the file and the window so into a box typed into while
// the sync brought the server's text: the same rule, so that a second merge of the same texts
// is recognised and not made again.
namespace morvane::peers {

inline QString conflictSeparator()
{
    return QStringLiteral("—— version du serveur ——");
}

// The local text, then the separator and the server's text; the server's text alone when it
// is already such a merge of this local text (a merge sent up by an earlier, interrupted
// pass), the local text alone when both are the same.
inline QString mergeTexts(const QString &localText, const QString &serverText)
{
    if (localText == serverText)
        return localText;
    const QString merged = localText + QLatin1Char('\n') + conflictSeparator() + QLatin1Char('\n');
    if (serverText.startsWith(merged))
        return serverText;
    return merged + serverText;
}

} // namespace morvane::peers
