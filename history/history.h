#pragma once

#include "data/filefailure.h"
#include "data/namedconnection.h"

#include <QDateTime>
#include <QList>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

// The earlier versions of every text of one Morvane.mdb, in a file of its own under
// $XDG_DATA_HOME/morvane/ (never in Morvane.mdb, whose tables stay as they are): for each
// record of the memo pad, the weekly memo book and the directory, known by its table and row
// key, each field's texts one after the other, with when and where each came from.

namespace morvane::history {

enum class Kind { Pad = 1, Weekly = 2, Person = 3 };

// The kind of a table of Morvane.mdb, however the file spells its name; nullopt for another.
std::optional<Kind> kindOfTable(const QString &table);
// The program's spelling of a field of that kind ("MÉMO2" is "Mémo2"); empty for another.
QString canonicalField(Kind kind, const QString &field);
// The fields of a record of that kind, in the order the program carries them.
QStringList fieldsOf(Kind kind);
// A field as the window's user knows it: "Mémo 1", "téléphone"...
QString fieldText(const QString &field);

enum class Origin {
    Typed = 1,    // typed in the window
    Server = 2,   // written by a sync pass
    Import = 3,   // added by an import
    Deleted = 4,  // what the window showed when the record was deleted
    Earlier = 5,  // found in the file before anything replaced it
    Restored = 6, // brought back by morvane-db restore
};
// In French, for the dialog and the command: "tapé ici", "du serveur"...
QString originText(Origin origin);

// One field's text before and after a change; either may be empty (a field added, emptied).
struct FieldChange
{
    QString field;
    QString before;
    QString after;
};

struct Version
{
    qint64 id = 0;
    qint64 record = 0; // the history's own number of the record
    Kind kind = Kind::Pad;
    qint64 rowId = 0;
    QString field;
    QDateTime at;
    Origin origin = Origin::Typed;
    QString text;
    bool recordDeleted = false;
};

struct DeletedRecord
{
    qint64 id = 0;
    Kind kind = Kind::Person;
    qint64 rowId = 0;
    QDateTime deletedAt;
    // Each field's last text, in fieldsOf(kind)'s order (empty where none was kept).
    QStringList values;
    qint64 lastVersion = 0; // the number morvane-db restore takes for it
    // "Dupont", "Semaine 12": what the user knows it by.
    QString label() const;
};

// A failure of the history file, in facts; its French is describe()'s.
struct Problem
{
    enum class Step { None, Folder, Open, Write };
    Step step = Step::None;
    data::FileFailure failure = data::FileFailure::Other;
    int code = 0; // SQLite's result code, when it gave one
    QString path;
    bool ok() const { return step == Step::None; }
};
// One sentence and what it costs: the texts themselves are stored all the same.
QString describe(const Problem &problem);
// The failure alone, without a full stop: "L'historique « … » ne peut être écrit : disque plein".
QString describeFailure(const Problem &problem);

class History
{
public:
    struct Settings
    {
        qint64 keepMs = 90LL * 24 * 3600 * 1000;  // versions older than this go
        qint64 maxTextBytes = 64LL * 1024 * 1024; // the oldest go beyond this much text
        qint64 burstMs = 5LL * 60 * 1000;         // typing keeps one version this long
        int lockWaitMs = 2000;                    // another process's write, at most
    };

    History() = default;
    explicit History(Settings settings)
        : m_settings(settings)
    {}
    History(const History &) = delete;
    History &operator=(const History &) = delete;
    ~History();

    // $XDG_DATA_HOME/morvane, or ~/.local/share/morvane.
    static QString directory();
    // The history file of the Morvane.mdb at `databasePath`, one per file.
    static QString pathFor(const QString &databasePath);

    // Opens (or creates) the history of `databasePath`, private to the user (0600 in a 0700
    // folder); the history of a file moved since follows it. Versions beyond the bounds go,
    // at most once a day. False with problem() set.
    bool open(const QString &databasePath, qint64 nowMs);
    const Problem &problem() const { return m_problem; }

