/*
 * Reads persons, weekly memos and memo pad areas from the user's SQLite file as items, and writes
 * a pass's changes back in one transaction. open() must come first: it makes the connection and
 * finds the table and field names from which the later item statements are built. read() gives
 * each item a key, and apply() uses those keys to check that a record still holds what was read
 * before writing over it. The pad is one record whose four fields are four items, so its rowid,
 * m_padRow, is shared state: read() and findPadRow() set it, and readRow() and the area writes
 * depend on it.
 */
#include "sync/localfile.h"

#include "data/database.h"
#include "data/filefailure.h"
#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"
#include "history/keep.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <iterator>

namespace morvane::sync {

namespace {

using data::quoteIdentifier;

// Columns and values are paired by position alone, so a field added to the schema without raising
// the count would leave it unread and unwritten.
static_assert(std::size(data::schema::personFields) == PersonFieldCount);
// applyOne() casts one Op to the other, which is right only while both enums number their
// operations alike.
static_assert(int(history::KeyedChange::Op::Delete) == int(LocalChange::Op::Delete)
              && int(history::KeyedChange::Op::Insert) == int(LocalChange::Op::Insert));

// An empty result stands for a name that was not found; findNames() tests for it.
QString match(const QStringList &names, const char *wanted)
{
    return data::matchName(names, QString::fromUtf8(wanted));
}

// SQLite's refusal in French, as the window and the other commands word it.
QString causeOf(const QSqlError &error)
{
    // Reads and copies use this short form, from SQLite's code alone; writeFailure() also looks at
    // the system error and the path.
    const int code = data::sqliteCodeOf(error);
    return data::fileFailureCause(data::fileFailureOfSqlite(code), code);
}

// A refused write: the file as the user knows it, SQLite's own cause in French, and what to do
// about it when there is something to do. The errno beneath and the file's folder tell what
// SQLite words alike: a journal it could not make in an immutable folder is "cannot open",
// as a missing file is.
QString writeFailure(const QString &path, const QSqlDatabase &db, const QSqlError &error)
{
    const int code = data::sqliteCodeOf(error);
    // The system error is asked of the connection, so callers build this text before they send
    // ROLLBACK through it.
    const data::FileFailure failure = data::fileFailureOfSqlite(code, data::systemErrorOf(db), path);
    const QString text = QStringLiteral("écriture dans « %1 » impossible : %2.")
                             .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()),
                                  data::fileFailureCause(failure, code));
    const QString advice = data::fileFailureAdvice(failure);
    return advice.isEmpty() ? text : text + u'\n' + advice;
}

// A Null and an empty text both come out empty, so a field that goes from one to the other does
// not count as a change.
QString text(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

// The way back from text(): an empty person field or pad area is stored as Null, typed as a
// string, and not as an empty text.
QVariant nullIfEmpty(const QString &value)
{
    return value.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(value);
}

} // namespace

LocalFile::~LocalFile() = default;

bool LocalFile::open(const QString &path, QString *error)
{
    // The file is inspected before any connection is made, so a problem found here is reported
    // without SQLite having opened it for writing.
    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    if (!problem.ok()) {
        *error = data::describeProblem(problem);
        return false;
    }
    // Kept for later: error messages name the file by this path, and the history is given it with
    // each set of changes.
    m_path = path;
    m_connection = data::NamedConnection(u"morvane-sync-file");
    QSqlDatabase db = m_connection.database();
    if (!data::openExisting(db, path, data::OpenMode::ReadWrite)) {
        *error = data::describeSqliteFailure(data::sqliteCodeOf(db.lastError()), path);
        return false;
    }
    return findNames(error);
}

