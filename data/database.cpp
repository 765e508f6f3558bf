#include "data/database.h"

#include "data/schema.h"
#include "data/sqlite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace morvane::data {

namespace {

OpenProblem problem(OpenProblem::Kind kind, QString detail = {})
{
    OpenProblem p;
    p.kind = kind;
    p.detail = std::move(detail);
    return p;
}

// Looks at the file as a file: present, readable, writable, and of which kind.
OpenProblem inspectFile(const QString &path)
{
    const QFileInfo info(path);
    const QString where = QDir::toNativeSeparators(info.absoluteFilePath());
    if (!info.exists())
        return problem(OpenProblem::Kind::Missing, QDir::toNativeSeparators(info.absolutePath()));
    if (!info.isFile() || !info.isReadable())
        return problem(OpenProblem::Kind::Unreadable, where);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return problem(OpenProblem::Kind::Unreadable, where);
    const QByteArray head = file.read(32);
    file.close();

    if (hasSqliteHeader(head)) {
        // SQLite writes beside the file (its journal), so the folder must be writable too.
        if (!info.isWritable() || !QFileInfo(info.absolutePath()).isWritable())
            return problem(OpenProblem::Kind::ReadOnly, where);
        return {};
    }
    if (hasAccessSignature(head))
        return problem(OpenProblem::Kind::AccessFile, where);
    return problem(OpenProblem::Kind::NotDatabase, where);
}

} // namespace

QSqlDatabase openDatabase(const QString &path, const QString &connectionName,
                          OpenProblem *openProblem)
{
    OpenProblem found = inspectFile(path);
    if (!found.ok()) {
        *openProblem = found;
        return {};
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    if (!openExisting(db, path, OpenMode::ReadWrite)) {
        *openProblem = problem(OpenProblem::Kind::Engine, db.lastError().text());
        db = {};
        QSqlDatabase::removeDatabase(connectionName);
        return {};
    }
    // The header can look right on a damaged file; the first read tells.
    QSqlQuery probe(db);
    if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
        *openProblem = problem(OpenProblem::Kind::NotDatabase, probe.lastError().text());
        probe = QSqlQuery();
        db.close();
        db = {};
        QSqlDatabase::removeDatabase(connectionName);
        return {};
    }
    *openProblem = {};
    return db;
}

void closeDatabase(const QString &connectionName)
{
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

namespace {

// Takers of each shared connection, by name. Data sources live on the window's thread.
QHash<QString, int> &sharedConnectionTakers()
{
    static QHash<QString, int> takers;
    return takers;
}

} // namespace

QString openSharedDatabase(const QString &path, OpenProblem *openProblem)
{
    const QString name = QStringLiteral("morvane:") + QFileInfo(path).absoluteFilePath();
    int &takers = sharedConnectionTakers()[name];
    if (takers == 0) {
        const QSqlDatabase db = openDatabase(path, name, openProblem);
        if (!openProblem->ok()) {
            sharedConnectionTakers().remove(name);
            return {};
        }
    }
    ++takers;
    *openProblem = {};
    return name;
}

void releaseSharedDatabase(const QString &connectionName)
{
    const auto taker = sharedConnectionTakers().find(connectionName);
    if (taker == sharedConnectionTakers().end())
        return;
    if (--*taker == 0) {
        sharedConnectionTakers().erase(taker);
        closeDatabase(connectionName);
    }
}

OpenProblem checkStructure(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")))
        return problem(OpenProblem::Kind::Engine, query.lastError().text());
    QStringList tables;
    while (query.next())
        tables << query.value(0).toString();
    query.finish();

    for (const schema::RequiredTable &required : schema::requiredTables) {
        const QString wantedTable = QString::fromUtf8(required.name);
        const QString table = matchName(tables, wantedTable);
        if (table.isEmpty()) {
            OpenProblem p = problem(OpenProblem::Kind::MissingTable);
            p.table = wantedTable;
            return p;
        }
        QSqlError refused;
        const std::optional<QStringList> fields = fieldNames(db, table, &refused);
        if (!fields)
            return problem(OpenProblem::Kind::Engine, refused.text());
        for (const char *field : required.fields) {
            if (!field)
                break;
            const QString wantedField = QString::fromUtf8(field);
            if (matchName(*fields, wantedField).isEmpty()) {
                OpenProblem p = problem(OpenProblem::Kind::MissingField);
                p.table = table;
                p.field = wantedField;
                return p;
            }
        }
    }
    return {};
}

OpenProblem inspectDatabaseFile(const QString &path)
{
    static int serial = 0;
    const QString name = QStringLiteral("morvane-inspect-%1").arg(++serial);
    OpenProblem found;
    {
        QSqlDatabase db = openDatabase(path, name, &found);
        if (!found.ok())
            return found;
        found = checkStructure(db);
    }
    closeDatabase(name);
    return found;
}

QString problemHeadline(const OpenProblem &problem)
{
    return problem.kind == OpenProblem::Kind::Missing
               ? QStringLiteral("Il manque le fichier Morvane.mdb")
               : QStringLiteral("Impossible d'ouvrir Morvane.mdb");
}

QString describeProblem(const OpenProblem &problem)
{
    using Kind = OpenProblem::Kind;
    switch (problem.kind) {
    case Kind::None:
        return {};
    case Kind::Missing:
        return QStringLiteral("Le dossier « %1 » ne contient pas de fichier Morvane.mdb : Morvane "
                              "ouvre celui du dossier où il est lancé et n'en crée jamais.\n"
                              "La commande « morvane-db init » en crée un vide dans ce dossier.")
            .arg(problem.detail);
    case Kind::Unreadable:
        return QStringLiteral("Le fichier « %1 » ne peut pas être lu (droits d'accès).\n"
                              "Rendez-le lisible, ou créez-en un vide avec « morvane-db init ».")
            .arg(problem.detail);
    case Kind::ReadOnly:
        return QStringLiteral("Le fichier « %1 » (ou son dossier) est en lecture seule : Morvane "
                              "ne pourrait pas y enregistrer vos notes.\n"
                              "Rendez-le modifiable, puis relancez Morvane.")
            .arg(problem.detail);
    case Kind::AccessFile:
        return QStringLiteral("Ce fichier est une base Access, que Morvane ne lit pas telle quelle.\n"
                              "Renommez-le (par exemple en Ancien.mdb), puis la commande "
                              "« morvane-db import Ancien.mdb » en reprend les données dans un "
                              "nouveau Morvane.mdb.");
    case Kind::NotDatabase:
        return QStringLiteral("Le fichier « %1 » n'est pas une base de données Morvane.\n"
                              "Renommez-le, puis « morvane-db init » en crée une vide.")
            .arg(problem.detail);
    case Kind::MissingTable:
        return QStringLiteral("Il manque la table « %1 » dans ce fichier.\n"
                              "« morvane-db check » décrit le fichier ; « morvane-db init » en "
                              "crée un vide.")
            .arg(problem.table);
    case Kind::MissingField:
        return QStringLiteral("Il manque le champ « %1 » dans la table « %2 ».\n"
                              "« morvane-db check » décrit le fichier ; « morvane-db init » en "
                              "crée un vide.")
            .arg(problem.field, problem.table);
    case Kind::Engine:
        return QStringLiteral("SQLite a refusé le fichier : %1\n"
                              "« morvane-db check » décrit le fichier ; « morvane-db init » en "
                              "crée un vide.")
            .arg(problem.detail);
    }
    return {};
}

} // namespace morvane::data
