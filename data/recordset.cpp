#include "data/recordset.h"

#include "data/database.h"
#include "data/dataerror.h"
#include "data/sqltext.h"

#include <QSqlDriver>
#include <QSqlError>

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <thread>

namespace morvane::data {

namespace {

// Rows fetched per query as moves reach them: large enough that a walk costs little per
// record, small enough that a single move reads little.
constexpr int blockSize = 256;

// Keys a read makes room for at once, at most; a sparse table grows its list as it goes.
constexpr quint64 maxReservedKeys = 1 << 18;

DataError noCurrentRecord()
{
    return DataError(DataError::Kind::NoCurrentRecord, QStringLiteral("Aucun enregistrement courant."));
}

QString engineReason(int code, const QString &detail)
{
    QString reason;
    switch (code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        reason = QStringLiteral("le fichier est verrouillé par un autre programme");
        break;
    case SQLITE_READONLY:
        reason = QStringLiteral("le fichier est en lecture seule");
        break;
    case SQLITE_IOERR:
        reason = QStringLiteral("le disque a refusé l'écriture");
        break;
    case SQLITE_FULL:
        reason = QStringLiteral("le disque est plein");
        break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        reason = QStringLiteral("le fichier est endommagé");
        break;
    default:
        reason = QStringLiteral("SQLite a refusé l'opération");
    }
    return QStringLiteral("%1 (%2)").arg(reason, detail);
}

// The Qt driver reports SQLite's result code as the native error code.
QString engineReason(const QSqlError &error)
{
    return engineReason(error.nativeErrorCode().toInt() & 0xff, error.text());
}

QString engineReason(sqlite3 *connection)
{
    return engineReason(sqlite3_errcode(connection) & 0xff,
                        QString::fromUtf8(sqlite3_errmsg(connection)));
}

bool numericAffinity(const QString &declaredType)
{
    // SQLite's affinity rules, in its order: INT, then text, blob and real types, else numeric.
    const QString type = declaredType.toUpper();
    if (type.contains(QLatin1String("INT")))
        return true;
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB"))
        || type.contains(QLatin1String("TEXT")))
        return false;
    if (type.isEmpty() || type.contains(QLatin1String("BLOB")))
        return false;
    if (type.contains(QLatin1String("REAL")) || type.contains(QLatin1String("FLOA"))
        || type.contains(QLatin1String("DOUB")))
        return true;
    // Numeric affinity; dates are kept as text even where a column is declared DATE.
    return !type.contains(QLatin1String("DATE")) && !type.contains(QLatin1String("TIME"));
}

// Rows a table may have to be read at once where it could be read in the background.
constexpr int rowsReadAtOnce = 256;

// The table's lowest and highest row keys; an empty table, or one whose bounds cannot be read,
// spans the whole range and nothing.
struct RowBounds
{
    qint64 first = std::numeric_limits<qint64>::min();
    qint64 last = std::numeric_limits<qint64>::max();
    bool known = false;

