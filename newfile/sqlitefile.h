#pragma once

#include "data/namedconnection.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariant>

// What the commands share about Morvane.mdb as an SQLite file: where it is, and how a command
// opens it.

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

} // namespace morvane::newfile
