#include "tools/importcommand.h"

#include "access/accessreader.h"
#include "data/database.h"
#include "data/namedconnection.h"
#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"
#include "newfile/messages.h"
#include "newfile/newfile.h"
#include "newfile/sqlitefile.h"
#include "peers/fileowner.h"
#include "tools/exitstatus.h"

#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>

namespace morvane::tools {

namespace {

using Storage = access::AccessField::Storage;

// Gives the SQLite type for fields that the program's own schema does not name; writeTable() uses
// it as the fallback of its lookup in `boundTypes`.
QString declaredType(Storage storage)
{
    switch (storage) {
    case Storage::Integer:
        return QStringLiteral("INTEGER");
    case Storage::Real:
        return QStringLiteral("REAL");
    case Storage::Numeric:
        return QStringLiteral("NUMERIC");
    case Storage::Text:
        return QStringLiteral("TEXT");
    case Storage::Blob:
        return QStringLiteral("BLOB");
    }
    // Reached only if `storage` holds none of the values above. A BLOB column makes SQLite store
    // values as they are given, without conversion.
    return QStringLiteral("BLOB");
}

// The types the program's own schema gives the fields the window binds, so that `Semaine`
// stays a number the week searches compare with, whatever type the Access file gave it.
// Keys are table and field names folded to lower case.
QHash<QString, QString> boundFieldTypes(QString *error)
{
    QHash<QString, QString> types;
    const data::NamedConnection connection(u"morvane-db-schema");
    {
        QSqlDatabase db = connection.database();
        db.setDatabaseName(QStringLiteral(":memory:"));
        if (!db.open()) {
            *error = QStringLiteral("SQLite ne démarre pas.");
            return {};
        }
        QSqlQuery query(db);
        for (const char *statement : data::schema::createStatements) {
            if (!query.exec(QString::fromUtf8(statement))) {
                *error = QStringLiteral("le schéma de Morvane est refusé par SQLite.");
                return {};
            }
        }
        for (const data::schema::RequiredTable &table : data::schema::requiredTables) {
            const QString tableName = QString::fromUtf8(table.name);
            QSqlError refused;
            const std::optional<QList<data::FieldInfo>> fields = data::tableInfo(db,
                                                                                 tableName,
                                                                                 &refused);
            if (!fields) {
                *error = newfile::failureCause(refused);
                return {};
            }
            for (const data::FieldInfo &field : *fields) {
                types.insert(tableName.toCaseFolded() + QLatin1Char('/') + field.name.toCaseFolded(),
                             field.declaredType);
            }
        }
    }
    return types;
}

// The field that becomes INTEGER PRIMARY KEY: the first autonumber or whole-number primary key
// whose values are all present and distinct, so that SQLite can take them as its rowids.
int keyField(const access::AccessTable &table)
{
    for (int i = 0; i < table.fields.size(); ++i) {
        if (!table.fields.at(i).key)
            continue;
        QSet<qint64> seen;
        bool usable = true;
        for (const QVariantList &row : table.rows) {
            const QVariant &value = row.at(i);
            if (value.isNull() || seen.contains(value.toLongLong())) {
                usable = false;
                break;
            }
            seen.insert(value.toLongLong());
        }
        if (usable)
            return i;
    }
    return -1;
}

bool writeTable(const newfile::SqliteConnection &connection,
                const QString &programName,
                const access::AccessTable &table,
                const QHash<QString, QString> &boundTypes,
                QString *error)
{
    const int key = keyField(table);
    QStringList columns;
    QStringList names;
    QStringList placeholders;
    for (int i = 0; i < table.fields.size(); ++i) {
        const access::AccessField &field = table.fields.at(i);
        const QString type = boundTypes.value(programName.toCaseFolded() + QLatin1Char('/')
                                                  + field.name.toCaseFolded(),
                                              declaredType(field.storage));
        columns << data::quoteIdentifier(field.name) + QLatin1Char(' ') + type
                       + (i == key ? QStringLiteral(" PRIMARY KEY") : QString());
        names << data::quoteIdentifier(field.name);
        placeholders << QStringLiteral("?");
    }
    // The identifiers come from the Access file's own definitions; every value is bound.
    if (!connection.exec(QStringLiteral("CREATE TABLE %1 (%2)")
                             .arg(data::quoteIdentifier(programName), columns.join(u", ")),
                         error))
        return false;
    QSqlQuery insert(connection.database());
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                            .arg(data::quoteIdentifier(programName),
                                 names.join(u", "),
                                 placeholders.join(u", ")))) {
        *error = newfile::failureCause(insert.lastError());
        return false;
    }
    for (const QVariantList &row : table.rows) {
        for (int i = 0; i < row.size(); ++i)
            insert.bindValue(i, row.at(i));
        if (!insert.exec()) {
            *error = newfile::failureCause(insert.lastError());
            return false;
        }
    }
    return true;
}

