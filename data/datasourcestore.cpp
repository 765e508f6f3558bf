#include "data/datasource.h"

#include "data/dataerror.h"
#include "data/lockwait.h"
#include "data/logging.h"

#include <QLocale>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTimer>

#include <optional>

#include <cmath>

// What the bound boxes hold, stored: the changes of their texts, stores at a move and in
// place (on time, tried again while they fail), a store during another program's pass, and
// what the observer hears of stores and deletions. Opening, moves and showing records are in
// datasource.cpp.
namespace morvane::data {

namespace {

// A number field takes a number in the user's or the C notation, read as the week box reads its
// edit text: where both would read a text, the user's reading wins ("1,000" is one under
// fr_FR). A field of whole numbers takes only a whole one, however written ("4,0", "1e1"):
// "4,5" is no week number. Anything else is refused rather than stored as text in a number
// column.
std::optional<QVariant> numberFromText(const QString &text, bool wholeOnly)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    const qlonglong whole = trimmed.toLongLong(&ok);
    if (ok)
        return QVariant(whole);
    for (const QLocale &locale : {QLocale::system(), QLocale::c()}) {
        const double number = locale.toDouble(trimmed, &ok);
        if (!ok || !std::isfinite(number))
            continue;
        if (!wholeOnly)
            return QVariant(number);
        if (std::floor(number) != number || std::abs(number) >= 1e15)
            return std::nullopt;
        return QVariant(qlonglong(number));
    }
    return std::nullopt;
}

} // namespace

void DataSource::controlEdited(BoundControl *)
{
    if (!isOpen())
        return;
    // Typing where no record is current begins one, so that nothing typed is dropped.
    if (m_displayStale && m_holds == 0 && !LockWait::active()) {
        // Typed before the records were read: show them, as the first operation would.
        try {
            recordSet();
            show();
        } catch (const DataError &error) {
            traceDropped(lcData(), "showing the records read after typing began", error);
        }
        return;
    }
    RecordSet &records = recordSet();
    if (!records.hasCurrent() && !records.isAdding()) {
        records.addNew();
        for (Binding &binding : m_bindings)
            binding.begun = binding.shown;
        Q_EMIT begunByTyping();
    }
    m_retry.edited();
}

bool DataSource::hasPendingChanges() const
{
    if (!isOpen() || m_displayStale)
        return false;
    for (const Binding &binding : m_bindings) {
        if (binding.control->text() != binding.shown)
            return true;
    }
    return false;
}

void DataSource::storeInPlace()
{
    store(StoreMode::InPlace);
}

QVector<DataSource::PendingText> DataSource::pendingTexts() const
{
    QVector<PendingText> texts;
    if (!m_recordSet || m_displayStale)
        return texts;
    const RecordSet &records = *m_recordSet;
    // The record named as the user knows it: by the field that orders the set, as the file
    // holds it, or for a record not in the file as its box shows it.
    const QString order = records.orderFieldName();
    QString record = QStringLiteral("nouvel enregistrement");
    std::optional<QString> orderText;
    if (const std::optional<qint64> row = records.currentRowId()) {
        record = QStringLiteral("n° %1").arg(*row);
        if (!order.isEmpty()) {
            try {
                orderText = textOf(records.value(order));
            } catch (const DataError &error) {
                traceDropped(lcData(), "naming the record of a pending text", error);
            }
        }
    } else if (!order.isEmpty()) {
        for (const Binding &binding : m_bindings) {
            if (records.fieldName(binding.fieldIndex) == order && !binding.control->text().isEmpty())
                orderText = binding.control->text();
        }
    }
    if (orderText)
        record += QStringLiteral(" (%1 : %2)").arg(order, *orderText);
    for (const Binding &binding : m_bindings) {
        const QString text = binding.control->text();
        if (text != binding.shown && !binding.binary)
            texts.push_back({records.table(), records.fieldName(binding.fieldIndex), record, text});
    }
    return texts;
}

void DataSource::watchChangesElsewhere(std::function<void()> changedElsewhere)
{
    m_changedElsewhere = std::move(changedElsewhere);
}

