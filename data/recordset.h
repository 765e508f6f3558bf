#pragma once

#include "data/keyset.h"
#include "data/recordsource.h"
#include "data/rowwriter.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <future>
#include <optional>

namespace morvane::data {

// A cursor over one SQLite table in the order of its record source, with at most one current
// record. It is a keyset: opening reads each record's row key and order value once; the fields
// of the records are read a block at a time as moves reach them, so no move re-reads the table.
//
// Every operation that fails throws DataError. Pending changes are the data source's business:
// this class stores what it is given, when it is told to.
class RecordSet
{
public:
    enum class Reading {
        Now,
        WhenAsked, // begun by readKeysInBackground(), or read by the first operation
    };

    // Opens `source` on `db`, resolving the table and the order field without regard to case,
    // and reads the key set now or leaves it for later. Throws DataError
    // (UnknownField, Engine) when the table or field does not exist.
    RecordSet(const QSqlDatabase &db, const RecordSource &source, Reading reading = Reading::Now);
    RecordSet(const RecordSet &) = delete;
    RecordSet &operator=(const RecordSet &) = delete;
    ~RecordSet();

    bool isOpen() const { return m_open; }
    // Reads the key set if it was left for later, and stands on the first record. Throws Engine.
    void readKeys();
    // Begins reading the key set on connections of its own, unless it is read or being read.
    // Throws Engine.
    void readKeysInBackground();
    void close();
    // Reads the key set and the records again after another program changed the file, with
    // the same record current (found by its row key) or begun. Returns false when the current
    // record is gone: the set then stands as after deleteCurrent(), unless asked to store it
    // again, whole, as the set last read or wrote it, as write() does with a record removed
    // meanwhile; it then stays current under its new key. Throws Engine.
    enum class IfGone { Leave, StoreAgain };
    bool reread(IfGone ifGone = IfGone::Leave);
    // The fields of the current record whose value in the file differs from the one the set
    // last read or wrote, as another program leaves them; nullopt when the file no longer has
    // the record. Throws Engine, NoCurrentRecord.
    std::optional<QVector<int>> fieldsChangedInFile() const;
    // Makes the record of this row key current; false, and nothing moves, when no record of
    // the set has it.
    bool moveToRow(qint64 rowId);

    int recordCount() const { return int(m_keys.size()); }
    // True when the set is empty, or after a move past the last record.
    bool eof() const;
    // True when the set is empty, or after a move before the first record.
    bool bof() const;
    // True when the last findFirst found no record.
    bool noMatch() const { return m_noMatch; }
    // A stored record is current (not during addNew, not after Delete or past an end).
    bool hasCurrent() const { return !m_adding && m_place == Place::OnRecord; }
    bool isAdding() const { return m_adding; }

    // Throw NoRecords in an empty set; moveNext/movePrevious throw BeyondEnd past an end.
    void moveFirst();
    void moveLast();
    void moveNext();
    void movePrevious();
    // The first record in order whose field equals value becomes current; when none does,
    // noMatch() is true and the current record stays. Throws UnknownField.
    void findFirst(const QString &field, const QVariant &value);

    // Whether a record of the set has this value in the field that orders it, as findFirst()
    // on that field would find it; no move.
    bool holdsOrderValue(const QVariant &value) const { return findInOrder(value) >= 0; }

    // Begins a new record; none is current until it is stored or given up.
    void addNew();
    // Gives up the begun record; the record current before addNew is current again. A begun
    // record kept in the file is removed from it. Throws Engine when SQLite refuses, and the
    // record stays begun.
    void cancelNew();
    // Removes the current record; none is current until the next move, which starts from its
    // place. Throws NoCurrentRecord.
    void deleteCurrent();

