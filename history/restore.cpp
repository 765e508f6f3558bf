/*
 * Writes a version from the history back into the database file and words the outcome in French.
 * restore() looks the version up, opens the file and runs the steps of Restoring in order:
 * begin(), readCurrent(), then intoTheField() or recordBack(), then commit(). Both of those middle
 * steps commit to the history first and leave a bound but unexecuted statement in the shared
 * query, which commit() runs. A step that returns false has already set the outcome, and restore()
 * then rolls the file back.
 */
#include "history/restore.h"

#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

namespace morvane::history {

namespace {

using data::quoteIdentifier;

// The file's own spelling of a kind's table and fields.
struct Names
{
    QString table;
    // In the order of fieldsOf(kind), so one index serves this list, Restoring::fields and the
    // values of recordValues().
    QStringList fields;
};

// Kinds number from 1 in the order of requiredTables: the kind with value 1 takes entry 0. A false
// result has two causes: a query was refused and `refused` says why, or the table or one of the
// fields has no match in the file.
bool findNames(const QSqlDatabase &db, Kind kind, Names *names, QSqlError *refused)
{
    const QString wanted = QString::fromUtf8(data::schema::requiredTables[int(kind) - 1].name);
    const std::optional<QStringList> tables = data::tableNames(db, refused);
    if (!tables)
        return false;
    names->table = data::matchName(*tables, wanted);
    const std::optional<QStringList> fields = data::fieldNames(db, names->table, refused);
    if (names->table.isEmpty() || !fields)
        return false;
    for (const QString &field : fieldsOf(kind))
        names->fields << data::matchName(*fields, field);
    return !names->fields.contains(QString());
}

// As the window stores each kind of text: an emptied box is Null, a week a number, a weekly
// memo's text never Null (a Null memo is one the window removes).
QVariant valueFor(Kind kind, const QString &field, const QString &text)
{
    // The text "23" is bound as the number 23; a text that is not a whole number is bound as Null.
    if (kind == Kind::Weekly && field == QLatin1String("Semaine")) {
        bool number = false;
        const qint64 week = text.toLongLong(&number);
        return number ? QVariant(week) : QVariant(QMetaType(QMetaType::LongLong));
    }
    if (kind == Kind::Weekly)
        return text;
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// Keeps both the raw SQLite code and the failure derived from it, since describe() passes the two
// on together.
Restored fileFailed(const QSqlError &error)
{
    Restored outcome;
    outcome.status = Restored::Status::FileFailed;
    outcome.code = data::sqliteCodeOf(error);
    outcome.failure = data::fileFailureOfSqlite(outcome.code);
    return outcome;
}

Restored historyFailed(const History &history)
{
    Restored outcome;
    outcome.status = Restored::Status::HistoryFailed;
    outcome.problem = history.problem();
    return outcome;
}

} // namespace

namespace {

// One restore at work, in the transaction it holds on Morvane.mdb: each step fills `outcome`
// and returns false where the restore stops, the transaction then rolled back.
struct Restoring
{
    Restoring(History &kept, const Version &wanted, const QSqlDatabase &file, qint64 now)
        : history(kept)
        , version(wanted)
        , db(file)
        , nowMs(now)
    {
        outcome.kind = version.kind;
        outcome.field = version.field;
    }

    // History and version are held by reference and must outlive this object, as they do in
    // restore().
    History &history;
    const Version &version;
    QSqlDatabase db;
    qint64 nowMs;
    // Members are initialised in the order they are declared, so db must stay above query, and
    // version above fields and fieldIndex, which read it.
    QSqlQuery query{db};
    Names names;
    QStringList fields = fieldsOf(version.kind);
    // It is -1 when the kind has no such field; the steps test for that before they use it as an
    // index.
    qsizetype fieldIndex = fields.indexOf(version.field);
    bool present = false; // the version's record is in the file
    QString current;      // its field's text
    Restored outcome;

    bool fileFailed(const QSqlError &error)
    {
        // The qualifier is needed because this member hides the free function of the same name.
        // The whole outcome is replaced, kind and field included; describe() does not read those
        // for a failure.
        outcome = history::fileFailed(error);
        return false;
    }
    bool historyFailed()
    {
        outcome = history::historyFailed(history);
        return false;
    }

