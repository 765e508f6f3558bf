#include "tools/importcommand.h"

#include "access/accessreader.h"
#include "data/database.h"
#include "data/namedconnection.h"
#include "data/schema.h"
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

} // namespace

int importAccess(const QString &accessPath, const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db import : ");
    const QString target = newfile::databasePath(dir);
    // Refused before the Access file is read; the file is reserved only once it is all read.
    QString error = newfile::refusalToCreate(target,
                                             dir,
                                             QStringLiteral(
                                                 "Déplacez-le, ou indiquez un autre dossier."));
    if (!error.isEmpty()) {
        err << prefix << error << Qt::endl;
        return Failure;
    }
    // A window left open on the file renamed before the import goes on writing into it, and
    // its journal, named after the old name, would lie beside the new file: no new file is made
    // under a window, nor where one could be open unseen.
    if (const QString refusal = peers::refusalWithoutLock(target); !refusal.isEmpty()) {
        err << prefix << refusal << QStringLiteral(" Aucun fichier n'a été créé.") << Qt::endl;
        return Failure;
    }
    if (qint64 window = 0; peers::ownedElsewhere(target, &window)) {
        err << prefix
            << QStringLiteral("une fenêtre de Morvane (processus %1) est ouverte sur « %2 » et "
                              "continuerait d'écrire dans l'ancien fichier. Fermez-la, puis "
                              "recommencez. Aucun fichier n'a été créé.")
                   .arg(window)
                   .arg(newfile::shownPath(target))
            << Qt::endl;
        return Failure;
    }
    const access::AccessContent content = access::readAccessContentInChild(accessPath);
    if (!content.failure.isEmpty()) {
        err << prefix << content.failure << QStringLiteral("\nAucun fichier n'a été créé.")
            << Qt::endl;
        return Failure;
    }
    if (!content.missing.isEmpty()) {
        err << prefix
            << QStringLiteral("la base Access « %1 » ne contient pas ce que Morvane utilise :")
                   .arg(newfile::shownPath(accessPath))
            << Qt::endl;
        for (const QString &line : content.missing)
            err << QStringLiteral("  - ") << line << Qt::endl;
        err << QStringLiteral("Aucun fichier n'a été créé.") << Qt::endl;
        return Failure;
    }
    const QVector<access::AccessTable> &tables = content.tables;

    const QHash<QString, QString> boundTypes = boundFieldTypes(&error);
    if (boundTypes.isEmpty()) {
        err << prefix << error << Qt::endl;
        return Failure;
    }

    newfile::NewFile file(target);
    if (!file.reserve(&error)) {
        err << prefix << error << Qt::endl;
        return Failure;
    }
    bool addedMemoPad = false;
    {
        newfile::SqliteConnection connection;
        if (!connection.open(file.temporaryPath(),
                             newfile::SqliteConnection::Mode::ReadWrite,
                             &error)) {
            err << prefix << error << Qt::endl;
            return Failure;
        }
        bool written = connection.exec(QStringLiteral("BEGIN"), &error);
        for (int i = 0; written && i < tables.size(); ++i) {
            written = writeTable(connection,
                                 QString::fromUtf8(data::schema::requiredTables[i].name),
                                 tables.at(i),
                                 boundTypes,
                                 &error);
        }
        // The memo pad shows and edits one record, which the window never adds itself.
        if (written && tables.first().rows.isEmpty()) {
            written = connection.exec(QString::fromUtf8(data::schema::insertEmptyMemoPad), &error);
            addedMemoPad = written;
        }
        if (written)
            written = connection.exec(QString::fromUtf8(data::schema::createWeeklyIndex), &error);
        if (written)
            written = connection.exec(QString::fromUtf8(data::schema::createPersonIndex), &error);
        if (written)
            written = connection.exec(QStringLiteral("COMMIT"), &error);
        if (!written) {
            err << prefix << QStringLiteral("SQLite a refusé l'écriture : ") << error
                << QStringLiteral("\nAucun fichier n'a été créé.") << Qt::endl;
            return Failure;
        }
    }

    const data::OpenProblem problem = data::inspectDatabaseFile(file.temporaryPath());
    if (!problem.ok()) {
        err << prefix << QStringLiteral("le fichier écrit ne conviendrait pas à Morvane : ")
            << data::describeProblem(problem) << QStringLiteral("\nAucun fichier n'a été créé.")
            << Qt::endl;
        return Failure;
    }
    if (!file.commit(&error)) {
        err << prefix << error << Qt::endl;
        return Failure;
    }

    for (int i = 0; i < tables.size(); ++i) {
        out << QString::fromUtf8(data::schema::requiredTables[i].name) << QStringLiteral(" : ")
            << newfile::recordCount(tables.at(i).rows.size());
        if (i == 0 && addedMemoPad)
            out << QStringLiteral(" (un enregistrement vide ajouté pour le bloc-notes)");
        out << Qt::endl;
    }
    QStringList skipped;
    for (const QString &table : content.tableNames) {
        if (std::none_of(tables.begin(), tables.end(), [&table](const access::AccessTable &read) {
                return read.name == table;
            }))
            skipped << table;
    }
    if (!skipped.isEmpty())
        out << QStringLiteral("Tables non reprises : ") << skipped.join(u", ") << Qt::endl;
    out << QStringLiteral("Fichier créé : %1 (depuis %2, %3)")
               .arg(newfile::shownPath(target), newfile::shownPath(accessPath), content.formatName)
        << Qt::endl;
    return Success;
}

} // namespace morvane::tools