    quint64 span() const { return known && first <= last ? quint64(last) - quint64(first) : 0; }
};

RowBounds rowBounds(sqlite3 *connection, const QString &boundsSql)
{
    RowBounds bounds;
    sqlite3_stmt *statement = nullptr;
    const QByteArray text = boundsSql.toUtf8();
    if (sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &statement, nullptr)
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

} // namespace

bool RecordSet::OrderKey::operator<(const OrderKey &other) const
{
    if (kind != other.kind)
        return kind < other.kind;
    if (kind == 1)
        return number < other.number;
    return text < other.text;
}

bool RecordSet::OrderKey::operator==(const OrderKey &other) const
{
    return kind == other.kind && number == other.number && text == other.text;
}

RecordSet::RecordSet(const QSqlDatabase &db, const RecordSource &source, Reading reading)
    : m_db(db)
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")))
        throwEngine(query);
    while (query.next()) {
        const QString name = query.value(0).toString();
        if (name.compare(source.table, Qt::CaseInsensitive) == 0) {
            m_table = name;
            break;
        }
    }
    query.finish();
    if (m_table.isEmpty())
        throw DataError(DataError::Kind::UnknownField,
                        QStringLiteral("La table « %1 » n'existe pas.").arg(source.table),
                        source.table, {});

    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoteIdentifier(m_table))))
        throwEngine(query);
    while (query.next()) {
        m_fields << query.value(1).toString();
        m_numeric << numericAffinity(query.value(2).toString());
    }
    query.finish();

    if (!source.orderField.isEmpty()) {
        const std::optional<int> order = fieldIndex(source.orderField);
        if (!order)
            throw DataError(DataError::Kind::UnknownField,
                            QStringLiteral("Le champ « %1 » n'existe pas dans la table « %2 ».")
                                .arg(source.orderField, m_table),
                            m_table, source.orderField);
        m_orderField = *order;
    }

    QStringList columns;
    for (const QString &field : std::as_const(m_fields))
        columns << quoteIdentifier(field);
    // The block's row keys go as one bound list: a statement with a placeholder per row costs
    // the Qt driver more to prepare than the whole opening of a small table.
    m_fetchBlock = QSqlQuery(m_db);
    m_fetchBlock.setForwardOnly(true);
    if (!m_fetchBlock.prepare(
            QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid IN (SELECT value FROM json_each(?))")
                .arg(columns.join(QLatin1String(", ")), quoteIdentifier(m_table))))
        throwEngine(m_fetchBlock);

    m_open = true;
    if (reading == Reading::Now) {
        readKeys();
    } else if (reading == Reading::InBackground) {
        // A table of a few rows is read at once: a thread would cost more than its reading.
        const RowBounds bounds = rowBounds(connectionHandle(), rowBoundsQuery());
        if (bounds.span() < quint64(rowsReadAtOnce)) {
            readKeys();
            return;
        }
        const QByteArray path = sqlite3_db_filename(connectionHandle(), "main");
        m_keysReading = std::async(std::launch::async, &RecordSet::readKeySetFromFile, path,
                                   keySetQuery(), bounds.first, bounds.last, m_orderField >= 0);
    }
}

void RecordSet::readKeys()
{
    if (m_keysRead)
        return;
    loadKeys();
    m_keysRead = true;
    if (!m_keys.empty())
        place(Place::OnRecord, 0);
}

RecordSet::~RecordSet() = default;

void RecordSet::close()
{
    m_fetchBlock = QSqlQuery();
    m_rows.clear();
    m_keys.clear();
    m_open = false;
}

RecordSet::OrderKey RecordSet::orderKeyOf(const QVariant &value)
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

QString RecordSet::keySetQuery() const
{
    const QString order = m_orderField >= 0 ? quoteIdentifier(m_fields.at(m_orderField))
                                            : QStringLiteral("NULL");
    return QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid BETWEEN ? AND ? ORDER BY rowid")
        .arg(order, quoteIdentifier(m_table));
}

QString RecordSet::rowBoundsQuery() const
{
    // Each aggregate on its own: SQLite answers a lone min() or max() of the row key from the
    // ends of the table's tree, but both in one query from a walk through every page.
    const QString table = quoteIdentifier(m_table);
    return QStringLiteral("SELECT (SELECT min(rowid) FROM %1), (SELECT max(rowid) FROM %1)")
        .arg(table);
}

sqlite3 *RecordSet::connectionHandle() const
{
    const QVariant handle = m_db.driver()->handle();
    sqlite3 *connection = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                              ? *static_cast<sqlite3 *const *>(handle.constData())
                              : nullptr;
    if (!connection)
        throw DataError(DataError::Kind::Engine, QStringLiteral("SQLite n'est pas disponible."));
    return connection;
}

