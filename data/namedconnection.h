#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringView>

namespace morvane::data {

// A connection of Qt's SQLite driver under a name of its own in Qt's list of connections,
// closed and taken off that list when the object goes. Qt keeps a connection until it is
// removed by name, and warns on a removal while a QSqlDatabase or a query still holds it: the
// object holds no copy, so that whoever opened it only has to let their copies go first.
class NamedConnection
{
public:
    NamedConnection() = default;
    // Adds a connection, not yet open, under `prefix` and a number no other one of this
    // program has taken.
    explicit NamedConnection(QStringView prefix);
    // Adds a connection, not yet open, under `name`, which no other connection may have.
    static NamedConnection named(const QString &name);

    NamedConnection(const NamedConnection &) = delete;
    NamedConnection &operator=(const NamedConnection &) = delete;
    NamedConnection(NamedConnection &&other) noexcept;
    NamedConnection &operator=(NamedConnection &&other) noexcept;
    ~NamedConnection();

    bool isNull() const { return m_name.isEmpty(); }
    QString name() const { return m_name; }
    // The connection; an invalid one once reset() or release().
    QSqlDatabase database() const;

    // Closes the connection and takes it off Qt's list now.
    void reset();
    // Leaves the connection in Qt's list for good, for closeNamed() to remove; returns its name.
    QString release();

    // Closes the connection called `name` and takes it off Qt's list.
    static void closeNamed(const QString &name);

private:
    QString m_name;
};

} // namespace morvane::data
