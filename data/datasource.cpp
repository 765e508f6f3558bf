#include "data/datasource.h"

#include "data/dataerror.h"
#include "data/lockwait.h"
#include "data/logging.h"
#include "data/sqlite.h"

#include <QFileInfo>

#include <optional>

namespace morvane::data {

namespace {

OpenProblem missingField(const QString &table, const QString &field)
{
    OpenProblem problem;
    problem.kind = OpenProblem::Kind::MissingField;
    problem.table = table;
    problem.field = field;
    return problem;
}

// What a record set's refusal to open means for the window's file.
OpenProblem openProblemOf(const DataError &error)
{
    OpenProblem problem;
    if (error.kind() == DataError::Kind::UnknownField) {
        problem.kind = error.field().isEmpty() ? OpenProblem::Kind::MissingTable
                                               : OpenProblem::Kind::MissingField;
        problem.table = error.table();
        problem.field = error.field();
    } else {
        problem.kind = error.failure() == FileFailure::NotDatabase ? OpenProblem::Kind::NotDatabase
                                                                   : OpenProblem::Kind::Engine;
        problem.failure = error.failure();
        problem.code = error.code();
    }
    return problem;
}

} // namespace

// The window's connection waits for another program's lock in slices of its event loop.
void DataSource::waitForLocks(const QSqlDatabase &db, int milliseconds)
{
    if (sqlite3 *connection = sqliteHandle(db))
        LockWait::install(connection, milliseconds);
}

DataSource::DataSource(DataSourceSettings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    setObjectName(m_settings.name);
    connect(&m_retry, &StoreRetry::storeDue, this, &DataSource::storeOnTime);
    connect(&m_retry, &StoreRetry::storesFailing, this, &DataSource::storesFailing);
    connect(&m_retry, &StoreRetry::storesRecovered, this, &DataSource::storesRecovered);
}

DataSource::~DataSource()
{
    // The bound boxes may be gone already: close without showing.
    m_retry.stop();
    if (m_recordSet) {
        m_recordSet.reset();
        releaseSharedDatabase(m_connectionName);
    }
}

QString DataSource::databaseFileName() const
{
    QString name = m_settings.databaseName;
    if (!name.endsWith(QLatin1String(".mdb"), Qt::CaseInsensitive))
        name += QLatin1String(".mdb");
    return name;
}

void DataSource::bind(BoundControl *control, const QString &field)
{
    Binding binding{control, field, -1, {}, {}};
    if (isOpen()) {
        const std::optional<int> index = m_recordSet->fieldIndex(field);
        if (!index)
            throw unknownField(field);
        binding.fieldIndex = *index;
    }
    m_bindings.push_back(binding);
    // A box bound to a source already shown shows its field at once.
    if (isOpen() && !m_displayStale && m_holds == 0)
        show();
}

void DataSource::expectBindings(const QStringList &fields)
{
    m_expectedFields << fields;
}

OpenProblem DataSource::open(const QDir &dir, Showing showing)
{
    const std::optional<RecordSource> source = parseRecordSource(m_settings.recordSource);
    if (!source) {
        // The designer's record sources are fixed: this is the program's own fault.
        qFatal("unreadable record source: %s", qPrintable(m_settings.recordSource));
    }
    // One connection for the three sources, as the window's one file: each source's opening
    // after the first costs only its own queries.
    OpenProblem problem;
    m_connectionName = openSharedDatabase(dir.filePath(databaseFileName()), &problem);
    if (!problem.ok())
        return problem;
    problem = openRecordSet(*source, showing);
    if (!problem.ok()) {
        problem.path = QFileInfo(dir.filePath(databaseFileName())).absoluteFilePath();
        m_recordSet.reset();
        releaseSharedDatabase(m_connectionName);
        return problem;
    }
    if (showing == Showing::Now)
        show();
    else
        m_displayStale = true; // the boxes hold their texts at creation, not edits
    return problem;
}

OpenProblem DataSource::openRecordSet(const RecordSource &source, Showing showing)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    waitForLocks(db, busyTimeoutMs);
    // Each source checks its own table and the fields it binds; together the three check
    // every table and field the window needs.
    try {
        m_recordSet = std::make_unique<RecordSet>(db,
                                                  source,
                                                  showing == Showing::Now
                                                      ? RecordSet::Reading::Now
                                                      : RecordSet::Reading::WhenAsked);
    } catch (const DataError &error) {
        return openProblemOf(error);
    }
    return bindFields(source.table);
}

OpenProblem DataSource::bindFields(const QString &table)
{
    for (Binding &binding : m_bindings) {
        const std::optional<int> index = m_recordSet->fieldIndex(binding.field);
        if (!index)
            return missingField(table, binding.field);
        binding.fieldIndex = *index;
    }
    for (const QString &field : std::as_const(m_expectedFields)) {
        if (!m_recordSet->fieldIndex(field))
            return missingField(table, field);
    }
    return {};
}

bool DataSource::isOpen() const
{
    return m_recordSet && m_recordSet->isOpen();
}

void DataSource::readInBackground()
{
    if (!isOpen())
        return;
    try {
        m_recordSet->readKeysInBackground();
    } catch (const DataError &error) {
        traceDropped(lcData(), "beginning to read the records", error);
    }
}

RecordSet &DataSource::recordSet() const
{
    if (!isOpen())
        throw DataError(DataError::Kind::NotOpen, QStringLiteral("La base n'est pas ouverte."));
    m_recordSet->readKeys();
    return *m_recordSet;
}

void DataSource::moveFirst()
{
    store(StoreMode::BeforeMove);
    recordSet().moveFirst();
    show();
}

