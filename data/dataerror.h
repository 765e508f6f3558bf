#pragma once

#include <QString>

#include <stdexcept>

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

    Kind kind() const { return m_kind; }
    // In French, for the user.
    QString message() const { return m_message; }

private:
    Kind m_kind;
    QString m_message;
};

} // namespace morvane::data