// Why an import made no file: a kind and its facts, worded in describe().
struct ImportFailure
{
    enum class Kind {
        None,
        InTheWay,     // cause: what stands at the target's name, or why the folder is unfit
        NoLock,       // cause: data/'s French for a file no lock can be taken on
        WindowOpen,   // a window has the old file open: windowPid
        AccessUnread, // cause: the Access reader's French
        AccessLacks,  // missing: the tables and fields the Access file lacks
        Refused,      // cause: a step that says its own failure whole (the schema, the new file)
        Written,      // cause: SQLite's refusal of the writing, in French
        Unfit,        // problem: what the window would say of the file written
    };
    Kind kind = Kind::None;
    QString cause;
    qint64 windowPid = 0;
    QStringList missing;
    data::OpenProblem problem;

    bool ok() const { return kind == Kind::None; }
};

ImportFailure failed(ImportFailure::Kind kind, const QString &cause = {})
{
    ImportFailure failure;
    failure.kind = kind;
    failure.cause = cause;
    return failure;
}

// One import of an Access file into a new Morvane.mdb, step by step, each step taken only
// where the ones before it succeeded. The file is written under a temporary name, which
// disappears with the import unless its last step put it in place.
class AccessImport
{
public:
    AccessImport(const QString &accessPath, const QString &dir)
        : m_accessPath(accessPath)
        , m_dir(dir)
        , m_target(newfile::databasePath(dir))
        , m_file(m_target)
    {}

    const QString &accessPath() const { return m_accessPath; }
    const QString &target() const { return m_target; }

    // Refused before the Access file is read; the file is reserved only once it is all read.
    // A window left open on the file renamed before the import goes on writing into it, and
    // its journal, named after the old name, would lie beside the new file: no new file is
    // made under a window, nor where one could be open unseen.
    ImportFailure refuseWhereUnsafe() const
    {
        const QString inTheWay
            = newfile::refusalToCreate(m_target,
                                       m_dir,
                                       QStringLiteral(
                                           "Déplacez-le, ou indiquez un autre dossier."));
        if (!inTheWay.isEmpty())
            return failed(ImportFailure::Kind::InTheWay, inTheWay);
        if (const QString refusal = peers::refusalWithoutLock(m_target); !refusal.isEmpty())
            return failed(ImportFailure::Kind::NoLock, refusal);
        if (qint64 window = 0; peers::ownedElsewhere(m_target, &window)) {
            ImportFailure failure = failed(ImportFailure::Kind::WindowOpen);
            failure.windowPid = window;
            return failure;
        }
        return {};
    }

    ImportFailure readAccessFile()
    {
        m_content = access::readAccessContentInChild(m_accessPath);
        if (!m_content.failure.isEmpty())
            return failed(ImportFailure::Kind::AccessUnread, m_content.failure);
        if (!m_content.missing.isEmpty()) {
            ImportFailure failure = failed(ImportFailure::Kind::AccessLacks);
            failure.missing = m_content.missing;
            return failure;
        }
        return {};
    }

    ImportFailure learnBoundTypes()
    {
        QString error;
        m_boundTypes = boundFieldTypes(&error);
        if (m_boundTypes.isEmpty())
            return failed(ImportFailure::Kind::Refused, error);
        return {};
    }

    // Every table in one transaction, then the indexes of the program's own schema.
    ImportFailure writeTemporaryFile()
    {
        QString error;
        if (!m_file.reserve(&error))
            return failed(ImportFailure::Kind::Refused, error);
        newfile::SqliteConnection connection;
        if (!connection.open(m_file.temporaryPath(),
                             newfile::SqliteConnection::Mode::ReadWrite,
                             &error))
            return failed(ImportFailure::Kind::Refused, error);
        const QVector<access::AccessTable> &tables = m_content.tables;
        bool written = connection.exec(QStringLiteral("BEGIN"), &error);
        for (int i = 0; written && i < tables.size(); ++i) {
            written = writeTable(connection,
                                 QString::fromUtf8(data::schema::requiredTables[i].name),
                                 tables.at(i),
                                 m_boundTypes,
                                 &error);
        }
        // The memo pad shows and edits one record, which the window never adds itself.
        if (written && tables.first().rows.isEmpty()) {
            written = connection.exec(QString::fromUtf8(data::schema::insertEmptyMemoPad), &error);
            m_addedMemoPad = written;
        }
        if (written)
            written = connection.exec(QString::fromUtf8(data::schema::createWeeklyIndex), &error);
        if (written)
            written = connection.exec(QString::fromUtf8(data::schema::createPersonIndex), &error);
        if (written)
            written = connection.exec(QStringLiteral("COMMIT"), &error);
        if (!written)
            return failed(ImportFailure::Kind::Written, error);
        return {};
    }

