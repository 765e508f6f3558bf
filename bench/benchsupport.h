#pragma once

#include "data/schema.h"

#include <QElapsedTimer>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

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

// Of an even number of values, the mean of the two in the middle.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

// Ends the benchmark when its database cannot be opened.
inline void checkOpen(QSqlDatabase &db)
{
    if (!db.open()) {
        std::fprintf(stderr, "%s\n", qPrintable(db.lastError().text()));
        std::exit(1);
    }
}

// A new database at `path` from the program's schema, then what `fill` writes on a query of
// its own connection, in one transaction.
inline void makeDatabase(const QString &path, const std::function<void(QSqlQuery &)> &fill = {})
{
    const QString name = QStringLiteral("bench-seed");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        checkOpen(db);
        QSqlQuery query(db);
        createSchema(query);
        if (fill) {
            check(query.exec(QStringLiteral("BEGIN")), query);
            fill(query);
            check(query.exec(QStringLiteral("COMMIT")), query);
        }
    }
    QSqlDatabase::removeDatabase(name);
}

// A new database at `path` from the program's schema, holding `persons`: name, telephone,
// e-mail, fax and mobile each, a missing or null one stored Null, in one transaction.
inline void seedPersons(const QString &path, const QList<QStringList> &persons)
{
    makeDatabase(path, [&persons](QSqlQuery &query) {
        check(query.prepare(QStringLiteral("INSERT INTO personne (Nom_pers, Tph, E_mail, Fax, "
                                           "Portable) VALUES (?, ?, ?, ?, ?)")),
              query);
        for (const QStringList &person : persons) {
            for (int i = 0; i < 5; ++i) {
                const QString field = person.value(i);
                query.bindValue(i, field.isNull() ? QVariant() : QVariant(field));
            }
            check(query.exec(), query);
        }
    });
}

} // namespace morvane::bench
