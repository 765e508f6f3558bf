/*
 * Walks an SQLite table over a sorted list of row keys held in memory, fetching the rows
 * themselves in blocks as they are asked for. The constructor resolves the names and prepares the
 * block query; the keys are read then, or later through readKeysInBackground() and readKeys(). The
 * position is a Place with an index into the keys, and the moves set it through place(). Writes go
 * to the file through the writer first, then the keys and the row cache are brought into line;
 * whatever changes the keys must mark the map from row key to index invalid.
 */
#include "data/recordset.h"

#include "data/database.h"
#include "data/dataerror.h"
#include "data/keyset.h"
#include "data/sqlite.h"
#include "data/sqltext.h"

#include <QSqlError>

#include <algorithm>
#include <chrono>

namespace morvane::data {

namespace {

// Rows fetched per query as moves reach them: large enough that a walk costs little per
// record, small enough that a single move reads little.
constexpr int blockSize = 256;

DataError noCurrentRecord()
{
    return DataError(DataError::Kind::NoCurrentRecord,
                     QStringLiteral("Aucun enregistrement courant."));
}

enum class Affinity { Text, Integer, Numeric };

// The order of the tests decides: "POINT" contains INT and is Integer, "VARCHAR(20)" is Text,
// "DECIMAL(8,2)" falls through to Numeric. Untyped and blob columns count as Text here, so
// readFields() does not mark them numeric.
Affinity affinityOf(const QString &declaredType)
{
    // SQLite's affinity rules, in its order: INT, then text, blob and real types, else numeric.
    const QString type = declaredType.toUpper();
    if (type.contains(QLatin1String("INT")))
        return Affinity::Integer;
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB"))
        || type.contains(QLatin1String("TEXT")))
        return Affinity::Text;
    if (type.isEmpty() || type.contains(QLatin1String("BLOB")))
        return Affinity::Text;
    if (type.contains(QLatin1String("REAL")) || type.contains(QLatin1String("FLOA"))
        || type.contains(QLatin1String("DOUB")))
        return Affinity::Numeric;
    // Numeric affinity; dates are kept as text even where a column is declared DATE.
    if (type.contains(QLatin1String("DATE")) || type.contains(QLatin1String("TIME")))
        return Affinity::Text;
    return Affinity::Numeric;
}

} // namespace

// The steps build on each other: the fields need the table's name as the file spells it, the
// writer needs both, and the order field is looked up among the fields. m_open is set only once
// nothing before it has thrown. The order field must be known before any keys are read, as they
// are sorted by it.
RecordSet::RecordSet(const QSqlDatabase &db, const RecordSource &source, Reading reading)
    : m_db(db)
{
    findTable(source.table);
    readFields();
    m_writer.emplace(m_db, m_table, m_fields);
    if (!source.orderField.isEmpty())
        setOrderField(source.orderField);
    prepareFetchBlock();
    m_open = true;
    if (reading == Reading::Now)
        readKeys();
}

void RecordSet::findTable(const QString &name)
{
    QSqlError refused;
    const std::optional<QStringList> tables = tableNames(m_db, &refused);
    if (!tables)
        throwEngine(refused);
    m_table = matchName(*tables, name);
    if (m_table.isEmpty())
        throw DataError(DataError::Kind::UnknownField,
                        QStringLiteral("La table « %1 » n'existe pas.").arg(name),
                        name,
                        {});
}

void RecordSet::readFields()
{
    QSqlError refused;
    const std::optional<QList<FieldInfo>> fields = tableInfo(m_db, m_table, &refused);
    if (!fields)
        throwEngine(refused);
    int keyFields = 0;
    for (const FieldInfo &field : *fields) {
        // m_fields, m_numeric and m_whole grow together, one entry per column, so that one field
        // index serves all three.
        m_fields << field.name;
        const Affinity affinity = affinityOf(field.declaredType);
        m_numeric << (affinity != Affinity::Text);
        m_whole << (affinity == Affinity::Integer);
        if (field.primaryKey > 0) {
            ++keyFields;
            // The type must be exactly INTEGER: SQLite makes no alias of the row key from a
            // primary key declared INT or BIGINT.
            if (field.declaredType.compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0)
                m_rowIdField = int(m_fields.size()) - 1;
        }
    }
    // Only a lone INTEGER PRIMARY KEY stands for the row key itself.
    if (keyFields != 1)
        m_rowIdField = -1;
}

