#pragma once

#include <QDir>
#include <QString>

// The genuine files of tests/fixtures, for the tests whose target defines MORVANE_SOURCE_DIR.
namespace morvane::test {

// A file of tests/fixtures, or of the copy MORVANE_FIXTURES names (made for a run as another
// user, who may not read the source tree).
inline QString fixture(const QString &name)
{
    const QString copy = qEnvironmentVariable("MORVANE_FIXTURES");
    return QDir::cleanPath(
        (copy.isEmpty() ? QStringLiteral(MORVANE_SOURCE_DIR "/tests/fixtures") : copy)
        + QLatin1Char('/') + name);
}

} // namespace morvane::test