    // The file written must be one the window opens as it is, before it takes its name.
    ImportFailure checkAndPutInPlace()
    {
        const data::OpenProblem problem = data::inspectDatabaseFile(m_file.temporaryPath());
        if (!problem.ok()) {
            ImportFailure failure = failed(ImportFailure::Kind::Unfit);
            failure.problem = problem;
            return failure;
        }
        if (QString error; !m_file.commit(&error))
            return failed(ImportFailure::Kind::Refused, error);
        return {};
    }

    // One line per table with its number of records, the tables left out, the file made.
    void report(QTextStream &out) const
    {
        const QVector<access::AccessTable> &tables = m_content.tables;
        for (int i = 0; i < tables.size(); ++i) {
            out << QString::fromUtf8(data::schema::requiredTables[i].name) << QStringLiteral(" : ")
                << newfile::recordCount(tables.at(i).rows.size());
            if (i == 0 && m_addedMemoPad)
                out << QStringLiteral(" (un enregistrement vide ajouté pour le bloc-notes)");
            out << Qt::endl;
        }
        QStringList skipped;
        for (const QString &table : m_content.tableNames) {
            if (std::none_of(tables.begin(), tables.end(), [&table](const access::AccessTable &read) {
                    return read.name == table;
                }))
                skipped << table;
        }
        if (!skipped.isEmpty())
            out << QStringLiteral("Tables non reprises : ") << skipped.join(u", ") << Qt::endl;
        out << QStringLiteral("Fichier créé : %1 (depuis %2, %3)")
                   .arg(newfile::shownPath(m_target),
                        newfile::shownPath(m_accessPath),
                        m_content.formatName)
            << Qt::endl;
    }

private:
    QString m_accessPath;
    QString m_dir;
    QString m_target;
    newfile::NewFile m_file;
    access::AccessContent m_content;
    QHash<QString, QString> m_boundTypes;
    bool m_addedMemoPad = false;
};

QString describe(const ImportFailure &failure, const AccessImport &import)
{
    using Kind = ImportFailure::Kind;
    const QString noFile = QStringLiteral("Aucun fichier n'a été créé.");
    switch (failure.kind) {
    case Kind::None:
        break;
    case Kind::InTheWay:
    case Kind::Refused:
        return failure.cause;
    case Kind::NoLock:
        return failure.cause + u' ' + noFile;
    case Kind::WindowOpen:
        return QStringLiteral("une fenêtre de Morvane (processus %1) est ouverte sur « %2 » et "
                              "continuerait d'écrire dans l'ancien fichier. Fermez-la, puis "
                              "recommencez. %3")
            .arg(QString::number(failure.windowPid), newfile::shownPath(import.target()), noFile);
    case Kind::AccessUnread:
        return failure.cause + u'\n' + noFile;
    case Kind::AccessLacks: {
        QString text = QStringLiteral("la base Access « %1 » ne contient pas ce que Morvane "
                                      "utilise :")
                           .arg(newfile::shownPath(import.accessPath()));
        for (const QString &line : failure.missing)
            text += QStringLiteral("\n  - ") + line;
        return text + u'\n' + noFile;
    }
    case Kind::Written:
        return QStringLiteral("SQLite a refusé l'écriture : ") + failure.cause + u'\n' + noFile;
    case Kind::Unfit:
        return QStringLiteral("le fichier écrit ne conviendrait pas à Morvane : ")
               + data::describeProblem(failure.problem) + u'\n' + noFile;
    }
    return {};
}

} // namespace

int importAccess(const QString &accessPath, const QString &dir, QTextStream &out, QTextStream &err)
{
    AccessImport import(accessPath, dir);
    ImportFailure failure = import.refuseWhereUnsafe();
    if (failure.ok())
        failure = import.readAccessFile();
    if (failure.ok())
        failure = import.learnBoundTypes();
    if (failure.ok())
        failure = import.writeTemporaryFile();
    if (failure.ok())
        failure = import.checkAndPutInPlace();
    if (!failure.ok()) {
        err << QStringLiteral("morvane-db import : ") << describe(failure, import) << Qt::endl;
        return Failure;
    }
    import.report(out);
    return Success;
}

} // namespace morvane::tools
