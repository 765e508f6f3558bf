#pragma once

#include "data/schema.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

// What the benchmarks share: timing, medians, and a fresh database from the program's schema.
namespace morvane::bench {

// Ends the benchmark when a statement of its own set-up fails.
inline void check(bool ok, const QSqlQuery &query)
{
    if (!ok) {
        std::fprintf(stderr, "%s\n", qPrintable(query.lastError().text()));
        std::exit(1);
    }
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds the work took.
inline double timed(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Creates the program's tables and its memo pad record on an open connection.
inline void createSchema(QSqlQuery &query)
{
    for (const char *statement : data::schema::createStatements)
        check(query.exec(QString::fromUtf8(statement)), query);
    check(query.exec(QString::fromUtf8(data::schema::insertEmptyMemoPad)), query);
}

} // namespace morvane::bench