void DataSource::moveLast()
{
    store(StoreMode::BeforeMove);
    recordSet().moveLast();
    show();
}

void DataSource::moveNext()
{
    store(StoreMode::BeforeMove);
    recordSet().moveNext();
    show();
}

void DataSource::movePrevious()
{
    store(StoreMode::BeforeMove);
    recordSet().movePrevious();
    show();
}

void DataSource::findFirst(const QString &field, const QVariant &value)
{
    store(StoreMode::BeforeMove);
    recordSet().findFirst(field, value);
    show();
}

bool DataSource::noMatch() const
{
    return recordSet().noMatch();
}

bool DataSource::eof() const
{
    return recordSet().eof();
}

bool DataSource::bof() const
{
    return recordSet().bof();
}

void DataSource::addNew()
{
    store(StoreMode::BeforeMove);
    recordSet().addNew();
    show();
}

void DataSource::deleteCurrent()
{
    // Edits to the record being deleted go with it.
    RecordSet &records = recordSet();
    tellDeleting();
    records.deleteCurrent();
    show();
}

void DataSource::close()
{
    if (!m_recordSet)
        return;
    if (m_recordSet->isOpen()) {
        try {
            store(StoreMode::BeforeMove);
        } catch (const DataError &) {
            // The window now asks the user what to do with the changes: a notice of failing
            // stores, or a try of its own, coming while it asks would answer in its place.
            m_retry.stop();
            throw;
        }
    }
    discardAndClose();
}

void DataSource::discardAndClose()
{
    m_retry.stop();
    if (m_recordSet) {
        m_recordSet->close();
        m_recordSet.reset();
        releaseSharedDatabase(m_connectionName);
        // Nothing typed into the boxes from now on could be stored: they show so.
        show();
        Q_EMIT closed();
    }
}

QVariant DataSource::value(const QString &field) const
{
    return recordSet().value(field);
}

bool DataSource::appendValuesOnward(const QString &field, QVariantList &values)
{
    RecordSet &records = recordSet();
    if (!records.hasCurrent() || hasPendingChanges())
        return false;
    try {
        records.appendValuesOnward(field, values);
    } catch (const DataError &) {
        // The boxes follow to the record that could not be read, as a move there would take
        // them; it is that record's error the caller hears of.
        try {
            show();
        } catch (const DataError &error) {
            traceDropped(lcData(), "showing the record a walk ended on", error);
        }
        throw;
    }
    show();
    return true;
}

int DataSource::recordCount() const
{
    return recordSet().recordCount();
}

std::optional<qint64> DataSource::currentKey() const
{
    return isOpen() && !m_displayStale ? m_recordSet->currentRowId() : std::nullopt;
}

bool DataSource::moveToKey(qint64 rowId)
{
    store(StoreMode::BeforeMove);
    const bool found = recordSet().moveToRow(rowId);
    show();
    return found;
}

void DataSource::show()
{
    if (m_holds > 0) {
        m_displayStale = true;
        return;
    }
    m_displayStale = false;
    const RecordSet *records = m_recordSet.get();
    const bool current = records && records->isOpen() && records->hasCurrent();
    QVector<QString> texts(m_bindings.size());
    QVector<bool> binary(m_bindings.size(), false);
    std::optional<DataError> failure;
    if (current) {
        try {
            for (int i = 0; i < m_bindings.size(); ++i) {
                const QVariant value = records->value(m_bindings.at(i).fieldIndex);
                binary[i] = value.typeId() == QMetaType::QByteArray;
                texts[i] = textOf(value);
            }
        } catch (const DataError &error) {
            // The record could not be read (a lock held too long): the boxes show nothing
            // rather than the previous record's texts, which would read as edits of this one.
            texts.fill(QString());
            binary.fill(false);
            failure = error;
        }
    }
    for (int i = 0; i < m_bindings.size(); ++i) {
        Binding &binding = m_bindings[i];
        binding.control->showText(texts.at(i));
        // Bytes written by another tool: an empty box would let typing replace them unseen.
        if (binary.at(i) != binding.binary)
            binding.control->setEditable(!binary.at(i),
                                         binary.at(i) ? QStringLiteral(
                                             "Ce champ contient des données binaires, écrites par "
                                             "un autre programme, que Morvane ne sait pas "
                                             "afficher : il n'est pas modifiable ici, pour ne "
                                             "pas les effacer.")
                                                      : QString());
        binding.binary = binary.at(i);
        // What the box holds, which may differ from the field: a box of several lines reads
        // CR LF and paragraph separators back as LF.
        binding.shown = binding.control->text();
        binding.begun = binding.shown;
    }
    if (failure)
        throw *failure;
}

QString DataSource::textOf(const QVariant &value) const
{
    if (value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (std::floor(number) == number && std::abs(number) < 1e15)
            return QString::number(qint64(number));
        return QString::number(number, 'g', 15);
    }
    case QMetaType::QByteArray:
        return {};
    default:
        return value.toString();
    }
}

DataSource::DisplayHold::DisplayHold(DataSource *source)
    : m_source(source)
{
    ++m_source->m_holds;
}

DataSource::DisplayHold::~DisplayHold()
{
    if (--m_source->m_holds == 0 && m_source->m_displayStale && m_source->m_recordSet) {
        // A record that cannot be read shows empty boxes; the next operation reports it.
        try {
            m_source->show();
        } catch (const DataError &error) {
            traceDropped(lcData(), "showing the record at the end of a held display", error);
        }
    }
}

} // namespace morvane::data