std::vector<RecordSet::Key> RecordSet::readKeySet(sqlite3 *connection, const QString &sql,
                                                  bool ordered, qint64 firstRow, qint64 lastRow)
{
    // Straight through SQLite's own interface: this one query reads a row per record, and the
    // Qt driver's per-value overhead would be most of the cost of opening a large directory.
    std::vector<Key> keys;
    sqlite3_stmt *statement = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &statement, nullptr)
        != SQLITE_OK)
        throw DataError(DataError::Kind::Engine, engineReason(connection));
    sqlite3_bind_int64(statement, 1, firstRow);
    sqlite3_bind_int64(statement, 2, lastRow);
    // A part of a large table has about a row per row key: room for them all at once saves
    // the copies of a growing list.
    if (firstRow > std::numeric_limits<qint64>::min() && lastRow < std::numeric_limits<qint64>::max()
        && firstRow <= lastRow)
        keys.reserve(std::size_t(std::min<quint64>(quint64(lastRow) - quint64(firstRow) + 1,
                                                    maxReservedKeys)));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        Key key{sqlite3_column_int64(statement, 0), {}, {}};
        switch (sqlite3_column_type(statement, 1)) {
        case SQLITE_INTEGER:
            key.value = QVariant(qlonglong(sqlite3_column_int64(statement, 1)));
            break;
        case SQLITE_FLOAT:
            key.value = QVariant(sqlite3_column_double(statement, 1));
            break;
        case SQLITE_TEXT:
            // SQLite keeps the text as UTF-8: Qt's decoder is faster than asking it for UTF-16.
            key.value = QVariant(QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)),
                sqlite3_column_bytes(statement, 1)));
            break;
        case SQLITE_BLOB:
            key.value = QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, 1)),
                                            sqlite3_column_bytes(statement, 1)));
            break;
        default:
            break;
        }
        key.order = orderKeyOf(key.value);
        keys.push_back(std::move(key));
    }
    const int finished = sqlite3_finalize(statement);
    if (step != SQLITE_DONE || finished != SQLITE_OK)
        throw DataError(DataError::Kind::Engine, engineReason(connection));
    if (!ordered)
        return keys;

    // Read in row order, so a stable sort keeps equal values in the table's order. The sort
    // moves numbers, not keys.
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
        Key held = std::move(keys[start]);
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
    return keys;
}

