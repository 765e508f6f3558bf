#pragma once

#include "access/accessreader.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/nolock.h"
#include "tools/cli.h"

#include <QDate>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QVariant>

#include <unistd.h>

// What the tests of morvane-db share: the streams a command writes to, the command run
// in-process, and the rows of the files it writes.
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

// The rows that `sql` returns from the SQLite file `path`, read through a connection of
// their own; a statement SQLite refuses gives no rows and a warning naming the cause.
inline QList<QVariantList> rows(const QString &path,
                                const QString &sql,
                                const QVariantList &values = {})
{
    static int serial = 0;
    const QString name = QStringLiteral("tools-test-%1").arg(++serial);
    QList<QVariantList> result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(sql);
            for (const QVariant &value : values)
                query.addBindValue(value);
            if (!query.exec())
                qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
            while (query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i)
                    row << query.value(i);
                result << row;
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

inline QVariant scalar(const QString &path, const QString &sql, const QVariantList &values = {})
{
    const QList<QVariantList> found = rows(path, sql, values);
    return found.isEmpty() ? QVariant() : found.first().value(0);
}

} // namespace morvane::test
