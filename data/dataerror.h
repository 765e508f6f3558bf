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

    // For UnknownField: the table, and the field when the table exists.
    DataError(Kind kind, const QString &message, QString table, QString field)
        : DataError(kind, message)
    {
        m_table = std::move(table);
        m_field = std::move(field);
    }

    Kind kind() const { return m_kind; }
    QString table() const { return m_table; }
    QString field() const { return m_field; }
    // In French, for the user.
    QString message() const { return m_message; }

private:
    Kind m_kind;
    QString m_message;
    QString m_table;
    QString m_field;
};

// SQLite's refusal in plain French: `code` is its primary result code, `detail` its own words,
// which follow in brackets.
QString engineReason(int code, const QString &detail);

// A field the record set does not have, named as the caller spelled it.
inline DataError unknownField(const QString &field)
{
    return DataError(DataError::Kind::UnknownField,
                     QStringLiteral("Le champ « %1 » n'existe pas.").arg(field));
}

} // namespace morvane::data