namespace {

// A connection of its own: a Qt connection belongs to the thread that made it.
sqlite3 *openReadOnly(const QByteArray &path)
{
    sqlite3 *connection = nullptr;
    if (sqlite3_open_v2(path.constData(), &connection, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        const QString reason = engineReason(connection);
        sqlite3_close(connection);
        throw DataError(DataError::Kind::Engine, reason);
    }
    sqlite3_busy_timeout(connection, busyTimeoutMs);
    // It reads each page once: a page cache of its own would only hold memory.
    sqlite3_exec(connection, "PRAGMA cache_size = -64", nullptr, nullptr, nullptr);
    return connection;
}

struct Closing
{
    sqlite3 *connection;
    ~Closing() { sqlite3_close(connection); }
};

// Rows of the table per reading thread, at the least: below that one thread reads faster than
// two start.
constexpr qint64 rowsPerThread = 10000;
// Beyond four, the merges cost more than the reading threads save.
constexpr unsigned maxReadingThreads = 4;

// The number of the merged list's first `count` entries that come from `a`, where equal entries
// of `a` come first: the point where two threads can each merge their part of the list.
template<typename T, typename Less>
std::size_t splitOfMerge(const std::vector<T> &a, const std::vector<T> &b, std::size_t count,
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

} // namespace

std::vector<RecordSet::Key> RecordSet::mergeKeySets(std::vector<Key> lower,
                                                    std::vector<Key> upper)
{
    // Equal keys of the lower rows come first, which keeps them in the table's order. The two
    // halves of the result are merged side by side.
    const auto less = [](const Key &a, const Key &b) { return a.order < b.order; };
    std::vector<Key> keys(lower.size() + upper.size());
    const std::size_t half = keys.size() / 2;
    const std::size_t fromLower = splitOfMerge(lower, upper, half, less);
    const std::size_t fromUpper = half - fromLower;
    auto secondHalf = std::async(std::launch::async, [&] {
        std::merge(std::make_move_iterator(lower.begin() + qsizetype(fromLower)),
                   std::make_move_iterator(lower.end()),
                   std::make_move_iterator(upper.begin() + qsizetype(fromUpper)),
                   std::make_move_iterator(upper.end()), keys.begin() + qsizetype(half), less);
    });
    std::merge(std::make_move_iterator(lower.begin()),
               std::make_move_iterator(lower.begin() + qsizetype(fromLower)),
               std::make_move_iterator(upper.begin()),
               std::make_move_iterator(upper.begin() + qsizetype(fromUpper)), keys.begin(), less);
    secondHalf.get();
    return keys;
}

std::vector<RecordSet::Key> RecordSet::readKeySetFromFile(const QByteArray &path,
                                                          const QString &sql, qint64 first,
                                                          qint64 last, bool ordered)
{
    sqlite3 *connection = openReadOnly(path);
    const Closing closing{connection};
    const quint64 span = quint64(last) - quint64(first);
    const unsigned threads = std::min<quint64>(
        {std::max(1u, std::thread::hardware_concurrency()), maxReadingThreads,
         std::max<quint64>(1, span / quint64(rowsPerThread))});
    if (!ordered || threads == 1)
        return readKeySet(connection, sql, ordered, first, last);

    // Parts by row key, read and sorted side by side, then merged two by two.
    std::vector<std::pair<qint64, qint64>> parts;
    for (unsigned part = 0; part < threads; ++part) {
        const qint64 from = qint64(quint64(first) + span / threads * part + (part ? 1 : 0));
        const qint64 to = part + 1 == threads ? last
                                              : qint64(quint64(first) + span / threads * (part + 1));
        parts.emplace_back(from, to);
    }
    std::vector<std::future<std::vector<Key>>> reading;
    for (std::size_t part = 1; part < parts.size(); ++part) {
        reading.push_back(std::async(std::launch::async, [&path, &sql, range = parts[part]] {
            sqlite3 *other = openReadOnly(path);
            const Closing closingOther{other};
            return readKeySet(other, sql, true, range.first, range.second);
        }));
    }
    std::vector<std::vector<Key>> sorted;
    sorted.push_back(readKeySet(connection, sql, true, parts.front().first, parts.front().second));
    for (auto &part : reading)
        sorted.push_back(part.get());
    while (sorted.size() > 1) {
        std::vector<std::future<std::vector<Key>>> merging;
        for (std::size_t i = 0; i + 1 < sorted.size(); i += 2)
            merging.push_back(std::async(std::launch::async, &RecordSet::mergeKeySets,
                                         std::move(sorted[i]), std::move(sorted[i + 1])));
        std::vector<std::vector<Key>> merged;
        for (auto &pair : merging)
            merged.push_back(pair.get());
        if (sorted.size() % 2)
            merged.push_back(std::move(sorted.back()));
        sorted = std::move(merged);
    }
    return std::move(sorted.front());
}

void RecordSet::loadKeys()
{
    m_keys = m_keysReading.valid() ? m_keysReading.get()
                                   : readKeySet(connectionHandle(), keySetQuery(),
                                                m_orderField >= 0,
                                                std::numeric_limits<qint64>::min(),
                                                std::numeric_limits<qint64>::max());
    m_indexOfRowValid = false;
}

bool RecordSet::eof() const
{
    return m_keys.empty() || m_place == Place::AfterLast;
}

bool RecordSet::bof() const
{
    return m_keys.empty() || m_place == Place::BeforeFirst;
}

void RecordSet::requireOpen() const
{
    if (!m_open)
        throw DataError(DataError::Kind::NotOpen, QStringLiteral("La base n'est pas ouverte."));
}

void RecordSet::requireRecords() const
{
    requireOpen();
    if (m_keys.empty())
        throw DataError(DataError::Kind::NoRecords, QStringLiteral("Aucun enregistrement."));
}

void RecordSet::place(Place where, int index)
{
    m_adding = false;
    m_place = where;
    m_index = index;
}

void RecordSet::moveFirst()
{
    requireRecords();
    place(Place::OnRecord, 0);
}

void RecordSet::moveLast()
{
    requireRecords();
    place(Place::OnRecord, recordCount() - 1);
}

void RecordSet::moveNext()
{
    requireRecords();
    switch (m_place) {
    case Place::BeforeFirst:
        place(Place::OnRecord, 0);
        return;
    case Place::OnRecord:
        if (m_index + 1 < recordCount())
            place(Place::OnRecord, m_index + 1);
        else
            place(Place::AfterLast);
        return;
    case Place::Deleted:
        if (m_index < recordCount())
            place(Place::OnRecord, m_index);
        else
            place(Place::AfterLast);
        return;
    case Place::AfterLast:
        throw DataError(DataError::Kind::BeyondEnd, QStringLiteral("Fin des enregistrements."));
    }
}

void RecordSet::movePrevious()
{
    requireRecords();
    switch (m_place) {
    case Place::AfterLast:
        place(Place::OnRecord, recordCount() - 1);
        return;
    case Place::OnRecord:
    case Place::Deleted:
        if (m_index - 1 >= 0)
            place(Place::OnRecord, m_index - 1);
        else
            place(Place::BeforeFirst);
        return;
    case Place::BeforeFirst:
        throw DataError(DataError::Kind::BeyondEnd,
                        QStringLiteral("Début des enregistrements."));
    }
}

void RecordSet::findFirst(const QString &field, const QVariant &value)
{
    requireOpen();
    const std::optional<int> index = fieldIndex(field);
    if (!index)
        throw unknownField(field);
    m_noMatch = true;
    if (m_keys.empty())
        return;

    const int found = *index == m_orderField ? findInOrder(value) : -1;
    if (found >= 0) {
        m_noMatch = false;
        place(Place::OnRecord, found);
        return;
    }

    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT rowid FROM %1 WHERE %2 = ?")
                           .arg(quoteIdentifier(m_table), quoteIdentifier(m_fields.at(*index)))))
        throwEngine(query);
    query.addBindValue(value);
    if (!query.exec())
        throwEngine(query);
    int first = -1;
    while (query.next()) {
        const int at = indexOfRow(query.value(0).toLongLong());
        if (at >= 0 && (first < 0 || at < first))
            first = at;
    }
    query.finish();
    if (first >= 0) {
        m_noMatch = false;
        place(Place::OnRecord, first);
    }
}

