#pragma once

#include "access/accessreader.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/nolock.h"
#include "tests/support/sqlrows.h"
#include "tools/cli.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <unistd.h>

// What the tests of morvane-db share: the streams a command writes to, and the command run
// in-process.
namespace morvane::test {

class Console
{
public:
    QTextStream out{&m_out};
    QTextStream err{&m_err};

    QString outText()
    {
        out.flush();
        return m_out;
    }
    QString errText()
    {
        err.flush();
        return m_err;
    }

private:
    QString m_out;
    QString m_err;
};

// A date in week 11 of 2024 (weeks begin on Sunday, week 1 holds 1 January).
inline QDate sampleToday()
{
    return QDate(2024, 3, 14);
}

// The built morvane-db, or the copy MORVANE_DB_EXECUTABLE names (made for a run as another
// user, who may not reach the build tree).
inline QString morvaneDbExecutable()
{
    const QString copy = qEnvironmentVariable("MORVANE_DB_EXECUTABLE");
    return copy.isEmpty() ? QStringLiteral(MORVANE_DB_EXECUTABLE) : copy;
}

// Runs morvane-db in-process with `arguments` after the program's name.
inline int runTool(const QStringList &arguments, Console &console, QDate today = sampleToday())
{
    // The test is not morvane-db: the Access reader's child is the one built with it.
    access::setAccessReaderProgram(morvaneDbExecutable());
    return tools::runCli(QStringList{QStringLiteral("morvane-db")} + arguments,
                         console.out,
                         console.err,
                         today);
}

} // namespace morvane::test