void RecordSet::setOrderField(const QString &name)
{
    const std::optional<int> order = fieldIndex(name);
    if (!order)
        throw DataError(DataError::Kind::UnknownField,
                        QStringLiteral("Le champ « %1 » n'existe pas dans la table « %2 ».")
                            .arg(name, m_table),
                        m_table,
                        name);
    m_orderField = *order;
}

void RecordSet::prepareFetchBlock()
{
    QStringList columns;
    for (const QString &field : std::as_const(m_fields))
        columns << quoteIdentifier(field);
    // The block's row keys go as one bound list: a statement with a placeholder per row costs
    // the Qt driver more to prepare than the whole opening of a small table.
    m_fetchBlock = QSqlQuery(m_db);
    m_fetchBlock.setForwardOnly(true);
    // Column 0 is the row key, so field f stands in column f + 1; fetchBlockAround() counts on
    // that. The IN gives no order, and the key in each result is what tells whose row it is.
    if (!m_fetchBlock.prepare(
            QStringLiteral(
                "SELECT rowid, %1 FROM %2 WHERE rowid IN (SELECT value FROM json_each(?))")
                .arg(columns.join(QLatin1String(", ")), quoteIdentifier(m_table))))
        throwEngine(m_fetchBlock);
}

// Does nothing when the keys are read or a reading is already under way, which a valid future
// shows. The wait of zero seconds only asks whether the result is there and does not block.
void RecordSet::readKeysInBackground()
{
    if (!m_open || m_keysRead || m_keysReading.valid())
        return;
    m_keysReading = readKeySetInBackground(m_db, m_table, orderFieldName());
    // A small table's keys are read already: the set stands on its first record at once.
    if (m_keysReading.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        readKeys();
}

// The flag is set only after loadKeys() has returned, so a reading that throws leaves the set
// unread and a later call tries again. A set with records then stands on the first one.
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

// Replacing the query lets go of its prepared statement. A begun record already kept in the file
// stays there: only its key is forgotten here, whereas cancelNew() removes the row.
void RecordSet::close()
{
    m_fetchBlock = QSqlQuery();
    m_rows.clear();
    m_keys.clear();
    m_keptRow.reset();
    m_open = false;
}

// Reads the keys anew and finds the current record again by its row key, since its old index means
// nothing in the new list. The answer is false only when that record is gone, was not stored
// again, and no addition was under way.
bool RecordSet::reread(IfGone ifGone)
{
    requireOpen();
    if (!m_keysRead)
        return true; // read whole, and anew, by the first operation
    const std::optional<qint64> under = m_place == Place::OnRecord && !m_keys.empty()
                                            ? std::optional(m_keys[std::size_t(m_index)].rowId)
                                            : std::nullopt;
    // What is stored again if the record is gone: the record as the set knows it.
    std::optional<QVector<QVariant>> known;
    // Must be copied before the keys are replaced and the cache is cleared, as currentRow()
    // depends on both.
    if (under && ifGone == IfGone::StoreAgain)
        known = currentRow();
    // place() ends an addition, so the flag is saved here and put back after each placement below.
    const bool adding = m_adding;
    const Place before = m_place;
    m_keys = readKeySet(m_db, m_table, orderFieldName());
    m_rows.clear();
    m_indexOfRowValid = false;
    if (!under) {
        place(before);
        m_adding = adding;
        return true;
    }
    int index = indexOfRow(*under);
    if (index < 0 && known) {
        // The new keys were read before this insertion and do not hold the record, so its key is
        // added by hand. It has a new row key, which is also written into the copy where a field
        // stands for that key.
        const qint64 rowId = insertWhole(*known);
        QVector<QVariant> row = *known;
        if (m_rowIdField >= 0)
            row[m_rowIdField] = rowId;
        const QVariant orderValue = m_orderField >= 0 ? row.at(m_orderField) : QVariant();
        insertKey({rowId, OrderKey::of(orderValue), orderValue});
        m_rows.insert(rowId, row);
        index = indexOfRow(rowId);
    }
    if (index < 0) {
        place(Place::Deleted);
        m_adding = adding;
        return adding;
    }
    place(Place::OnRecord, index);
    m_adding = adding;
    return true;
}

// Compares the row as the set knows it with a fresh reading from the file. An empty list means
// nothing has changed; nullopt means the row is no longer there.
std::optional<QVector<int>> RecordSet::fieldsChangedInFile() const
{
    requireOpen();
    if (!hasCurrent())
        throw noCurrentRecord();
    const QVector<QVariant> &known = currentRow();
    const std::optional<QVector<QVariant>> now = m_writer->find(m_keys[std::size_t(m_index)].rowId);
    if (!now)
        return std::nullopt;
    QVector<int> changed;
    for (int f = 0; f < m_fields.size(); ++f) {
        const QVariant &was = known.at(f);
        const QVariant &is = now->at(f);
        // sameValue() never calls two Nulls equal, so Null is settled first: Null against Null is
        // no change, Null against a value is one.
        if (was.isNull() != is.isNull() || (!was.isNull() && !sameValue(was, is)))
            changed.push_back(f);
    }
    return changed;
}

// The field that stands for the row key is left out, because the record is to get a new key. The
// callers put the returned key into their own copy of the row.
qint64 RecordSet::insertWhole(const QVector<QVariant> &row)
{
    QVector<FieldValue> whole;
    for (int f = 0; f < m_fields.size(); ++f) {
        if (f != m_rowIdField && !row.at(f).isNull())
            whole.push_back({f, row.at(f)});
    }
    return m_writer->insert(whole);
}

// For a row key that is not in the set, the place and an addition under way stay as they were.
bool RecordSet::moveToRow(qint64 rowId)
{
    requireOpen();
    const int index = indexOfRow(rowId);
    if (index < 0)
        return false;
    place(Place::OnRecord, index);
    return true;
}

// The reread gives the new record its sorted position while the current record, found again by its
// key, stays current. If the keys are not read yet, it does nothing and the later reading finds
// the record.
void RecordSet::insertBeside(const QVector<FieldValue> &values)
{
    requireOpen();
    m_writer->insert(values);
    reread();
}

void RecordSet::loadKeys()
{
    // get() leaves the future invalid even when it throws the background reading's error, so a
    // further try reads directly on m_db.
    m_keys = m_keysReading.valid() ? m_keysReading.get()
                                   : readKeySet(m_db, m_table, orderFieldName());
    m_indexOfRowValid = false;
}

std::optional<qint64> RecordSet::currentRowId() const
{
    if (!hasCurrent())
        return std::nullopt;
    return m_keys[std::size_t(m_index)].rowId;
}

QString RecordSet::orderFieldName() const
{
    return m_orderField >= 0 ? m_fields.at(m_orderField) : QString();
}

// On an empty set both eof() and bof() hold, whatever the place is.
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

// Every placement ends an addition. Code that must carry one across has to save m_adding first, as
// reread() does.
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

// Stepping off the last record is allowed and leads to AfterLast; only a further step from there
// throws.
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
    // The deletion moved the following record into the gap, so m_index already names the next one.
    // With five records and index 2 deleted, this stands on index 2, formerly 3; with index 4
    // deleted, four are left and the set goes to AfterLast.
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
    // After a deletion the record before the gap is still one below m_index, so both cases step
    // alike.
    case Place::OnRecord:
    case Place::Deleted:
        if (m_index - 1 >= 0)
            place(Place::OnRecord, m_index - 1);
        else
            place(Place::BeforeFirst);
        return;
    case Place::BeforeFirst:
        throw DataError(DataError::Kind::BeyondEnd, QStringLiteral("Début des enregistrements."));
    }
}