    // Taken at once: the record looked at is the one written.
    bool begin()
    {
        // IMMEDIATE asks for SQLite's write lock now and not at the first write, so a file that
        // cannot be locked stops the restore before the history is touched.
        if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return fileFailed(query.lastError());
        QSqlError refused;
        return findNames(db, version.kind, &names, &refused) || fileFailed(refused);
    }

    // Decides the path taken next, through `present`. For a record the history marks as deleted
    // the file is not even asked, because SQLite can give a freed rowid to another row, and that
    // row would be overwritten. True is returned there too: an absent record is no failure, it
    // just leads to recordBack().
    bool readCurrent()
    {
        if (version.recordDeleted || fieldIndex < 0)
            return true;
        query.prepare(
            QStringLiteral("SELECT %1 FROM %2 WHERE rowid = ?")
                .arg(quoteIdentifier(names.fields.at(fieldIndex)), quoteIdentifier(names.table)));
        query.addBindValue(version.rowId);
        if (!query.exec())
            return fileFailed(query.lastError());
        present = query.next();
        // A row whose field is Null is present with an empty text, which differs from no row at
        // all.
        current = present && !query.value(0).isNull() ? query.value(0).toString() : QString();
        query.finish();
        return true;
    }

    // The version back into its field; the text replaced is kept first: without the history,
    // nothing is written.
    bool intoTheField()
    {
        // The history's own transaction is committed before the UPDATE is prepared. If any of the
        // three calls fails, the step ends with no row of the file changed.
        if (!history.begin()
            || !history.recordChange(version.kind,
                                     version.rowId,
                                     {FieldChange{version.field, current, version.text}},
                                     Origin::Restored,
                                     false,
                                     nowMs)
            || !history.commit())
            return historyFailed();
        // Only prepared and bound here; commit() executes it.
        query.prepare(
            QStringLiteral("UPDATE %1 SET %2 = ? WHERE rowid = ?")
                .arg(quoteIdentifier(names.table), quoteIdentifier(names.fields.at(fieldIndex))));
        query.addBindValue(valueFor(version.kind, version.field, version.text));
        query.addBindValue(version.rowId);
        outcome.rowId = version.rowId;
        return true;
    }

    // The whole record back, as a new row, with the version in its field: never where its
    // week has another memo.
    bool recordBack()
    {
        // Starts from the last text of each field, then puts the chosen one over its own: if a
        // field went from "a" to "b" and the version holds "a", the new row gets "a" there and the
        // last texts elsewhere.
        QStringList values = history.recordValues(version.record);
        if (fieldIndex >= 0)
            values[fieldIndex] = version.text;
        // Checked after the chosen text is in place, so that restoring a version of the week
        // itself tests the week about to be written. The week is the first field of a weekly memo.
        if (version.kind == Kind::Weekly && weekTaken(values.at(0))) {
            outcome.status = Restored::Status::WeekTaken;
            outcome.week = values.at(0);
            return false;
        }
        // MAX returns a row even for an empty table, with Null read as 0. With 12 as the file's
        // highest key and 15 as the history's, the new row gets 16; with 0 for both it gets 1.
        if (!query.exec(
                QStringLiteral("SELECT MAX(rowid) FROM %1").arg(quoteIdentifier(names.table)))
            || !query.next())
            return fileFailed(query.lastError());
        // Above every key the file and the history know: the sync names a new item after its
        // key, and must never meet the deleted one's name again.
        outcome.rowId = std::max(query.value(0).toLongLong(), history.highestRowId(version.kind))
                        + 1;
        query.finish();
        if (!history.begin() || !history.markRestored(version.record, outcome.rowId, values, nowMs)
            || !history.commit())
            return historyFailed();
        QStringList quoted;
        for (const QString &field : std::as_const(names.fields))
            quoted << quoteIdentifier(field);
        // Two fields a and b give (rowid, a, b) VALUES (?, ?, ?). The three texts go into one
        // arg() call, so a percent sign in a name is not taken for a place marker.
        query.prepare(QStringLiteral("INSERT INTO %1 (rowid, %2) VALUES (?%3)")
                          .arg(quoteIdentifier(names.table),
                               quoted.join(u", "),
                               QStringLiteral(", ?").repeated(quoted.size())));
        query.addBindValue(outcome.rowId);
        // Bound in the order of fields, which is also the order of the quoted column names.
        for (qsizetype i = 0; i < fields.size(); ++i)
            query.addBindValue(valueFor(version.kind, fields.at(i), values.value(i)));
        outcome.recordBack = true;
        return true;
    }

