#pragma once

#include "tests/support/sqlrows.h"
#include "tests/support/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// What the sync tests share beside their server: a home of the test's own, and the file's
// persons as one line each.
namespace morvane::test {

// The sync's state, configuration and data, and the session's runtime folder where the
// window's hold on a file lives, all under `home`, as a desktop session has them; false when
// the runtime folder cannot be made.
inline bool useScratchHome(const QTemporaryDir &home)
{
    qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(runtime))
        return false;
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    return true;
}

// "name|telephone|e-mail|fax|mobile" for each person, sorted; a Null field is "∅".
inline QStringList personRows(const TestDatabase &db)
{
    return sortedPersons(db.rows(personsQuery()));
}

} // namespace morvane::test