bool LocalFile::findNames(QString *error)
{
    const QSqlDatabase db = m_connection.database();
    QSqlError refused;
    // No value means SQLite refused; an empty list is a valid answer and fails further down, at
    // the check on the fields.
    const std::optional<QStringList> tables = data::tableNames(db, &refused);
    if (!tables) {
        *error = QStringLiteral("lecture de Morvane.mdb impossible : %1").arg(causeOf(refused));
        return false;
    }
    m_personTable = match(*tables, data::schema::personTable);
    m_memoTable = match(*tables, data::schema::weeklyTable);
    m_padTable = match(*tables, data::schema::memoPadTable);
    // A refusal here gives an empty list, which ends as missing fields in the check below.
    const auto fieldsOf = [&db, &refused](const QString &table) {
        return data::fieldNames(db, table, &refused).value_or(QStringList());
    };
    const QStringList person = fieldsOf(m_personTable);
    m_personFields.clear();
    // The list follows the schema's order, and a field's index in it is also the index of its
    // value in a person's item.
    for (const char *name : data::schema::personFields)
        m_personFields << match(person, name);
    const QStringList memo = fieldsOf(m_memoTable);
    m_weekField = match(memo, "Semaine");
    m_commentField = match(memo, "Commentaire");
    const QStringList pad = fieldsOf(m_padTable);
    m_padFields.clear();
    // Listed in area order: area N is found at index N - 1.
    for (const char *name : {"mémo1", "Mémo2", "Mémo3", "Mémo4"})
        m_padFields << match(pad, name);
    // Tables are not tested by themselves; a missing one shows through its fields. Past this point
    // every field name is filled in, so the statements can be built without testing them again.
    if (m_personFields.contains(QString()) || m_weekField.isEmpty() || m_commentField.isEmpty()
        || m_padFields.contains(QString())) {
        *error = QStringLiteral("une table ou un champ de Morvane.mdb a disparu.");
        return false;
    }
    return true;
}

// Appends to both lists without clearing them. After a failure they may hold part of the file, so
// the caller must go by the result.
bool LocalFile::read(QList<LocalItem> *persons, QList<LocalItem> *memos, QString *error)
{
    const QSqlDatabase db = m_connection.database();
    // One read transaction: the three tables as they were at one moment.
    QSqlQuery begin(db);
    begin.exec(QStringLiteral("BEGIN"));
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The rowid is column 0, so the person's fields start at column 1. It becomes the number in
    // the item's key, by which readRow() finds the record again.
    bool ok = query.exec(QStringLiteral("SELECT rowid, %1 FROM %2")
                             .arg(personColumns(u", "), quoteIdentifier(m_personTable)));
    while (ok && query.next()) {
        QStringList values;
        for (int i = 1; i <= PersonFieldCount; ++i)
            values << text(query.value(i));
        persons->append({RecordKey{ItemKind::Person, query.value(0).toLongLong()}.text(),
                         {ItemKind::Person, values}});
    }
    // Once a statement is refused, the later ones are skipped, so lastError() still holds the
    // refusal when the message is made below.
    ok = ok
         && query.exec(QStringLiteral("SELECT rowid, %1, %2 FROM %3")
                           .arg(quoteIdentifier(m_weekField),
                                quoteIdentifier(m_commentField),
                                quoteIdentifier(m_memoTable)));
    while (ok && query.next()) {
        // A memo with no week or no text is not an item. An empty text that is not Null still is
        // one.
        if (query.value(2).isNull() || query.value(1).isNull())
            continue;
        memos->append({RecordKey{ItemKind::WeeklyMemo, query.value(0).toLongLong()}.text(),
                       {ItemKind::WeeklyMemo,
                        {QString::number(query.value(1).toLongLong()), text(query.value(2))}}});
    }
    QStringList padQuoted;
    for (const QString &field : m_padFields)
        padQuoted << quoteIdentifier(field);
    // The record with the lowest rowid is taken as the pad; any further record in the table is
    // left alone. findPadRow() must choose in the same way.
    ok = ok
         && query.exec(QStringLiteral("SELECT rowid, %1 FROM %2 ORDER BY rowid LIMIT 1")
                           .arg(padQuoted.join(u", "), quoteIdentifier(m_padTable)));
    // -1 means that the table holds no pad record yet.
    m_padRow = -1;
    if (ok && query.next()) {
        m_padRow = query.value(0).toLongLong();
        for (int area = 1; area <= 4; ++area) {
            // An empty area gives no item. The key carries the area's number, not the rowid: area
            // 3 is keyed by 3 whichever record holds it.
            const QString value = text(query.value(area));
            if (!value.isEmpty())
                memos->append({RecordKey{ItemKind::PadArea, area}.text(),
                               {ItemKind::PadArea, {QString::number(area), value}}});
        }
    }
    if (!ok)
        *error = QStringLiteral("lecture de Morvane.mdb impossible : %1")
                     .arg(causeOf(query.lastError()));
    // The pad query stops after one row and is still active. Left so, it would hold its read lock
    // on the file past the COMMIT.
    query.finish();
    begin.exec(QStringLiteral("COMMIT"));
    return ok;
}