    // What was typed and stored: one version per field and burst, the last text of the burst
    // kept; the text it replaced first where the history did not hold it yet. `inserted` for a
    // record new in the file, whose row key may have served a record deleted unseen.
    bool recordTyped(
        Kind kind, qint64 rowId, const QList<FieldChange> &changes, bool inserted, qint64 nowMs);
    // What another program wrote: each text it replaced first where not kept yet, then the new
    // one, under `origin`.
    bool recordChange(Kind kind,
                      qint64 rowId,
                      const QList<FieldChange> &changes,
                      Origin origin,
                      bool inserted,
                      qint64 nowMs);
    // A record added by a command (an import): no text of its own is kept, none being replaced
    // (a later change or deletion keeps the texts it replaces); a record still counted as live
    // under its key, deleted unseen, is ended, so that its versions are not taken for the new
    // one's.
    bool recordAdded(Kind kind, qint64 rowId, qint64 nowMs);
    // A record about to be deleted: the file's texts (`before`) and those shown (`after`), then
    // the record marked deleted.
    bool recordDeletion(Kind kind, qint64 rowId, const QList<FieldChange> &changes, qint64 nowMs);
    // The next typed text of that field begins a version of its own (after a restore).
    bool endBurst(Kind kind, qint64 rowId, const QString &field);

    // Several of the above as one transaction.
    bool begin();
    bool commit();

    // A field's versions, newest first.
    QList<Version> versions(Kind kind, qint64 rowId, const QString &field) const;
    // Every version, newest first (records deleted or not).
    QList<Version> allVersions() const;
    std::optional<Version> version(qint64 id) const;
    // The deleted records not brought back, the latest deleted first; of one kind, or all.
    QList<DeletedRecord> deleted(std::optional<Kind> kind = std::nullopt) const;
    std::optional<DeletedRecord> deletedRecord(qint64 recordId) const;
    // A record's fields, each with its last text, in fieldsOf()'s order; and its last version.
    QStringList recordValues(qint64 recordId, qint64 *lastVersion = nullptr) const;
    // The highest row key the history knows for records of that kind, or 0.
    qint64 highestRowId(Kind kind) const;
    // A deleted record brought back as the row `rowId`: it leaves the deleted ones, and the new
    // row takes its texts as versions restored.
    bool markRestored(qint64 recordId, qint64 rowId, const QStringList &values, qint64 nowMs);

private:
    bool exec(const QString &sql, const QVariantList &values = {}, QVariant *inserted = nullptr);
    QSqlQuery &statement(const char *sql) const;
    bool execCached(const char *sql, const QVariantList &values = {}, QVariant *inserted = nullptr);
    bool fail(const QSqlError &error);
    bool makeFolder();
    bool openFile();
    QString meta(const QString &key) const;
    bool nameDatabase(const QString &databasePath, const QString &identity);
    bool pruneDaily(qint64 nowMs);
    bool prune(qint64 nowMs);
    qint64 liveRecord(Kind kind, qint64 rowId, bool inserted, qint64 nowMs, bool *created = nullptr);
    struct Last
    {
        qint64 id = 0;
        QString text;
        Origin origin = Origin::Typed;
        qint64 began = 0;
    };
    std::optional<Last> last(qint64 record, const QString &field) const;
    bool keepEarlier(qint64 record, const FieldChange &change, qint64 nowMs);
    bool add(qint64 record,
             const QString &field,
             const QString &value,
             Origin origin,
             qint64 nowMs,
             qint64 began = 0);
    QList<Version> read(const QString &where, const QVariantList &values) const;

    Settings m_settings;
    data::NamedConnection m_connection;
    // Gone before the connection, as Qt wants every query of it.
    mutable std::map<const char *, QSqlQuery> m_statements;
    QString m_path;
    Problem m_problem;
};

} // namespace morvane::history
