#pragma once

#include "data/datasource.h"
#include "tests/support/fakecontrol.h"
#include "tests/support/testdatabase.h"

#include <QObject>

#include <memory>

// What the data source's tests start from: a small book of three memos (weeks 2, 10 and 44)
// in a fresh Morvane.mdb for each test function, and the weekly memo book's data source with
// its two bound boxes. The test classes derive from DataSourceTest, and QtTest runs its init()
// before each of their test functions.
namespace morvane::test {

inline void fillBook(const TestDatabase &database)
{
    for (const auto &[week, text] : {std::pair{10, "dix"}, {2, "deux"}, {44, "Toussaint"}})
        database.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
                      {week, QString::fromUtf8(text)});
}

// The weekly memo book's data source with its two bound boxes, on a small book of memos.
struct WeeklyBook
{
    explicit WeeklyBook(const TestDatabase &database)
        : source({QStringLiteral("Data2"),
                  QStringLiteral("Morvane"),
                  QStringLiteral("select * from mémo order by semaine")})
    {
        source.bind(&semaine, QStringLiteral("Semaine"));
        source.bind(&commentaire, QStringLiteral("Commentaire"));
        problem = source.open(QDir(database.dir()));
    }

    data::DataSource source;
    FakeControl semaine{&source};
    FakeControl commentaire{&source};
    data::OpenProblem problem;
};

class DataSourceTest : public QObject
{
    Q_OBJECT

protected:
    std::unique_ptr<TestDatabase> m_db;

private Q_SLOTS:
    void init()
    {
        m_db = std::make_unique<TestDatabase>();
        fillBook(*m_db);
    }
};

} // namespace morvane::test