// False is a refusal. True with *exists false means that the record is gone or holds no item, in
// which case *content must not be used.
bool LocalFile::readRow(const QString &key,
                        ItemContent *content,
                        bool *exists,
                        QSqlError *refused) const
{
    *exists = false;
    // A key that names no record is refused with a blank SQL error, as SQLite was not asked. The
    // range test also protects the index number - 1 in selectOf().
    const std::optional<RecordKey> record = RecordKey::parse(key);
    if (!record
        || (record->kind == ItemKind::PadArea && (record->number < 1 || record->number > 4))) {
        *refused = QSqlError();
        return false;
    }
    // No pad record yet: each area is empty.
    if (record->kind == ItemKind::PadArea && m_padRow < 0)
        return true;
    QSqlQuery query(m_connection.database());
    // A failed prepare keeps SQLite's code only until exec() replaces it with Qt's own.
    if (!query.prepare(selectOf(*record))) {
        *refused = query.lastError();
        return false;
    }
    // For an area the key's number has already chosen the column, so the row is the pad's own.
    query.addBindValue(record->kind == ItemKind::PadArea ? m_padRow : record->number);
    if (!query.exec()) {
        *refused = query.lastError();
        return false;
    }
    if (query.next())
        *exists = contentOf(*record, query, content);
    return true;
}

// The statement that reads the record `record` names, by its rowid (the pad's record's, for
// an area).
QString LocalFile::selectOf(const RecordKey &record) const
{
    switch (record.kind) {
    case ItemKind::Person:
        return QStringLiteral("SELECT %1 FROM %2 WHERE rowid = ?")
            .arg(personColumns(u", "), quoteIdentifier(m_personTable));
    case ItemKind::WeeklyMemo:
        return QStringLiteral("SELECT %1, %2 FROM %3 WHERE rowid = ?")
            .arg(quoteIdentifier(m_weekField),
                 quoteIdentifier(m_commentField),
                 quoteIdentifier(m_memoTable));
    case ItemKind::PadArea:
        break;
    }
    // Area 3 reads m_padFields.at(2). The number must be 1 to 4, which readRow() has checked.
    return QStringLiteral("SELECT %1 FROM %2 WHERE rowid = ?")
        .arg(quoteIdentifier(m_padFields.at(record.number - 1)), quoteIdentifier(m_padTable));
}

// The item a row read by selectOf() holds; false where it holds none (a Null memo, an empty
// area), as read() has it.
bool LocalFile::contentOf(const RecordKey &record, const QSqlQuery &query, ItemContent *content)
{
    // Columns count from 0 here, as selectOf() does not select the rowid. The values must be built
    // just as read() builds them: readAsRead() compares hashes, and any difference in form would
    // look like a change by the user.
    switch (record.kind) {
    case ItemKind::Person: {
        QStringList values;
        for (int i = 0; i < PersonFieldCount; ++i)
            values << text(query.value(i));
        *content = {ItemKind::Person, values};
        return true;
    }
    case ItemKind::WeeklyMemo:
        if (query.value(0).isNull() || query.value(1).isNull())
            return false;
        *content = {ItemKind::WeeklyMemo,
                    {QString::number(query.value(0).toLongLong()), text(query.value(1))}};
        return true;
    case ItemKind::PadArea:
        break;
    }
    if (text(query.value(0)).isEmpty())
        return false;
    *content = {ItemKind::PadArea, {QString::number(record.number), text(query.value(0))}};
    return true;
}