void RecordSet::findFirst(const QString &field, const QVariant &value)
{
    requireOpen();
    const std::optional<int> index = fieldIndex(field);
    if (!index)
        throw unknownField(field);
    // Set before any search, so that a search without a match leaves the flag up and the place
    // untouched.
    m_noMatch = true;
    if (m_keys.empty())
        return;

    // A miss among the keys is not final, and the query below still asks the file. SQLite applies
    // the column's affinity, so a search for the text "12" can match the number 12 there, which
    // sameValue() would refuse.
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
    // SQLite promises no order for the matches, so the one standing earliest in the set is chosen:
    // of positions 7 and 3, it is 3. Rows added to the file since the keys were read have no
    // position and are passed over.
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
    const OrderKey key = OrderKey::of(value);
    const auto begin = std::lower_bound(m_keys.begin(),
                                        m_keys.end(),
                                        key,
                                        [](const RowKey &a, const OrderKey &k) {
                                            return a.order < k;
                                        });
    // Equal order keys are not proof of equal values: write() changes an entry's value and leaves
    // its order key as it was. So the whole run of equal keys is checked value by value.
    for (auto at = begin; at != m_keys.end() && at->order == key; ++at) {
        const int index = int(at - m_keys.begin());
        if (sameValue(storedValue(index, m_orderField), value))
            return index;
    }
    return -1;
}