int RecordSet::findInOrder(const QVariant &value) const
{
    // Searching the field that orders the set: the matches stand together where the value's
    // key falls, so a binary search finds the first without asking SQLite for every match.
    const OrderKey key = orderKeyOf(value);
    const auto begin = std::lower_bound(m_keys.begin(), m_keys.end(), key,
                                        [](const Key &a, const OrderKey &k) { return a.order < k; });
    for (auto at = begin; at != m_keys.end() && at->order == key; ++at) {
        const int index = int(at - m_keys.begin());
        if (sameValue(storedValue(index, m_orderField), value))
            return index;
    }
    return -1;
}

QVariant RecordSet::storedValue(int index, int field) const
{
    if (field == m_orderField)
        return m_keys[std::size_t(index)].value;
    const qint64 rowId = m_keys[std::size_t(index)].rowId;
    if (const auto cached = m_rows.constFind(rowId); cached != m_rows.constEnd())
        return cached->at(field);
    // One value, not a block: a search looks at one or two records where it lands.
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE rowid = ?")
                           .arg(quoteIdentifier(m_fields.at(field)), quoteIdentifier(m_table))))
        throwEngine(query);
    query.addBindValue(rowId);
    if (!query.exec())
        throwEngine(query);
    const QVariant value = query.next() ? query.value(0) : QVariant();
    query.finish();
    return value;
}

bool RecordSet::sameValue(const QVariant &stored, const QVariant &wanted)
{
    // As SQLite's "=": numbers by value, text letter for letter, Null equal to nothing.
    if (stored.isNull() || wanted.isNull())
        return false;
    const auto numeric = [](const QVariant &v) {
        const int type = v.typeId();
        return type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::Double;
    };
    if (numeric(stored) && numeric(wanted))
        return stored.toDouble() == wanted.toDouble();
    if (numeric(stored) != numeric(wanted))
        return false;
    return stored.toString() == wanted.toString();
}

