/*
 * Ties an entry in Qt's list of connections to one object that holds just its name; moving hands
 * the name over, and an empty name means there is nothing to close.
 */
#include "data/namedconnection.h"

#include <QAtomicInt>

#include <utility>

namespace morvane::data {

NamedConnection::NamedConnection(QStringView prefix)
{
    // Relaxed order is enough: the number has to be unique, not to order other memory.
    static QAtomicInt serial;
    m_name = prefix.toString() + QLatin1Char('-')
             + QString::number(serial.fetchAndAddRelaxed(1) + 1);
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
}

NamedConnection NamedConnection::named(const QString &name)
{
    NamedConnection connection;
    connection.m_name = name;
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    return connection;
}

NamedConnection::NamedConnection(NamedConnection &&other) noexcept
    : m_name(std::exchange(other.m_name, QString()))
{}

NamedConnection &NamedConnection::operator=(NamedConnection &&other) noexcept
{
    if (this != &other) {
        reset();
        m_name = std::exchange(other.m_name, QString());
    }
    return *this;
}

NamedConnection::~NamedConnection()
{
    reset();
}

QSqlDatabase NamedConnection::database() const
{
    return m_name.isEmpty() ? QSqlDatabase() : QSqlDatabase::database(m_name, false);
}

void NamedConnection::reset()
{
    if (!m_name.isEmpty())
        closeNamed(std::exchange(m_name, QString()));
}

QString NamedConnection::release()
{
    return std::exchange(m_name, QString());
}

void NamedConnection::closeNamed(const QString &name)
{
    {
        // This copy must end with the inner block, before removeDatabase(), which warns while a
        // QSqlDatabase still holds the connection.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace morvane::data