bool DataSource::rereadAfterChangeElsewhere(const Resolve &resolve)
{
    if (!isOpen())
        return true;
    RecordSet &records = *m_recordSet;
    const bool typed = hasPendingChanges();
    const std::optional<qint64> before = records.currentRowId();
    const bool kept = records.reread(typed ? RecordSet::IfGone::StoreAgain
                                           : RecordSet::IfGone::Leave);
    if (m_displayStale || records.isAdding())
        return true; // the boxes hold no record of the file yet
    if (!kept) {
        show();
        return false;
    }
    if (before && records.currentRowId() != before) {
        // A change wins over a deletion: the record is back as the boxes were shown, and the
        // typing, still pending, goes into it at the next store.
        tellStoredAgain();
        return true;
    }
    QVector<QString> texts(m_bindings.size());
    for (int i = 0; i < m_bindings.size(); ++i)
        texts[i] = textOf(records.value(m_bindings.at(i).fieldIndex));
    for (int i = 0; i < m_bindings.size(); ++i) {
        Binding &binding = m_bindings[i];
        if (binding.binary)
            continue;
        const QString typedText = binding.control->text();
        if (typedText == binding.shown) {
            binding.control->updateText(texts.at(i));
            binding.shown = binding.control->text();
            binding.begun = binding.shown;
        } else if (texts.at(i) != binding.shown) {
            const QString merged = resolve(records.fieldName(binding.fieldIndex),
                                           typedText,
                                           texts.at(i));
            if (merged != typedText)
                binding.control->updateText(merged);
            binding.shown = texts.at(i);
            binding.begun = binding.shown;
        }
    }
    return true;
}

void DataSource::storeCopy(const QVector<QPair<QString, QVariant>> &values)
{
    RecordSet &records = recordSet();
    QVector<RecordSet::FieldValue> fields;
    for (const auto &[name, value] : values) {
        const std::optional<int> index = records.fieldIndex(name);
        if (!index)
            throw DataError(DataError::Kind::UnknownField,
                            QStringLiteral("Le champ « %1 » n'existe pas.").arg(name));
        fields.push_back({*index, value});
    }
    records.insertBeside(fields);
}

void DataSource::storeOnTime()
{
    if (LockWait::active()) {
        // A statement of this connection waits for a lock meanwhile: the store comes after it.
        m_retry.edited();
        return;
    }
    // A failure here (a lock held by another program) is tried again soon, and told once it
    // has lasted: the changes stay pending meanwhile.
    try {
        storeInPlace();
    } catch (const DataError &error) {
        traceDropped(lcData(), "storing in place while typing", error);
    }
}

DataSource::Changes DataSource::changes(ChangedSince since) const
{
    const RecordSet &records = *m_recordSet;
    Changes found;
    for (int i = 0; i < m_bindings.size(); ++i) {
        const Binding &binding = m_bindings.at(i);
        const QString text = binding.control->text();
        const bool changed = since == ChangedSince::Shown
                                 ? text != binding.shown
                                 : text != binding.begun || text != binding.shown;
        if (!changed)
            continue;
        QVariant value;
        if (binding.binary)
            continue;
        if (text.isEmpty() || (records.isNumeric(binding.fieldIndex) && text.trimmed().isEmpty())) {
            value = QVariant(); // emptied text is stored as Null, and a number of spaces too
        } else if (records.isNumeric(binding.fieldIndex)) {
            const bool wholeOnly = records.takesWholeNumbers(binding.fieldIndex);
            const std::optional<QVariant> number = numberFromText(text, wholeOnly);
            if (!number) {
                found.rejected.push_back({records.fieldName(binding.fieldIndex), text, wholeOnly});
                continue;
            }
            value = *number;
        } else {
            value = text;
        }
        found.values.push_back({binding.fieldIndex, value});
        found.bindings.push_back(i);
    }
    return found;
}

void DataSource::store(StoreMode mode)
{
    RecordSet &records = recordSet();
    if (m_displayStale) {
        if (mode == StoreMode::BeforeMove && records.isAdding())
            records.cancelNew();
        return;
    }
    Changes stored;
    const QVector<QString> before = textsBeforeStore();
    const bool adding = records.isAdding();
    {
        // In place, another program's lock is waited for only briefly: the next try comes soon,
        // and the window stays free meanwhile.
        const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        waitForLocks(db, mode == StoreMode::InPlace ? m_retry.settings().lockWaitMs : busyTimeoutMs);
        try {
            if (mode == StoreMode::InPlace && m_changedElsewhere && records.hasCurrent()) {
                if (!storeWatched(db, &stored)) {
                    waitForLocks(db, busyTimeoutMs);
                    return;
                }
            } else {
                stored = records.isAdding() ? storeBegun(mode) : storeCurrent();
            }
        } catch (const DataError &error) {
            waitForLocks(db, busyTimeoutMs);
            m_retry.storeFailed(error);
            throw;
        }
        waitForLocks(db, busyTimeoutMs);
    }
    m_retry.storeSucceeded();
    tellStored(stored, before, adding);
    if (!stored.rejected.isEmpty() && mode == StoreMode::BeforeMove) {
        const Rejected &first = stored.rejected.first();
        Q_EMIT valueRejected(QStringLiteral("Le champ « %1 » n'accepte qu'un nombre%2 : « %3 » n'a "
                                            "pas été enregistré, le champ garde sa valeur "
                                            "précédente.")
                                 .arg(first.field,
                                      first.wholeOnly ? QStringLiteral(" entier") : QString(),
                                      first.text));
    }
    if (mode == StoreMode::BeforeMove)
        m_retry.cancelStore();
}