    // The week goes through valueFor() so that it is compared as the number that would be stored.
    bool weekTaken(const QString &week)
    {
        query.prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?")
                          .arg(quoteIdentifier(names.table), quoteIdentifier(names.fields.at(0))));
        query.addBindValue(valueFor(Kind::Weekly, fields.at(0), week));
        const bool taken = query.exec() && query.next();
        query.finish();
        return taken;
    }

    // The write prepared by the step before, and the transaction committed.
    bool commit()
    {
        if (query.exec() && QSqlQuery(db).exec(QStringLiteral("COMMIT")))
            return true;
        return fileFailed(query.lastError());
    }
};

} // namespace

Restored restore(History &history, const QString &databasePath, qint64 versionId, qint64 nowMs)
{
    const std::optional<Version> version = history.version(versionId);
    if (!version) {
        Restored outcome;
        outcome.status = Restored::Status::UnknownNumber;
        return outcome;
    }
    const data::NamedConnection connection(u"morvane-history-restore");
    QSqlDatabase db = connection.database();
    if (!data::openExisting(db, databasePath, data::OpenMode::ReadWrite))
        return fileFailed(db.lastError());
    Restored outcome;
    {
        // The inner scope ends Restoring, with its query and its copy of db, before db.close();
        // the outcome is copied out first.
        Restoring restoring(history, *version, db, nowMs);
        const bool done = restoring.begin() && restoring.readCurrent()
                          && (restoring.present ? restoring.intoTheField() : restoring.recordBack())
                          && restoring.commit();
        // If BEGIN itself was refused there is no transaction to undo; the result of this
        // statement is not looked at.
        if (!done)
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        outcome = restoring.outcome;
    }
    db.close();
    return outcome;
}

QString describe(const Restored &restored, qint64 versionId, const QString &databasePath)
{
    const QString file = QDir::toNativeSeparators(QFileInfo(databasePath).absoluteFilePath());
    switch (restored.status) {
    case Restored::Status::Done:
        if (restored.recordBack)
            return restored.kind == Kind::Person
                       ? QStringLiteral("La personne de la version n° %1 est rétablie dans « %2 », "
                                        "avec tous ses champs.")
                             .arg(versionId)
                             .arg(file)
                       : QStringLiteral("Le mémo de la version n° %1 est rétabli dans « %2 ».")
                             .arg(versionId)
                             .arg(file);
        return QStringLiteral("La version n° %1 (%2) est rétablie dans « %3 » ; le texte qu'elle "
                              "remplace est gardé dans l'historique.")
            .arg(versionId)
            .arg(fieldText(restored.field), file);
    case Restored::Status::UnknownNumber:
        return QStringLiteral("l'historique de « %1 » n'a pas de version n° %2 (morvane-db "
                              "history les énumère).")
            .arg(file)
            .arg(versionId);
    case Restored::Status::WeekTaken:
        return QStringLiteral("la semaine %1 a déjà un mémo dans « %2 » : rien n'est rétabli. "
                              "Copiez plutôt le texte de la version dans ce mémo.")
            .arg(restored.week, file);
    case Restored::Status::FileFailed:
        return data::describeFileFailure(restored.failure, databasePath, restored.code);
    case Restored::Status::HistoryFailed:
        return describeFailure(restored.problem)
               + QStringLiteral(" : rien n'est rétabli, pour ne pas perdre le texte actuel.");
    }
    return {};
}

} // namespace morvane::history
