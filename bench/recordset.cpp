// The record set against plain SQLite on 100,000 records: open, a MoveNext walk reading one
// field at each record, and 1,000 FindFirst, for the weekly book (numeric order) and the
// directory (text order). Prints the medians and their ratios; it never fails on timing.

#include "data/recordset.h"
#include "bench/benchsupport.h"
#include "data/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr int records = 100000;
// Sizes the lists of values looked up as well, so an index passed to searchValue must stay below
// it.
constexpr int searches = 1000;
constexpr int rounds = 5;

// Fills both tables from one generator with a fixed seed, so every run measures the same records.
void fill(const QString &path)
{
    makeDatabase(path, [](QSqlQuery &query) {
        QRandomGenerator random(42);
        check(query.prepare(
                  QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)")),
              query);
        for (int i = 0; i < records; ++i) {
            // The upper bound is excluded: weeks run from 1 to 52, so about 1,900 records share
            // each one and the order among them rests on the rowid.
            query.addBindValue(int(random.bounded(1, 53)));
            query.addBindValue(QStringLiteral("mémo numéro %1").arg(i));
            check(query.exec(), query);
        }
        check(query.prepare(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES (?, ?)")),
              query);
        for (int i = 0; i < records; ++i) {
            // Zeros pad the number to seven digits so that text order is also number order: 42
            // gives "Nom 0000042", which sorts before "Nom 0000100". The same name may be drawn
            // twice.
            query.addBindValue(
                QStringLiteral("Nom %1").arg(random.bounded(records * 10), 7, 10, QLatin1Char('0')));
            query.addBindValue(QStringLiteral("01 23 45 67 89"));
            check(query.exec(), query);
        }
    });
}

// One table to measure, with its order, the field read during the walk and the field searched. The
// strings are UTF-8, as "mémo" needs, and go through fromUtf8 before use.
struct Case
{
    const char *name;
    const char *table;
    const char *orderField;
    const char *readField;
    const char *searchField;
    // Gives the value of search i, the same at each call, so the record set and the plain queries
    // look for the same things.
    std::function<QVariant(int)> searchValue;
};

} // namespace

// Both sides of a round run on the same connection, the record set first. Filling the file and
// drawing the values stay outside the timings.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    fill(path);

    data::OpenProblem problem;
    QSqlDatabase db = data::openDatabase(path, QStringLiteral("bench"), &problem);
    if (!problem.ok())
        return 1;

    QRandomGenerator random(7);
    std::vector<int> weeks(searches), names(searches);
    for (int &w : weeks)
        w = int(random.bounded(1, 53));
    // Names are taken from the table itself, so each search for a name has a record to find.
    std::vector<QString> someNames;
    {
        QSqlQuery query(db);
        check(query.exec(QStringLiteral("SELECT Nom_pers FROM personne")), query);
        while (query.next())
            someNames.push_back(query.value(0).toString());
    }
    // These are positions in someNames, not names: with 100,000 of them, 0 to 99,999.
    for (int &n : names)
        n = int(random.bounded(int(someNames.size())));

    const Case cases[] = {
        {"mémo by semaine",
         "mémo",
         "Semaine",
         "Commentaire",
         "Semaine",
         [&](int i) { return QVariant(weeks[std::size_t(i)]); }},
        {"personne by nom_pers",
         "personne",
         "Nom_pers",
         "Tph",
         "Nom_pers",
         [&](int i) { return QVariant(someNames[std::size_t(names[std::size_t(i)])]); }},
    };

    std::printf("%d records, %d searches, median of %d rounds (ms)\n", records, searches, rounds);
    std::printf("%-22s %10s %10s %10s %10s %8s\n", "case", "open", "walk", "find", "total", "ratio");
    for (const Case &c : cases) {
        std::vector<double> open, walk, find, total, plainTotal;
        for (int round = 0; round < rounds; ++round) {
            std::unique_ptr<data::RecordSet> set;
            const QString field = QString::fromUtf8(c.readField);
            const QString search = QString::fromUtf8(c.searchField);
            const double o = timed([&] {
                set = std::make_unique<data::RecordSet>(db,
                                                        data::RecordSource{QString::fromUtf8(
                                                                               c.table),
                                                                           QString::fromUtf8(
                                                                               c.orderField)});
            });
            qsizetype bytes = 0;
            // The walk starts where the constructor leaves the set, and ends past the last record,
            // where the searches then begin.
            const double w = timed([&] {
                while (!set->eof()) {
                    bytes += set->value(field).toString().size();
                    set->moveNext();
                }
            });
            const double f = timed([&] {
                for (int i = 0; i < searches; ++i)
                    set->findFirst(search, c.searchValue(i));
            });
            open.push_back(o);
            walk.push_back(w);
            find.push_back(f);
            // Summed within the round: the median of the totals need not be the sum of the
            // medians. Opens of 1, 5, 2 and walks of 5, 1, 2 have medians adding up to 4, but
            // their sums 6, 6, 4 have a median of 6.
            total.push_back(o + w + f);

            // The same work in plain queries: the ordered scan, then an indexed lookup of
            // the first match in order per search.
            plainTotal.push_back(timed([&] {
                QSqlQuery scan(db);
                // Has to come before exec; Qt then need not keep the rows already passed.
                scan.setForwardOnly(true);
                check(scan.exec(
                          QStringLiteral("SELECT rowid, \"%1\" FROM \"%2\" ORDER BY \"%3\", rowid")
                              .arg(field,
                                   QString::fromUtf8(c.table),
                                   QString::fromUtf8(c.orderField))),
                      scan);
                qsizetype plainBytes = 0;
                while (scan.next())
                    plainBytes += scan.value(1).toString().size();
                scan.finish();
                QSqlQuery lookup(db);
                // Prepared once and run again for each search, so parsing the SQL is paid a single
                // time. Table and field names cannot be bound, hence their place in the text.
                check(lookup.prepare(QStringLiteral("SELECT rowid FROM \"%1\" WHERE \"%2\" = ? "
                                                    "ORDER BY \"%3\", rowid LIMIT 1")
                                         .arg(QString::fromUtf8(c.table),
                                              search,
                                              QString::fromUtf8(c.orderField))),
                      lookup);
                for (int i = 0; i < searches; ++i) {
                    lookup.addBindValue(c.searchValue(i));
                    check(lookup.exec(), lookup);
                    lookup.next();
                    lookup.finish();
                }
                // Compares summed text lengths, which shows a record skipped or read twice, but
                // not a different order. A difference is reported and the run goes on.
                if (plainBytes != bytes)
                    std::fprintf(stderr,
                                 "walks differ: %lld vs %lld\n",
                                 qint64(plainBytes),
                                 qint64(bytes));
            }));
            set.reset();
        }
        std::printf("%-22s %10.1f %10.1f %10.1f %10.1f %8s\n",
                    c.name,
                    median(open),
                    median(walk),
                    median(find),
                    median(total),
                    "");
        // A ratio above 1 means the record set is slower: 300 ms against 200 ms prints 1.50x.
        std::printf("%-22s %10s %10s %10s %10.1f %7.2fx\n",
                    "  plain SQLite",
                    "",
                    "",
                    "",
                    median(plainTotal),
                    median(total) / median(plainTotal));
    }
    // Lets go of this handle first, since Qt warns when a connection is removed while a handle to
    // it remains.
    db = {};
    data::closeDatabase(QStringLiteral("bench"));
    return 0;
}