    // A field's index (without regard to case, accented letters included), or nullopt.
    std::optional<int> fieldIndex(const QString &name) const;
    QString fieldName(int field) const { return m_fields.at(field); }
    QString table() const { return m_table; }
    // The current record's row key and the field that orders the set, for telling the user
    // which record is meant; nullopt / empty where there is none.
    std::optional<qint64> currentRowId() const;
    QString orderFieldName() const;
    // Whether the field holds numbers (SQLite's integer, real or numeric affinity).
    bool isNumeric(int field) const { return m_numeric.at(field); }
    // Whether the field holds whole numbers only (SQLite's integer affinity, as a week number).
    bool takesWholeNumbers(int field) const { return m_whole.at(field); }

    // The field's value in the current record (Null in a begun record until stored). Throws
    // UnknownField, NoCurrentRecord.
    QVariant value(const QString &field) const;
    QVariant value(int field) const;
    // A walk in one call: appends the field's value of the current record and of each record
    // after it, as value() and moveNext() in turn would, and stands past the last record. A
    // record that cannot be read stays current, and the error is thrown with the values before
    // it appended. Throws UnknownField.
    void appendValuesOnward(const QString &field, QVariantList &values);

    using FieldValue = data::FieldValue;
    // Writes the values into the current record, or stores the begun record, which then stands
    // in its place in the order and becomes current. Throws Engine when SQLite refuses.
    // A record that another program removed meanwhile is stored again, whole, as a new record
    // in its place, and true is returned: the change is kept, not lost with it.
    bool write(const QVector<FieldValue> &values);
    // Writes a new record with these values beside the set, which keeps its current record and
    // takes the new one in its order. Throws Engine.
    void insertBeside(const QVector<FieldValue> &values);
    // Writes the values of the begun record into the file while it stays begun: not in the
    // order, not current, and still given up by cancelNew(), so that a crash loses nothing and
    // the set stands where the move alone would put it. The values are every field given text
    // since the record was begun, so that a record another program removed meanwhile is
    // written whole again. The caller stores or gives up the record before any move, which
    // would leave it in the file outside the set. Throws Engine.
    void keepBegun(const QVector<FieldValue> &values);
    // Removes the begun record from the file, where keepBegun() put it; it stays begun.
    void unkeepBegun();

private:
    enum class Place { BeforeFirst, OnRecord, AfterLast, Deleted };

    // The steps of opening, in their order: each throws a DataError where the file refuses.
    void findTable(const QString &name);
    void readFields();
    void setOrderField(const QString &name);
    void prepareFetchBlock();

    void loadKeys();
    void requireOpen() const;
    void requireRecords() const;
    void place(Place where, int index = 0);
    const QVector<QVariant> &currentRow() const;
    const QVector<QVariant> &rowAt(int index) const;
    int findInOrder(const QVariant &value) const;
    QVariant storedValue(int index, int field) const;
    static bool sameValue(const QVariant &stored, const QVariant &wanted);
    void fetchBlockAround(int index) const;
    int indexOfRow(qint64 rowId) const;
    void insertKey(const RowKey &key);
    qint64 insertWhole(const QVector<QVariant> &row);
    [[noreturn]] void throwEngine(const QSqlQuery &query) const;
    [[noreturn]] void throwEngine(const QSqlError &error) const;

    QSqlDatabase m_db;
    QString m_table; // as spelled in the file
    QStringList m_fields;
    QVector<bool> m_numeric;
    QVector<bool> m_whole;
    int m_orderField = -1;
    int m_rowIdField = -1; // the INTEGER PRIMARY KEY that names SQLite's row key, if any
    bool m_open = false;
    bool m_keysRead = false;
    std::optional<RowWriter> m_writer; // once the table and its fields are known

    KeySet m_keys;
    std::future<KeySet> m_keysReading;
    Place m_place = Place::BeforeFirst;
    int m_index = 0;
    bool m_noMatch = false;
    bool m_adding = false;
    std::optional<qint64> m_keptRow; // the begun record, where keepBegun() wrote it

    mutable QSqlQuery m_fetchBlock;
    mutable QHash<qint64, QVector<QVariant>> m_rows;
    mutable QHash<qint64, int> m_indexOfRow;
    mutable QHash<QString, int> m_fieldOfName;
    mutable bool m_indexOfRowValid = false;
};

} // namespace morvane::data