// Takes the cheapest source first: the key list for the order field, then a cached row, then a
// query for the single value. A row that is no longer in the file gives Null.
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
    // The integer 3 and the double 3.0 are equal here, while 3 and the text "3" are not, as no
    // column affinity takes part.
    if (numeric(stored) && numeric(wanted))
        return stored.toDouble() == wanted.toDouble();
    if (numeric(stored) != numeric(wanted))
        return false;
    return stored.toString() == wanted.toString();
}

// The map is rebuilt by one pass over the keys at the first lookup after a change, then serves
// until the flag is cleared again. Code that alters m_keys without clearing it would get wrong
// positions. A missing row key gives -1.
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

// The place and index stay, so that cancelNew() leaves the set on the record it was on.
void RecordSet::addNew()
{
    requireOpen();
    m_adding = true;
}

void RecordSet::cancelNew()
{
    if (m_keptRow) {
        m_writer->remove(*m_keptRow);
        m_keptRow.reset();
    }
    m_adding = false;
}

// Stores the unfinished record in the file but not in the key list, so moves do not meet it.
// m_keptRow remembers its row key until write() completes the record, or cancelNew() or
// unkeepBegun() removes it.
void RecordSet::keepBegun(const QVector<FieldValue> &values)
{
    requireOpen();
    if (!m_adding)
        throw noCurrentRecord();
    if (m_keptRow && m_writer->update(*m_keptRow, values))
        return;
    // Not yet in the file, or removed from it by another program meanwhile: written anew.
    m_keptRow = m_writer->insert(values);
}

// Takes the row out of the file but leaves m_adding alone, so the addition itself goes on.
void RecordSet::unkeepBegun()
{
    if (!m_keptRow)
        return;
    m_writer->remove(*m_keptRow);
    m_keptRow.reset();
}

void RecordSet::deleteCurrent()
{
    requireOpen();
    if (!hasCurrent())
        throw noCurrentRecord();
    const qint64 rowId = m_keys[std::size_t(m_index)].rowId;
    // The file comes first: if the removal throws, the keys and the cache still describe the
    // record as present.
    m_writer->remove(rowId);
    m_keys.erase(m_keys.begin() + m_index);
    m_rows.remove(rowId);
    m_indexOfRowValid = false;
    // Set directly, without place(), because m_index has to keep marking the gap for moveNext()
    // and movePrevious().
    m_place = Place::Deleted;
}

std::optional<int> RecordSet::fieldIndex(const QString &name) const
{
    // Walks ask for the same field at every record: each spelling is matched once.
    if (const auto known = m_fieldOfName.constFind(name); known != m_fieldOfName.constEnd())
        return *known;
    const qsizetype found = matchIndex(m_fields, name);
    // Only names that were found are remembered; an unknown one is matched afresh each time.
    if (found < 0)
        return std::nullopt;
    m_fieldOfName.insert(name, int(found));
    return int(found);
}

QVariant RecordSet::value(const QString &field) const
{
    const std::optional<int> index = fieldIndex(field);
    if (!index)
        throw unknownField(field);
    return value(*index);
}