// An empty table is a success and leaves m_padRow at -1; false is kept for a refusal.
bool LocalFile::findPadRow(QSqlError *refused)
{
    QSqlQuery query(m_connection.database());
    if (!query.exec(QStringLiteral("SELECT rowid FROM %1 ORDER BY rowid LIMIT 1")
                        .arg(quoteIdentifier(m_padTable)))) {
        *refused = query.lastError();
        return false;
    }
    m_padRow = query.next() ? query.value(0).toLongLong() : -1;
    return true;
}

bool LocalFile::copyTo(const QString &path, QString *error)
{
    QSqlQuery query(m_connection.database());
    // VACUUM INTO writes a consistent copy from within SQLite. It fails inside an open transaction
    // or when the target exists and is not empty. The path is bound, so quotes in it need no
    // escaping.
    if (query.prepare(QStringLiteral("VACUUM INTO ?"))) {
        query.addBindValue(path);
        if (query.exec())
            return true;
    }
    *error = QStringLiteral("copie de « %1 » dans « %2 » impossible : %3.")
                 .arg(QDir::toNativeSeparators(QFileInfo(m_path).absoluteFilePath()),
                      QDir::toNativeSeparators(path),
                      causeOf(query.lastError()));
    return false;
}

bool LocalFile::readMark(Mark *mark, QString *error)
{
    QSqlQuery query(m_connection.database());
    qint32 values[2] = {};
    const char *const pragmas[] = {"PRAGMA application_id", "PRAGMA user_version"};
    for (int i = 0; i < 2; ++i) {
        if (!query.exec(QString::fromLatin1(pragmas[i])) || !query.next()) {
            *error = QStringLiteral("lecture de Morvane.mdb impossible : %1")
                         .arg(causeOf(query.lastError()));
            return false;
        }
        values[i] = qint32(query.value(0).toLongLong());
    }
    *mark = {values[0], values[1]};
    return true;
}

bool LocalFile::writeMark(const Mark &mark, QString *error)
{
    QSqlDatabase db = m_connection.database();
    QSqlQuery query(db);
    // A pragma takes no bound value: the two numbers are the sync's own, never the user's text.
    const QStringList statements{QStringLiteral("BEGIN IMMEDIATE"),
                                 QStringLiteral("PRAGMA application_id = %1").arg(mark.id),
                                 QStringLiteral("PRAGMA user_version = %1").arg(mark.generation),
                                 QStringLiteral("COMMIT")};
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            *error = writeFailure(m_path, db, query.lastError());
            // The message is made first, while the refused statement's error is at hand. If BEGIN
            // itself was refused, there is nothing to undo and this does nothing.
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return false;
        }
    }
    return true;
}

// All or nothing as far as refusals go: one refused statement undoes the whole list. A change left
// out because its record has moved on is no refusal, so true does not mean that each was applied;
// the caller must look at every change's `applied`.
bool LocalFile::apply(QList<LocalChange> *changes, QString *error)
{
    if (changes->isEmpty())
        return true;
    QSqlError refused;
    QList<history::KeyedChange> versions;
    // The pad's record as it is now: the window begins one in an empty table, and may have
    // stored it since the file was read.
    const bool done = beginWrite(&refused) && findPadRow(&refused)
                      && std::all_of(changes->begin(),
                                     changes->end(),
                                     [&](LocalChange &change) {
                                         return applyOne(&change, &versions, &refused);
                                     })
                      && keepVersionsAndCommit(versions, &refused);
    if (done)
        return true;
    const QSqlDatabase db = m_connection.database();
    *error = writeFailure(m_path, db, refused);
    // Ends the transaction, which would otherwise keep the write lock and make the next BEGIN
    // fail.
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    // Changes made before the refusal were marked as applied, but the rollback took them back.
    // Their resultKey is not cleared, so it means nothing unless `applied` is true.
    for (LocalChange &change : *changes)
        change.applied = false;
    return false;
}