int RecordSet::indexOfRow(qint64 rowId) const
{
    if (!m_indexOfRowValid) {
        m_indexOfRow.clear();
        m_indexOfRow.reserve(qsizetype(m_keys.size()));
        for (int i = 0; i < recordCount(); ++i)
            m_indexOfRow.insert(m_keys[std::size_t(i)].rowId, i);
        m_indexOfRowValid = true;
    }
    return m_indexOfRow.value(rowId, -1);
}

void RecordSet::addNew()
{
    requireOpen();
    m_adding = true;
}

void RecordSet::cancelNew()
{
    m_adding = false;
}

void RecordSet::deleteCurrent()
{
    requireOpen();
    if (!hasCurrent())
        throw noCurrentRecord();
    const qint64 rowId = m_keys[std::size_t(m_index)].rowId;
    QSqlQuery query(m_db);
    if (!query.prepare(QStringLiteral("DELETE FROM %1 WHERE rowid = ?").arg(quoteIdentifier(m_table))))
        throwEngine(query);
    query.addBindValue(rowId);
    if (!query.exec())
        throwEngine(query);
    m_keys.erase(m_keys.begin() + m_index);
    m_rows.remove(rowId);
    m_indexOfRowValid = false;
    m_place = Place::Deleted;
}

std::optional<int> RecordSet::fieldIndex(const QString &name) const
{
    // Walks ask for the same field at every record: each spelling is matched once.
    if (const auto known = m_fieldOfName.constFind(name); known != m_fieldOfName.constEnd())
        return *known;
    for (int i = 0; i < m_fields.size(); ++i) {
        if (m_fields.at(i).compare(name, Qt::CaseInsensitive) == 0) {
            m_fieldOfName.insert(name, i);
            return i;
        }
    }
    return std::nullopt;
}

QVariant RecordSet::value(const QString &field) const
{
    const std::optional<int> index = fieldIndex(field);
    if (!index)
        throw unknownField(field);
    return value(*index);
}

void RecordSet::appendValuesOnward(const QString &field, QVariantList &values)
{
    const std::optional<int> index = fieldIndex(field);
    if (!index)
        throw unknownField(field);
    requireOpen();
    while (hasCurrent()) {
        if (*index == m_orderField) {
            // The key set holds the order field's values: the rest of the walk reads nothing.
            const int count = recordCount();
            values.reserve(values.size() + (count - m_index));
            for (int i = m_index; i < count; ++i)
                values.append(m_keys[std::size_t(i)].value);
            place(Place::AfterLast);
            return;
        }
        values.append(value(*index));
        moveNext();
    }
}

QVariant RecordSet::value(int field) const
{
    requireOpen();
    if (m_adding)
        return {};
    if (m_place != Place::OnRecord)
        throw noCurrentRecord();
    if (field == m_orderField)
        return m_keys[std::size_t(m_index)].value;
    return currentRow().value(field);
}

const QVector<QVariant> &RecordSet::currentRow() const
{
    return rowAt(m_index);
}

const QVector<QVariant> &RecordSet::rowAt(int index) const
{
    const qint64 rowId = m_keys[std::size_t(index)].rowId;
    auto found = m_rows.constFind(rowId);
    if (found == m_rows.constEnd()) {
        fetchBlockAround(index);
        found = m_rows.constFind(rowId);
        if (found == m_rows.constEnd()) {
            // Removed by another program since the set opened: it reads as all Null.
            found = m_rows.insert(rowId, QVector<QVariant>(m_fields.size()));
        }
    }
    return *found;
}

