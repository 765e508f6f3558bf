#pragma once

#include "data/database.h"

#include <QSqlDatabase>
#include <QString>

// The program's own connection to a test's file, open for a scope: the record sets made on it
// after it end before it closes.
namespace morvane::test {

class Connection
{
public:
    explicit Connection(const QString &path)
        : m_db(data::openDatabase(path, name(), &m_problem))
    {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection()
    {
        m_db = {};
        data::closeDatabase(name());
    }

    bool isOpen() const { return m_problem.ok(); }
    const data::OpenProblem &problem() const { return m_problem; }
    const QSqlDatabase &db() const { return m_db; }

private:
    static QString name() { return QStringLiteral("test"); }

    data::OpenProblem m_problem;
    QSqlDatabase m_db;
};

} // namespace morvane::test
