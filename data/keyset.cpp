#include "data/keyset.h"

#include "data/database.h"
#include "data/dataerror.h"
#include "data/recordsource.h"
#include "data/sqlite.h"
#include "data/sqltext.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <thread>

namespace morvane::data {

namespace {

// Keys a read makes room for at once, at most; a sparse table grows its list as it goes.
constexpr quint64 maxReservedKeys = 1 << 18;

// Rows a table may have to be read at once where it could be read in the background.
constexpr int rowsReadAtOnce = 256;

// Rows of the table per reading thread, at the least: below that one thread reads faster than
// two start.
constexpr qint64 rowsPerThread = 10000;
// Beyond four, the merges cost more than the reading threads save.
constexpr unsigned maxReadingThreads = 4;

constexpr qint64 lowestRow = std::numeric_limits<qint64>::min();
constexpr qint64 highestRow = std::numeric_limits<qint64>::max();

sqlite3 *handleOf(const QSqlDatabase &db)
{
    sqlite3 *connection = sqliteHandle(db);
    if (!connection)
        throw DataError(DataError::Kind::Engine, QStringLiteral("SQLite n'est pas disponible."));
    return connection;
}

// The statement that reads the keys of the rows between two bound row keys, in row order.
QByteArray keySetQuery(const QString &table, const QString &orderField)
{
    const QString order = orderField.isEmpty() ? QStringLiteral("NULL")
                                               : quoteIdentifier(orderField);
    return QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid BETWEEN ? AND ? ORDER BY rowid")
        .arg(order, quoteIdentifier(table))
        .toUtf8();
}

// The table's lowest and highest row keys; an empty table, or one whose bounds cannot be read,
// spans the whole range and nothing.
struct RowBounds
{
    qint64 first = lowestRow;
    qint64 last = highestRow;
    bool known = false;

    quint64 span() const { return known && first <= last ? quint64(last) - quint64(first) : 0; }
};

RowBounds rowBounds(sqlite3 *connection, const QString &table)
{
    // Each aggregate on its own: SQLite answers a lone min() or max() of the row key from the
    // ends of the table's tree, but both in one query from a walk through every page.
    const QByteArray sql = QStringLiteral(
                               "SELECT (SELECT min(rowid) FROM %1), (SELECT max(rowid) FROM %1)")
                               .arg(quoteIdentifier(table))
                               .toUtf8();
    RowBounds bounds;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.constData(), int(sql.size()), &statement, nullptr)
            == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW
        && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
        bounds.first = sqlite3_column_int64(statement, 0);
        bounds.last = sqlite3_column_int64(statement, 1);
        bounds.known = true;
    }
    sqlite3_finalize(statement);
    return bounds;
}

QVariant columnValue(sqlite3_stmt *statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_TEXT:
        // SQLite keeps the text as UTF-8: Qt's decoder is faster than asking it for UTF-16.
        return QVariant(QString::fromUtf8(reinterpret_cast<const char *>(
                                              sqlite3_column_text(statement, column)),
                                          sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                                   sqlite3_column_bytes(statement, column)));
    default:
        return {};
    }
}

// Sorts by order key, keeping equal keys in their order. The sort moves numbers, not keys.
void sortKeys(KeySet &keys)
{
    std::vector<int> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
        return keys[std::size_t(a)].order < keys[std::size_t(b)].order;
    });
    // The order is applied in place, one cycle of the permutation at a time: a second list
    // of keys would cost as much fresh memory again.
    for (std::size_t start = 0; start < keys.size(); ++start) {
        if (order[start] == int(start))
            continue;
        RowKey held = std::move(keys[start]);
        std::size_t at = start;
        for (;;) {
            const auto from = std::size_t(order[at]);
            order[at] = int(at);
            if (from == start) {
                keys[at] = std::move(held);
                break;
            }
            keys[at] = std::move(keys[from]);
            at = from;
        }
    }
}