void RecordSet::fetchBlockAround(int index) const
{
    // Aligned blocks serve walks in both directions equally.
    const int start = index - index % blockSize;
    const int end = std::min(start + blockSize, recordCount());
    m_rows.clear();
    QByteArray rowIds = "[";
    for (int at = start; at < end; ++at) {
        if (at > start)
            rowIds += ',';
        rowIds += QByteArray::number(m_keys[std::size_t(at)].rowId);
    }
    rowIds += ']';
    m_fetchBlock.bindValue(0, QString::fromLatin1(rowIds));
    if (!m_fetchBlock.exec())
        throwEngine(m_fetchBlock);
    while (m_fetchBlock.next()) {
        QVector<QVariant> row(m_fields.size());
        for (int f = 0; f < m_fields.size(); ++f)
            row[f] = m_fetchBlock.value(f + 1);
        m_rows.insert(m_fetchBlock.value(0).toLongLong(), row);
    }
    m_fetchBlock.finish();
}

void RecordSet::write(const QVector<FieldValue> &values)
{
    requireOpen();
    if (!m_adding && m_place != Place::OnRecord)
        throw noCurrentRecord();

    QSqlQuery query(m_db);
    QStringList columns;
    for (const FieldValue &v : values)
        columns << quoteIdentifier(m_fields.at(v.field));

    if (m_adding) {
        QString sql;
        if (values.isEmpty()) {
            sql = QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quoteIdentifier(m_table));
        } else {
            QStringList marks;
            for (int i = 0; i < values.size(); ++i)
                marks << QStringLiteral("?");
            sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(quoteIdentifier(m_table), columns.join(QLatin1String(", ")),
                           marks.join(QLatin1String(", ")));
        }
        if (!query.prepare(sql))
            throwEngine(query);
        for (const FieldValue &v : values)
            query.addBindValue(v.value);
        if (!query.exec())
            throwEngine(query);
        const qint64 rowId = query.lastInsertId().toLongLong();
        query.finish();

        // Read the stored record back: the table's defaults may have filled other fields.
        QVector<QVariant> row(m_fields.size());
        if (!query.prepare(QStringLiteral("SELECT * FROM %1 WHERE rowid = ?")
                               .arg(quoteIdentifier(m_table))))
            throwEngine(query);
        query.addBindValue(rowId);
        if (!query.exec())
            throwEngine(query);
        if (query.next()) {
            for (int f = 0; f < m_fields.size(); ++f)
                row[f] = query.value(f);
        }
        query.finish();

        const QVariant orderValue = m_orderField >= 0 ? row.at(m_orderField) : QVariant();
        const Key key{rowId, orderKeyOf(orderValue), orderValue};
        insertKey(key);
        m_rows.insert(rowId, row);
        return;
    }

    if (values.isEmpty())
        return;
    QStringList assignments;
    for (const QString &column : std::as_const(columns))
        assignments << column + QStringLiteral(" = ?");
    if (!query.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ?")
                           .arg(quoteIdentifier(m_table), assignments.join(QLatin1String(", ")))))
        throwEngine(query);
    for (const FieldValue &v : values)
        query.addBindValue(v.value);
    const qint64 rowId = m_keys[std::size_t(m_index)].rowId;
    query.addBindValue(rowId);
    if (!query.exec())
        throwEngine(query);
    // The record keeps its place until the set is opened again, as a dynaset does.
    QVector<QVariant> row = currentRow();
    for (const FieldValue &v : values) {
        row[v.field] = v.value;
        if (v.field == m_orderField)
            m_keys[std::size_t(m_index)].value = v.value;
    }
    m_rows.insert(rowId, row);
}

void RecordSet::insertKey(const Key &key)
{
    // After the records of equal order value: those came earlier in the table.
    const auto at = std::upper_bound(m_keys.begin(), m_keys.end(), key,
                                     [](const Key &a, const Key &b) { return a.order < b.order; });
    const int index = int(at - m_keys.begin());
    m_keys.insert(at, key);
    m_indexOfRowValid = false;
    place(Place::OnRecord, index);
}

void RecordSet::throwEngine(const QSqlQuery &query) const
{
    throw DataError(DataError::Kind::Engine, engineReason(query.lastError()));
}

} // namespace morvane::data
