#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <future>
#include <vector>

// Reading a table's key set: the row key of every row and the value of the field that orders
// them, in that order, straight through SQLite's own interface.

namespace morvane::data {

// How SQLite orders a value: by class first (Null, number, text, blob), then within it; text
// by textOrderKey().
struct OrderKey
{
    int kind = 0; // SQLite's order of classes: 0 Null, 1 number, 2 text, 3 blob
    double number = 0;
    QString text;

    static OrderKey of(const QVariant &value);
    bool operator<(const OrderKey &other) const;
    bool operator==(const OrderKey &other) const;
};

struct RowKey
{
    qint64 rowId;
    OrderKey order;
    QVariant value; // of the order field, so that walks reading it need no fetch
};

using KeySet = std::vector<RowKey>;

// The keys of `table` on `db`, sorted by `orderField` with equal values in row order; with no
// order field, in row order with Null values. Both names are as spelled in the file. Throws
// DataError (Engine) when SQLite refuses, or when `db` is not an SQLite connection.
KeySet readKeySet(const QSqlDatabase &db, const QString &table, const QString &orderField);

// The same keys, read on connections of their own to the file `db` has open, so that the
// caller goes on meanwhile: a large table in up to four parts side by side, each sorted, then
// merged. A table of a few rows is read at once on `db`, and the future is ready. Throws
// DataError (Engine) for what it reads at once; the future holds the error of a later read.
std::future<KeySet> readKeySetInBackground(const QSqlDatabase &db,
                                           const QString &table,
                                           const QString &orderField);

} // namespace morvane::data