// The keys of rows `firstRow` to `lastRow` read with `sql` (keySetQuery()), sorted when
// `ordered`.
KeySet readRows(
    sqlite3 *connection, const QByteArray &sql, bool ordered, qint64 firstRow, qint64 lastRow)
{
    // Straight through SQLite's own interface: this one query reads a row per record, and the
    // Qt driver's per-value overhead would be most of the cost of opening a large directory.
    KeySet keys;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.constData(), int(sql.size()), &statement, nullptr)
        != SQLITE_OK)
        throw engineError(connection);
    sqlite3_bind_int64(statement, 1, firstRow);
    sqlite3_bind_int64(statement, 2, lastRow);
    // A part of a large table has about a row per row key: room for them all at once saves
    // the copies of a growing list.
    if (firstRow > lowestRow && lastRow < highestRow && firstRow <= lastRow)
        keys.reserve(std::size_t(
            std::min<quint64>(quint64(lastRow) - quint64(firstRow) + 1, maxReservedKeys)));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        RowKey key{sqlite3_column_int64(statement, 0), {}, columnValue(statement, 1)};
        key.order = OrderKey::of(key.value);
        keys.push_back(std::move(key));
    }
    const int finished = sqlite3_finalize(statement);
    if (step != SQLITE_DONE || finished != SQLITE_OK)
        throw engineError(connection);
    // Read in row order, so a stable sort keeps equal values in the table's order.
    if (ordered)
        sortKeys(keys);
    return keys;
}

// A connection of its own: a Qt connection belongs to the thread that made it.
sqlite3 *openReadOnly(const QByteArray &path)
{
    sqlite3 *connection = nullptr;
    if (sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const DataError error = engineError(connection);
        sqlite3_close(connection);
        throw error;
    }
    if (!runNothingOfTheFile(connection)) {
        const DataError error = engineError(connection);
        sqlite3_close(connection);
        throw error;
    }
    sqlite3_busy_timeout(connection, busyTimeoutMs);
    refuseUnknownQuotedNames(connection);
    // It reads each page once: a page cache of its own would only hold memory.
    sqlite3_exec(connection, "PRAGMA cache_size = -64", nullptr, nullptr, nullptr);
    return connection;
}

struct Closing
{
    sqlite3 *connection;
    ~Closing() { sqlite3_close(connection); }
};

// The number of the merged list's first `count` entries that come from `a`, where equal entries
// of `a` come first: the point where two threads can each merge their part of the list.
template<typename T, typename Less>
std::size_t splitOfMerge(const std::vector<T> &a,
                         const std::vector<T> &b,
                         std::size_t count,
                         Less less)
{
    std::size_t low = count > b.size() ? count - b.size() : 0;
    std::size_t high = std::min(count, a.size());
    while (low < high) {
        const std::size_t fromA = low + (high - low) / 2;
        const std::size_t fromB = count - fromA;
        // a[fromA] still comes before b[fromB - 1]: more of the first entries are a's.
        if (!less(b[fromB - 1], a[fromA]))
            low = fromA + 1;
        else
            high = fromA;
    }
    return low;
}

KeySet mergeKeySets(KeySet lower, KeySet upper)
{
    // Equal keys of the lower rows come first, which keeps them in the table's order. The two
    // halves of the result are merged side by side.
    const auto less = [](const RowKey &a, const RowKey &b) { return a.order < b.order; };
    KeySet keys(lower.size() + upper.size());
    const std::size_t half = keys.size() / 2;
    const std::size_t fromLower = splitOfMerge(lower, upper, half, less);
    const std::size_t fromUpper = half - fromLower;
    auto secondHalf = std::async(std::launch::async, [&] {
        std::merge(std::make_move_iterator(lower.begin() + qsizetype(fromLower)),
                   std::make_move_iterator(lower.end()),
                   std::make_move_iterator(upper.begin() + qsizetype(fromUpper)),
                   std::make_move_iterator(upper.end()),
                   keys.begin() + qsizetype(half),
                   less);
    });
    std::merge(std::make_move_iterator(lower.begin()),
               std::make_move_iterator(lower.begin() + qsizetype(fromLower)),
               std::make_move_iterator(upper.begin()),
               std::make_move_iterator(upper.begin() + qsizetype(fromUpper)),
               keys.begin(),
               less);
    secondHalf.get();
    return keys;
}