// Gathers the field from the current record to the last and leaves the set after it, as a loop of
// value() and moveNext() does. Without a current record nothing is appended.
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
            // Standing on index 2 of 5, this appends the values of entries 2, 3 and 4.
            for (int i = m_index; i < count; ++i)
                values.append(m_keys[std::size_t(i)].value);
            place(Place::AfterLast);
            return;
        }
        values.append(value(*index));
        moveNext();
    }
}

// During an addition every field reads as Null, whatever record lies underneath. The order field
// is answered from the key list, so a walk that reads only that field fetches no rows.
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

// The reference points into the cache, which the next block fetch clears. A caller that goes on to
// fetch or change rows has to copy the row first, as write() and reread() do.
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
    // Dropping the previous block keeps the cache near one block in size, however long the walk
    // is.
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
    // Resets the statement, so that it holds no read lock on the file while idle; it stays
    // prepared for the next block.
    m_fetchBlock.finish();
}

// Completes an addition, or changes the current record. The result is true only when the record
// had vanished from the file and was stored again under a new row key.
bool RecordSet::write(const QVector<FieldValue> &values)
{
    requireOpen();
    if (!m_adding && m_place != Place::OnRecord)
        throw noCurrentRecord();

    if (m_adding) {
        qint64 rowId = 0;
        // A record kept earlier is completed in its own row, and with no further values it is
        // taken as it stands. If none was kept, or its row has gone and the update finds nothing,
        // the values are inserted as a new row.
        if (m_keptRow && (values.isEmpty() || m_writer->update(*m_keptRow, values)))
            rowId = *m_keptRow;
        else
            rowId = m_writer->insert(values);
        m_keptRow.reset();

        // Read the stored record back: the table's defaults may have filled other fields.
        const QVector<QVariant> row = m_writer->read(rowId);

        const QVariant orderValue = m_orderField >= 0 ? row.at(m_orderField) : QVariant();
        const RowKey key{rowId, OrderKey::of(orderValue), orderValue};
        // This also puts the set on the new record and, through place(), ends the addition.
        insertKey(key);
        m_rows.insert(rowId, row);
        return false;
    }

    if (values.isEmpty())
        return false;
    qint64 rowId = m_keys[std::size_t(m_index)].rowId;
    // The record as it was read, with the changes: what is stored again if it is gone.
    QVector<QVariant> row = currentRow();
    for (const FieldValue &v : values)
        row[v.field] = v.value;
    bool storedAgain = false;
    if (!m_writer->update(rowId, values)) {
        const qint64 newRowId = insertWhole(row);
        if (m_rowIdField >= 0)
            row[m_rowIdField] = newRowId;
        // The entry keeps its position and only its row key is exchanged, so the cached row under
        // the old key goes and the map has to be rebuilt.
        m_rows.remove(rowId);
        m_keys[std::size_t(m_index)].rowId = newRowId;
        m_indexOfRowValid = false;
        rowId = newRowId;
        storedAgain = true;
    }
    // The record keeps its place until the set is opened again, as a dynaset does.
    for (const FieldValue &v : values) {
        // The entry's order key must stay as it is: the list is sorted by it, and the binary
        // searches in findInOrder() and insertKey() need that order unbroken.
        if (v.field == m_orderField)
            m_keys[std::size_t(m_index)].value = v.value;
    }
    m_rows.insert(rowId, row);
    return storedAgain;
}

// Among order values A, B, B, C a new B goes to index 3, just before C. With no order field every
// key is Null, so the record goes to the end.
void RecordSet::insertKey(const RowKey &key)
{
    // After the records of equal order value: those came earlier in the table.
    const auto at
        = std::upper_bound(m_keys.begin(), m_keys.end(), key, [](const RowKey &a, const RowKey &b) {
              return a.order < b.order;
          });
    // Taken before the insertion, which may move the vector's storage and leaves the iterator
    // invalid.
    const int index = int(at - m_keys.begin());
    m_keys.insert(at, key);
    m_indexOfRowValid = false;
    place(Place::OnRecord, index);
}

void RecordSet::throwEngine(const QSqlQuery &query) const
{
    throwEngine(query.lastError());
}

void RecordSet::throwEngine(const QSqlError &error) const
{
    throw engineError(error, m_db);
}

} // namespace morvane::data
