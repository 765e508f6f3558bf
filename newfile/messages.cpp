/*
 * Turns a path, a text or a count into the wording that messages show, with no state kept between
 * calls.
 */
#include "newfile/messages.h"

#include <QDir>
#include <QFileInfo>

namespace morvane::newfile {

QString shownPath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QString sentence(const QString &text)
{
    const QString trimmed = text.trimmed();
    // The empty case is tested first because back() needs at least one character.
    if (trimmed.isEmpty() || QStringLiteral(".!?…").contains(trimmed.back()))
        return trimmed;
    return trimmed + QLatin1Char('.');
}

QString recordCount(qsizetype count)
{
    return count > 1 ? QStringLiteral("%1 enregistrements").arg(count)
                     : QStringLiteral("%1 enregistrement").arg(count);
}

} // namespace morvane::newfile
