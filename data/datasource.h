#pragma once

#include "data/database.h"
#include "data/dataerror.h"
#include "data/recordset.h"
#include "data/storeobserver.h"
#include "data/storeretry.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

namespace morvane::data {

// A text box of the window as the data source sees it. The window's adapter reports each change
// of its text (by the user or by a handler) through DataSource::controlEdited(), except the
// changes that showText() itself makes.
class BoundControl
{
public:
    virtual ~BoundControl() = default;
    virtual QString text() const = 0;
    virtual void showText(const QString &text) = 0;
    // The same record's text as another program changed it: where the box can, its caret and
    // scroll stay where they were, since the user is still at work there.
    virtual void updateText(const QString &text) { showText(text); }
    // Whether the user may change the text; `why` says it when not, as the box's tooltip.
    virtual void setEditable(bool editable, const QString &why) = 0;
};

// A data source's settings, as the window's designer gave them.
struct DataSourceSettings
{
    QString name;         // "Data1"
    QString databaseName; // "Morvane.mdb" or "Morvane": the extension is added when missing
    QString recordSource; // a table name, or "select * from <table> order by <field>"
};

// One record set on Morvane.mdb and the text boxes bound to its fields. It keeps the boxes in
// step with the current record and stores their pending changes before every move, search,
// addNew and close, and also in place within a second of the first change not yet stored, however
// long the typing lasts, so that a crash loses nothing. A pending change is a box's text that differs from what the box showed when
// its record became current: what the file holds but a box cannot show as it is (CR LF, a
// paragraph separator) is rewritten only when the user or a handler changes that text. A
// record begun by addNew or by typing stays begun until the next move, even once stored in
// place, and the move leaves the file as it alone would have: a begun record whose texts all
// came back to those it was begun with is removed again. Handlers reach data only through this
// class; every operation that fails throws DataError.
class DataSource : public QObject
{
    Q_OBJECT

public:
    explicit DataSource(DataSourceSettings settings, QObject *parent = nullptr);
    ~DataSource() override;

    const DataSourceSettings &settings() const { return m_settings; }
    // "Morvane.mdb", for both spellings of the database name.
    QString databaseFileName() const;

    // Binds a text box to a field: before open(), or after it for a field named to
    // expectBindings(). Throws UnknownField when an open source has no such field.
    void bind(BoundControl *control, const QString &field);
    // The fields of boxes that will be bound after the opening, which checks them as it checks
    // the fields of bound boxes.
    void expectBindings(const QStringList &fields);

    enum class Showing {
        Now,        // the record set is read and its first record shown at once
        AtFirstUse, // the file and fields are checked now; the records are read by the first
                    // operation, or before it from readInBackground(), for a source whose
                    // boxes are out of view at first
    };
    // Opens the database file in `dir` and the record set on its first record. Returns what
    // went wrong, or a problem of kind None.
    OpenProblem open(const QDir &dir, Showing showing = Showing::Now);
    bool isOpen() const;
    // Begins reading the records of a source opened AtFirstUse, on connections of their own,
    // for its first operation to take. A failure is left for that operation to tell.
    void readInBackground();

    void moveFirst();
    void moveLast();
    void moveNext();
    void movePrevious();
    void findFirst(const QString &field, const QVariant &value);
    bool noMatch() const;
    bool eof() const;
    bool bof() const;
    void addNew();
    void deleteCurrent();
    // Stores the pending changes, then closes. When the store fails, throws and stays open, so
    // that the caller can try again or give up with discardAndClose().
    void close();
    void discardAndClose();
    QVariant value(const QString &field) const;
    int recordCount() const;
    // A walk in one call, for walks over a large set: when a record is current and no change
    // waits to be stored, appends the field's value of the current record and of each one after
    // it, as value() and moveNext() in turn would, stands past the last record and returns
    // true. A record that cannot be read stays current, and the error is thrown with the values
    // before it appended. Returns false, and does nothing, when a move would first have to store
    // or give up changes: the caller then takes that step with value() and moveNext().
    bool appendValuesOnward(const QString &field, QVariantList &values);

    // Called by the window's adapters when a bound text changed.
    void controlEdited(BoundControl *control);
    bool hasPendingChanges() const;
    // Stores the pending changes without moving and without any visible change. A text that
    // its field cannot hold stays pending, silently. Throws DataError when SQLite refuses.
    void storeInPlace();

    // While another program changes the file on the window's behalf (a sync pass), stores go
    // on, each in place one first looking, in the same transaction, whether the current
    // record's fields still hold what this source last read or wrote. Where another program
    // changed them since, nothing is stored, the typing stays pending, and `changedElsewhere`
    // is called from the event loop for the caller to read the record again
    // (rereadAfterChangeElsewhere()) and store. A record removed meanwhile is stored again, as
    // any store does. An empty function ends the watch.
    void watchChangesElsewhere(std::function<void()> changedElsewhere);

