#pragma once

#include "data/namedconnection.h"
#include "data/sqlite.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>

// What the commands share about Morvane.mdb as an SQLite file: where it is, how a command opens
// it, and how the program's names are found in it.

namespace morvane::newfile {

inline constexpr char databaseFileName[] = "Morvane.mdb";

// DIR/Morvane.mdb; the current directory when `dir` is empty.
QString databasePath(const QString &dir);

// SQLite's refusal reported by Qt's driver, in French, to follow a colon.
QString failureCause(const QSqlError &error);

// One Qt SQL connection of a command, removed when the object goes.
class SqliteConnection
{
public:
    enum class Mode {
        ReadOnly,  // never writes, never creates
        ReadWrite, // an existing file only
    };

    // Returns false with *error holding the cause in French, to follow a colon.
    bool open(const QString &path, Mode mode, QString *error);
    QSqlDatabase database() const;
    void close();

    // Runs one statement with bound values. Returns false with *error holding the cause in
    // French, to follow a colon.
    bool exec(const QString &sql, QString *error, const QVariantList &values = {}) const;

private:
    data::NamedConnection m_connection;
};

using data::matchName;

// The tables of the file, and the fields of one of them, as SQLite spells them; empty with
// *error holding SQLite's words when it refuses.
QStringList tableNames(const QSqlDatabase &db, QString *error);
QStringList fieldNames(const QSqlDatabase &db, const QString &table, QString *error);

} // namespace morvane::newfile
