#pragma once

#include "data/filefailure.h"

#include <QString>

#include <stdexcept>

class QSqlDatabase;
class QSqlError;
struct sqlite3;

namespace morvane::data {

// The one error a record-set operation reports to the handler that called it. Handlers act on
// it step by step (end, skip, or make a corrective move); it never ends the program.
class DataError : public std::runtime_error
{
public:
    enum class Kind {
        NotOpen,         // the data source has no record set (closed, or never opened)
        NoRecords,       // a move in an empty record set
        BeyondEnd,       // a move on past either end
        NoCurrentRecord, // a field read or Delete with no current record
        UnknownField,    // no field of that name in the record source
        Engine,          // SQLite refused a statement (lock held too long, disk full, ...)
    };

    DataError(Kind kind, const QString &message)
        : std::runtime_error(message.toStdString())
        , m_kind(kind)
        , m_message(message)
    {}

    // For UnknownField: the table, and the field when the table exists.
    DataError(Kind kind, const QString &message, QString table, QString field)
        : DataError(kind, message)
    {
        m_table = std::move(table);
        m_field = std::move(field);
    }

    // For Engine: why SQLite refused, and its result code.
    DataError(FileFailure failure, int code)
        : DataError(Kind::Engine, fileFailureCause(failure, code))
    {
        m_failure = failure;
        m_code = code;
    }

    Kind kind() const { return m_kind; }
    FileFailure failure() const { return m_failure; }
    int code() const { return m_code; }
    QString table() const { return m_table; }
    QString field() const { return m_field; }
    // In French, for the user; for Engine, the cause alone, to follow a colon.
    QString message() const { return m_message; }

private:
    Kind m_kind;
    QString m_message;
    QString m_table;
    QString m_field;
    FileFailure m_failure = FileFailure::Other;
    int m_code = 0;
};

// SQLite's refusal as an Engine error, told in French by its cause. `code` is its result code,
// primary or extended; the connection, when given, tells the extended code where it has one,
// which sets a file moved away apart from a read-only one.
DataError engineError(int code, sqlite3 *connection = nullptr);
DataError engineError(sqlite3 *connection);
DataError engineError(const QSqlError &error, const QSqlDatabase &db);

// A field the record set does not have, named as the caller spelled it.
inline DataError unknownField(const QString &field)
{
    return DataError(DataError::Kind::UnknownField,
                     QStringLiteral("Le champ « %1 » n'existe pas.").arg(field));
}

} // namespace morvane::data