    // Gives the text a box shows after another program changed its field while the user typed
    // into it: from `typed` (the box's text) and `file` (the field's new text).
    using Resolve
        = std::function<QString(const QString &field, const QString &typed, const QString &file)>;
    // Reads the record set again after another program changed the file, with the same record
    // current. A box with nothing typed shows its field as the file now has it; a box typed into
    // keeps the typing, pending, merged by `resolve` where its field changed too. A current
    // record gone from the file while typed into is stored again with the typing, as a change
    // wins over a deletion (recordStoredAgain() tells it). Returns false when the current record
    // is gone and nothing was typed into it: the boxes are then empty, as after deleteCurrent().
    // Throws DataError.
    bool rereadAfterChangeElsewhere(const Resolve &resolve);
    // Stores a record of these values (by field name) beside the current one, which stays
    // current with its boxes as they are: for the copy a conflict keeps. Throws DataError.
    void storeCopy(const QVector<QPair<QString, QVariant>> &values);
    // Whether a record has this value in the field that orders the source, without a move.
    bool holdsOrderValue(const QVariant &value) const { return recordSet().holdsOrderValue(value); }
    // The row key of the current record, and a move back to it (storing first, as any move).
    std::optional<qint64> currentKey() const;
    bool moveToKey(qint64 rowId);

    // While held, moves do not redraw the bound boxes; the current record is shown once when
    // the hold ends. For walks over the whole set.
    class DisplayHold
    {
    public:
        explicit DisplayHold(DataSource *source);
        DisplayHold(const DisplayHold &) = delete;
        DisplayHold &operator=(const DisplayHold &) = delete;
        ~DisplayHold();

    private:
        DataSource *m_source;
    };
    [[nodiscard]] DisplayHold holdDisplay() { return DisplayHold(this); }

    static constexpr int inPlaceStoreMs = StoreRetry::inPlaceStoreMs;
    void setStoreRetry(const StoreRetry::Settings &settings) { m_retry.setSettings(settings); }
    bool isStoreFailing() const { return m_retry.isFailing(); }

    // A pending change, as a recovery file keeps it when it cannot be stored.
    struct PendingText
    {
        QString table;
        QString field;
        QString record; // in French: "n° 12 (Semaine : 12)", "nouvel enregistrement"
        QString text;
    };
    QVector<PendingText> pendingTexts() const;

    // Told of every store and deletion from now on; null for none. Not owned.
    void setObserver(StoreObserver *observer) { m_observer = observer; }

Q_SIGNALS:
    // A text could not be stored in its number field (letters typed into a week number); the
    // other changes of the record were stored. The message is in French, for the user.
    void valueRejected(const QString &message);
    // The record set has closed (stored, or given up).
    void closed();
    // Stores have failed for StoreRetry::Settings::noticeAfterMs and go on being tried; `cause` says why,
    // in French, to follow a colon. Once for each spell of failures.
    void storesFailing(morvane::data::FileFailure failure, const QString &cause);
    // A store succeeded after storesFailing().
    void storesRecovered();
    // The record being changed had been removed by another program: it was stored again, with
    // the changes, as a new record. The message is in French, for the user.
    void recordStoredAgain(const QString &message);
    // Typing where no record was current has begun one; a handler may give it the values the
    // user expects of it, by writing into its bound boxes.
    void begunByTyping();

private:
    enum class StoreMode { BeforeMove, InPlace };

    struct Binding
    {
        BoundControl *control;
        QString field;
        int fieldIndex = -1;
        QString shown;       // the box's text when the record became current, or when last stored
        QString begun;       // the box's text when the record was begun, while one is
        bool binary = false; // the field holds a blob, which the box cannot show: never stored
    };

    // A text a number field cannot take.
    struct Rejected
    {
        QString field;
        QString text;
        bool wholeOnly; // the field takes whole numbers only
    };
    // The changes of the bound texts, as values for their fields, and the texts refused.
    struct Changes
    {
        QVector<RecordSet::FieldValue> values;
        QVector<int> bindings; // of the values, in order
        QVector<Rejected> rejected;
    };
    enum class ChangedSince { Shown, Begun };

    // The steps of open() once the file is open: the source's records, then its fields.
    OpenProblem openRecordSet(const RecordSource &source, Showing showing);
    OpenProblem bindFields(const QString &table);

    RecordSet &recordSet() const;
    Changes changes(ChangedSince since) const;
    void store(StoreMode mode);
    Changes storeCurrent();
    Changes storeBegun(StoreMode mode);
    void show();
    QString textOf(const QVariant &value) const;
    void storeOnTime();
    // In place during a watch: false, storing nothing, where the record changed elsewhere.
    bool storeWatched(const QSqlDatabase &db, Changes *stored);
    void tellStoredAgain();
    void tellChangedElsewhere();
    QVector<QString> textsBeforeStore() const;
    void tellStored(const Changes &stored, const QVector<QString> &before, bool adding);
    void tellDeleting();
    static void waitForLocks(const QSqlDatabase &db, int milliseconds);

    DataSourceSettings m_settings;
    QVector<Binding> m_bindings;
    QStringList m_expectedFields;
    QString m_connectionName;
    std::unique_ptr<RecordSet> m_recordSet;
    // When to store in place, and what to tell while stores fail.
    StoreRetry m_retry;
    int m_holds = 0;
    bool m_displayStale = false;
    std::function<void()> m_changedElsewhere;
    StoreObserver *m_observer = nullptr;
};

} // namespace morvane::data