bool LocalFile::beginWrite(QSqlError *refused)
{
    // IMMEDIATE takes the write lock at once. No other program can then write between the check of
    // a record and the write over it, and a file locked by another writer is refused before
    // anything is changed.
    QSqlQuery query(m_connection.database());
    if (query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    *refused = query.lastError();
    return false;
}

// What the pass replaces is kept before it is committed; a history that fails costs nothing.
bool LocalFile::keepVersionsAndCommit(const QList<history::KeyedChange> &versions,
                                      QSqlError *refused)
{
    // m_padRow is passed as it stands after the changes, so it names a pad record that this same
    // pass has begun.
    history::keepChanges(m_path, m_padRow, versions, history::Origin::Server);
    QSqlQuery query(m_connection.database());
    if (query.exec(QStringLiteral("COMMIT")))
        return true;
    *refused = query.lastError();
    return false;
}

// One change, with the version it brings; left out (not applied) where its record no longer
// holds what was read. False with SQLite's refusal.
bool LocalFile::applyOne(LocalChange *change,
                         QList<history::KeyedChange> *versions,
                         QSqlError *refused)
{
    change->applied = false;
    // An insert of a person or memo has no key to go by, so its content tells the kind; for an
    // update or a delete, the key does.
    const bool pad = change->op == LocalChange::Op::Insert
                         ? change->content.kind == ItemKind::PadArea
                         : RecordKey::kindOf(change->key) == ItemKind::PadArea;
    QStringList before;
    // A new person or memo replaces nothing and skips the check. An area's insert goes through it,
    // since the user may have filled that area meanwhile.
    if (change->op != LocalChange::Op::Insert || pad) {
        bool asRead = false;
        if (!readAsRead(change, &before, &asRead, refused))
            return false;
        // Someone changed the record after it was read. True lets the rest of the list go on, with
        // this change left unapplied.
        if (!asRead)
            return true;
    }
    const bool newPad = pad && m_padRow < 0;
    if (newPad && change->op == LocalChange::Op::Delete) {
        // Nothing to clear in a record that does not exist.
        change->applied = true;
        change->resultKey = change->key;
        return true;
    }
    QSqlQuery write(m_connection.database());
    // A failed prepare stops before exec(), so lastError() keeps SQLite's own code.
    if (!(pad ? prepareAreaWrite(&write, *change) : prepareRowWrite(&write, *change))
        || !write.exec()) {
        *refused = write.lastError();
        return false;
    }
    // Later areas must go into this same record. With an empty table and areas 1 and 3 to insert,
    // area 1 makes the record, and area 3 then updates it rather than making a second one.
    if (newPad)
        m_padRow = write.lastInsertId().toLongLong();
    change->applied = true;
    // A new person or memo is keyed by the rowid SQLite has just given it; an area keeps the key
    // readAsRead() set.
    change->resultKey
        = change->op == LocalChange::Op::Insert && !pad
              ? RecordKey{change->content.kind, write.lastInsertId().toLongLong()}.text()
              : change->key;
    // Every key written names a record: readRow() refused any other.
    if (const std::optional<RecordKey> written = RecordKey::parse(change->resultKey))
        *versions << history::KeyedChange{static_cast<history::KeyedChange::Op>(change->op),
                                          *written,
                                          before,
                                          change->content.values};
    return true;
}

// Whether the record `change` writes over still holds what the pass read (`asRead`), with
// its texts now in `before`; a pad area's insert names the area, and takes its key.
bool LocalFile::readAsRead(LocalChange *change,
                           QStringList *before,
                           bool *asRead,
                           QSqlError *refused) const
{
    const QString key = change->op == LocalChange::Op::Insert
                            ? RecordKey{ItemKind::PadArea,
                                        change->content.values.value(MemoPlace).toLongLong()}
                                  .text()
                            : change->key;
    ItemContent current;
    bool exists = false;
    // A missing record counts as an empty hash. An area expected to be empty passes while it has
    // no text; a delete of a record already gone does not match its old hash and is left out.
    if (!readRow(key, &current, &exists, refused))
        return false;
    *asRead = (exists ? current.hash() : QByteArray()) == change->expectedHash;
    if (*asRead) {
        // An area's insert gets its key here, which prepareAreaWrite() needs to find the field.
        change->key = key;
        *before = current.values;
    }
    return true;
}

// An area of the memo pad is a field of its one record: written in it, or in the record the
// window would have begun, holding this area.
bool LocalFile::prepareAreaWrite(QSqlQuery *write, const LocalChange &change) const
{
    const std::optional<RecordKey> record = RecordKey::parse(change.key);
    const qint64 area = record ? record->number : 0;
    const QString field = quoteIdentifier(m_padFields.value(area - 1));
    // Deleting an area sets its field to Null. The row has to stay, as it also holds the other
    // areas.
    const QVariant text = change.op == LocalChange::Op::Delete
                              ? QVariant()
                              : nullIfEmpty(change.content.values.value(MemoText));
    // The new record names this one field; the other areas are left to the table's defaults.
    if (m_padRow < 0) {
        if (!write->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (?)")
                                .arg(quoteIdentifier(m_padTable), field)))
            return false;
        write->addBindValue(text);
        return true;
    }
    if (!write->prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE rowid = ?")
                            .arg(quoteIdentifier(m_padTable), field)))
        return false;
    write->addBindValue(text);
    write->addBindValue(m_padRow);
    return true;
}