bool DataSource::storeWatched(const QSqlDatabase &db, Changes *stored)
{
    if (!hasPendingChanges()) {
        *stored = {};
        return true;
    }
    // One transaction from the look to the write, so that the pass cannot write between them;
    // the pass's own writes skip a record changed since it read it.
    QSqlQuery transaction(db);
    if (!transaction.exec(QStringLiteral("BEGIN IMMEDIATE")))
        throw engineError(transaction.lastError(), db);
    auto rollBack = qScopeGuard([&db] { QSqlQuery(db).exec(QStringLiteral("ROLLBACK")); });
    const std::optional<QVector<int>> changed = m_recordSet->fieldsChangedInFile();
    if (changed && !changed->isEmpty()) {
        tellChangedElsewhere();
        return false;
    }
    *stored = storeCurrent();
    if (!transaction.exec(QStringLiteral("COMMIT")))
        throw engineError(transaction.lastError(), db);
    rollBack.dismiss();
    return true;
}

void DataSource::tellChangedElsewhere()
{
    QTimer::singleShot(0, this, [this] {
        if (LockWait::active())
            tellChangedElsewhere(); // after the statement that waits for a lock
        else if (m_changedElsewhere)
            m_changedElsewhere();
    });
}

void DataSource::tellStoredAgain()
{
    Q_EMIT recordStoredAgain(QStringLiteral("L'enregistrement que vous modifiiez (table « %1 ») "
                                            "avait été supprimé par un autre programme : il est "
                                            "enregistré de nouveau, avec vos modifications.")
                                 .arg(m_recordSet->table()));
}

DataSource::Changes DataSource::storeCurrent()
{
    const Changes changed = changes(ChangedSince::Shown);
    if (!changed.values.isEmpty()) {
        // Throws, leaving every change pending.
        if (m_recordSet->write(changed.values))
            tellStoredAgain();
        for (const int i : changed.bindings)
            m_bindings[i].shown = m_bindings.at(i).control->text();
    }
    return changed;
}

DataSource::Changes DataSource::storeBegun(StoreMode mode)
{
    RecordSet &records = *m_recordSet;
    // What the move alone would store: the texts changed since the record was begun. Those
    // changed since the last store in place and back again are written too, as Null.
    const Changes changed = changes(ChangedSince::Begun);
    bool sinceBegun = false;
    bool sinceStored = false;
    for (const int i : changed.bindings) {
        const Binding &binding = m_bindings.at(i);
        sinceBegun = sinceBegun || binding.control->text() != binding.begun;
        sinceStored = sinceStored || binding.control->text() != binding.shown;
    }
    if (!sinceBegun) {
        // Back to what it was begun with: the move alone would store nothing, and a copy kept
        // in the file by an earlier store in place goes.
        if (mode == StoreMode::BeforeMove)
            records.cancelNew();
        else
            records.unkeepBegun();
    } else if (mode == StoreMode::BeforeMove) {
        records.write(changed.values);
    } else if (sinceStored) {
        records.keepBegun(changed.values);
    }
    for (const int i : changed.bindings)
        m_bindings[i].shown = m_bindings.at(i).control->text();
    return changed;
}

// The observer hears of what was stored and deleted; a record begun and kept in place but not
// yet in the set is told of at the move that stores it.
QVector<QString> DataSource::textsBeforeStore() const
{
    QVector<QString> texts;
    if (!m_observer)
        return texts;
    for (const Binding &binding : m_bindings)
        texts << (m_recordSet->isAdding() ? QString() : binding.shown);
    return texts;
}

void DataSource::tellStored(const Changes &stored, const QVector<QString> &before, bool adding)
{
    const std::optional<qint64> row = m_recordSet->currentRowId();
    if (!m_observer || stored.bindings.isEmpty() || !row)
        return;
    QList<StoredText> texts;
    for (const int i : stored.bindings)
        texts << StoredText{m_recordSet->fieldName(m_bindings.at(i).fieldIndex),
                            before.value(i),
                            m_bindings.at(i).control->text()};
    m_observer->stored(m_recordSet->table(), *row, texts, adding);
}

void DataSource::tellDeleting()
{
    const std::optional<qint64> row = m_recordSet->currentRowId();
    if (!m_observer || !row)
        return;
    QList<StoredText> texts;
    for (const Binding &binding : std::as_const(m_bindings)) {
        if (binding.binary)
            continue;
        texts << StoredText{m_recordSet->fieldName(binding.fieldIndex),
                            textOf(m_recordSet->value(binding.fieldIndex)),
                            binding.control->text()};
    }
    m_observer->deleting(m_recordSet->table(), *row, texts);
}

} // namespace morvane::data