// Reads the keys of rows `first` to `last` of the file at `path` on connections of its own.
KeySet readFromFile(
    const QByteArray &path, const QByteArray &sql, qint64 first, qint64 last, bool ordered)
{
    sqlite3 *connection = openReadOnly(path);
    const Closing closing{connection};
    const quint64 span = quint64(last) - quint64(first);
    const unsigned threads = std::min<quint64>(
        {std::max(1u, std::thread::hardware_concurrency()),
         maxReadingThreads,
         std::max<quint64>(1, span / quint64(rowsPerThread))});
    if (!ordered || threads == 1)
        return readRows(connection, sql, ordered, first, last);

    // Parts by row key, read and sorted side by side, then merged two by two.
    std::vector<std::pair<qint64, qint64>> parts;
    for (unsigned part = 0; part < threads; ++part) {
        const qint64 from = qint64(quint64(first) + span / threads * part + (part ? 1 : 0));
        const qint64 to = part + 1 == threads
                              ? last
                              : qint64(quint64(first) + span / threads * (part + 1));
        parts.emplace_back(from, to);
    }
    std::vector<std::future<KeySet>> reading;
    for (std::size_t part = 1; part < parts.size(); ++part) {
        reading.push_back(std::async(std::launch::async, [&path, &sql, range = parts[part]] {
            sqlite3 *other = openReadOnly(path);
            const Closing closingOther{other};
            return readRows(other, sql, true, range.first, range.second);
        }));
    }
    std::vector<KeySet> sorted;
    sorted.push_back(readRows(connection, sql, true, parts.front().first, parts.front().second));
    for (auto &part : reading)
        sorted.push_back(part.get());
    while (sorted.size() > 1) {
        std::vector<std::future<KeySet>> merging;
        for (std::size_t i = 0; i + 1 < sorted.size(); i += 2)
            merging.push_back(std::async(std::launch::async,
                                         &mergeKeySets,
                                         std::move(sorted[i]),
                                         std::move(sorted[i + 1])));
        std::vector<KeySet> merged;
        merged.reserve(merging.size() + 1);
        for (auto &pair : merging)
            merged.push_back(pair.get());
        if (sorted.size() % 2)
            merged.push_back(std::move(sorted.back()));
        sorted = std::move(merged);
    }
    return std::move(sorted.front());
}

} // namespace

OrderKey OrderKey::of(const QVariant &value)
{
    OrderKey key;
    if (value.isNull())
        return key;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        key.kind = 1;
        key.number = value.toDouble();
        return key;
    case QMetaType::QByteArray:
        key.kind = 3;
        key.text = QString::fromLatin1(value.toByteArray().toHex());
        return key;
    default:
        key.kind = 2;
        key.text = textOrderKey(value.toString());
        return key;
    }
}

bool OrderKey::operator<(const OrderKey &other) const
{
    if (kind != other.kind)
        return kind < other.kind;
    if (kind == 1)
        return number < other.number;
    return text < other.text;
}

bool OrderKey::operator==(const OrderKey &other) const
{
    return kind == other.kind && number == other.number && text == other.text;
}

KeySet readKeySet(const QSqlDatabase &db, const QString &table, const QString &orderField)
{
    return readRows(handleOf(db),
                    keySetQuery(table, orderField),
                    !orderField.isEmpty(),
                    lowestRow,
                    highestRow);
}

std::future<KeySet> readKeySetInBackground(const QSqlDatabase &db,
                                           const QString &table,
                                           const QString &orderField)
{
    sqlite3 *connection = handleOf(db);
    // A table of a few rows is read at once: a thread would cost more than its reading.
    const RowBounds bounds = rowBounds(connection, table);
    if (bounds.span() < quint64(rowsReadAtOnce)) {
        std::promise<KeySet> read;
        read.set_value(readKeySet(db, table, orderField));
        return read.get_future();
    }
    const QByteArray path = sqlite3_db_filename(connection, "main");
    return std::async(std::launch::async,
                      &readFromFile,
                      path,
                      keySetQuery(table, orderField),
                      bounds.first,
                      bounds.last,
                      !orderField.isEmpty());
}

} // namespace morvane::data