// A person or a weekly memo: a row of its own, inserted, updated or deleted.
bool LocalFile::prepareRowWrite(QSqlQuery *write, const LocalChange &change) const
{
    const std::optional<RecordKey> record = RecordKey::parse(change.key);
    // An insert may have no key; the 0 is then not used, as the rowid is bound for updates and
    // deletes alone.
    const qint64 id = record ? record->number : 0;
    const QStringList &v = change.content.values;
    const bool insert = change.op == LocalChange::Op::Insert;
    if (change.op == LocalChange::Op::Delete) {
        // The table comes from the key, so a delete does not depend on the change's content.
        const bool person = RecordKey::kindOf(change.key) == ItemKind::Person;
        if (!write->prepare(QStringLiteral("DELETE FROM %1 WHERE rowid = ?")
                                .arg(quoteIdentifier(person ? m_personTable : m_memoTable))))
            return false;
        write->addBindValue(id);
        return true;
    }
    if (change.content.kind == ItemKind::Person) {
        // The separator puts " = ?, " between the fields and the statement's own " = ?" completes
        // the last: fields a and b would give "a = ?, b = ? WHERE rowid = ?". The INSERT's five
        // markers are written out and must match PersonFieldCount.
        if (!write->prepare(
                insert ? QStringLiteral("INSERT INTO %1 (%2) VALUES (?, ?, ?, ?, ?)")
                             .arg(quoteIdentifier(m_personTable), personColumns(u", "))
                       : QStringLiteral("UPDATE %1 SET %2 = ? WHERE rowid = ?")
                             .arg(quoteIdentifier(m_personTable), personColumns(u" = ?, "))))
            return false;
        for (int i = 0; i < PersonFieldCount; ++i)
            write->addBindValue(nullIfEmpty(v.value(i)));
    } else {
        if (!write->prepare((insert
                                 ? QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (?, ?)")
                                 : QStringLiteral("UPDATE %1 SET %2 = ?, %3 = ? WHERE rowid = ?"))
                                .arg(quoteIdentifier(m_memoTable),
                                     quoteIdentifier(m_weekField),
                                     quoteIdentifier(m_commentField))))
            return false;
        // The item carries the week as text, while the file is given a number. Week and text are
        // bound in the order in which both statements name them.
        write->addBindValue(v.value(MemoPlace).toLongLong());
        // An empty memo is kept as an empty text: a Null one would be purged.
        write->addBindValue(v.value(MemoText));
    }
    // The rowid is the last marker of either UPDATE, so it must be bound after the values.
    if (!insert)
        write->addBindValue(id);
    return true;
}

// Reads and writes both take their columns from here, in the order of m_personFields, which keeps
// each value with its field. The separator goes between fields, not after the last.
QString LocalFile::personColumns(QStringView separator) const
{
    QStringList quoted;
    for (const QString &field : m_personFields)
        quoted << quoteIdentifier(field);
    return quoted.join(separator);
}

} // namespace morvane::sync
