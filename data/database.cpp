/*
 * Opens a SQLite file after first looking at it as a plain file, shares one counted connection per
 * path, checks the required tables and fields, and words each failure in French. A failed check
 * comes back as an OpenProblem, whose kind None means success. openDatabase() inspects, connects
 * and probes; openSharedDatabase() adds the count and a check of table shapes;
 * inspectDatabaseFile() runs the full structure check on a connection of its own. Each successful
 * openSharedDatabase() must be matched by one releaseSharedDatabase(), since the last release
 * closes the connection. The count has no lock, so both must be called from one thread.
 */
#include "data/database.h"

#include "data/namedconnection.h"
#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

#include <sqlite3.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace morvane::data {

namespace {

// The structure's check, all of it or only the shape of the required tables that are there.
enum class Checking { Everything, Shapes };
// Declared ahead because openSharedDatabase() calls it before its definition, which in turn needs
// shapeOf().
OpenProblem checkTables(const QSqlDatabase &db, Checking checking);

OpenProblem problem(OpenProblem::Kind kind, const QString &path = {})
{
    OpenProblem p;
    p.kind = kind;
    // An empty path stays empty, which openSharedDatabase() and inspectDatabaseFile() make up for
    // by filling in the file's path themselves.
    p.path = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    return p;
}

// SQLite's refusal: a file that is not a database is told as such, the rest by their cause.
// SQLite calls every refused open "cannot open", a missing file's and a process out of
// descriptors' alike: the system call's errno beneath tells them apart.
OpenProblem engineProblem(int code, int systemError, const QString &path)
{
    const FileFailure failure = fileFailureOfSqlite(code, systemError);
    if (failure == FileFailure::NotDatabase)
        return problem(OpenProblem::Kind::NotDatabase, path);
    // The kind says only that SQLite refused; describeProblem() picks its words from the failure
    // and the raw code kept beside it.
    OpenProblem p = problem(OpenProblem::Kind::Engine, path);
    p.failure = failure;
    p.code = code;
    return p;
}

// For a connection that is still open: the errno comes from its handle, or is 0 without one. Call
// it before running anything else on the connection, whose own failure could replace that errno.
OpenProblem engineProblem(const QSqlDatabase &db, const QSqlError &error, const QString &path)
{
    sqlite3 *connection = sqliteHandle(db);
    return engineProblem(sqliteCodeOf(error),
                         connection ? sqlite3_system_errno(connection) : 0,
                         path);
}

// Looks at the file as a file: present, readable, writable, and of which kind.
OpenProblem inspectFile(const QString &path)
{
    const QFileInfo info(path);
    // A symbolic link to nothing counts as missing too, because exists() follows links.
    if (!info.exists())
        return problem(OpenProblem::Kind::Missing, path);
    // Opening a FIFO would wait for a writer, and a device is nobody's notes.
    if (!info.isFile())
        return problem(OpenProblem::Kind::NotAFile, path);
    if (!info.isReadable())
        return problem(OpenProblem::Kind::Unreadable, path);

    // Opened here rather than through QFile, whose failure keeps no errno: a process out of
    // descriptors must not hear that access rights forbid reading its file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, as any later call may overwrite errno.
        const int cause = errno;
        if (fileFailureOfErrno(cause) == FileFailure::TooManyFiles)
            return engineProblem(SQLITE_CANTOPEN, cause, path);
        // isReadable() agreed a moment ago, yet the open can still be refused; any cause but a
        // lack of descriptors is told as an unreadable file.
        return problem(OpenProblem::Kind::Unreadable, path);
    }
    QByteArray head(32, '\0');
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    // Cut to the bytes really read, so that the zeros of the buffer are not judged as content: a
    // 10-byte file leaves 10 bytes, an empty one or a failed read leaves none.
    head.truncate(got > 0 ? qsizetype(got) : 0);

    if (hasSqliteHeader(head)) {
        // SQLite writes beside the file (its journal), so the folder must be writable too.
        if (!info.isWritable() || !QFileInfo(info.absolutePath()).isWritable())
            return problem(OpenProblem::Kind::ReadOnly, path);
        return {};
    }
    // Reached without the write test above, so a read-only Access file is still told as an Access
    // file.
    if (hasAccessSignature(head))
        return problem(OpenProblem::Kind::AccessFile, path);
    return problem(OpenProblem::Kind::NotDatabase, path);
}

} // namespace

// *openProblem is set on every path, to kind None on success, so a caller may test it alone
// without looking at the returned connection.
QSqlDatabase openDatabase(const QString &path,
                          const QString &connectionName,
                          OpenProblem *openProblem)
{
    OpenProblem found = inspectFile(path);
    if (!found.ok()) {
        *openProblem = found;
        return {};
    }
    NamedConnection connection = NamedConnection::named(connectionName);
    QSqlDatabase db = connection.database();
    // Qt's driver closes SQLite's connection when the open fails, and its errno with it: the
    // system's own errno is still the failed open's.
    errno = 0;
    if (!openExisting(db, path, OpenMode::ReadWrite)) {
        // Saved before lastError() and the conversions after it, which could change errno.
        const int cause = errno;
        *openProblem = engineProblem(sqliteCodeOf(db.lastError()), cause, path);
        return {};
    }
    // The header can look right on a damaged file; the first read tells.
    {
        // SQLite reads the file's content only when a statement needs it, so damage or another
        // program's lock can pass the open unnoticed and show up here. The braces end the query
        // before the connection is handed on.
        QSqlQuery probe(db);
        if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
            *openProblem = engineProblem(db, probe.lastError(), path);
            return {};
        }
    }
    *openProblem = {};
    // Until here an early return leaves the connection to the NamedConnection object; from here it
    // outlives this function, and closeDatabase() has to end it.
    connection.release();
    return db;
}

void setLockWait(const QSqlDatabase &db, int milliseconds)
{
    // Without an open handle this does nothing. A wait of 0 or less makes a statement fail at once
    // when it meets a lock.
    if (sqlite3 *connection = sqliteHandle(db))
        sqlite3_busy_timeout(connection, milliseconds);
}

// Copies of the QSqlDatabase and queries on it must be gone first, as Qt cannot cleanly remove a
// connection still in use; callers in this code end them with an inner block.
void closeDatabase(const QString &connectionName)
{
    NamedConnection::closeNamed(connectionName);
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
    // The absolute path makes takers meet: "Morvane.mdb" opened from /home/a and
    // "/home/a/Morvane.mdb" both give "morvane:/home/a/Morvane.mdb". Links are not resolved, so a
    // link to the same file gets a connection of its own.
    const QString name = QStringLiteral("morvane:") + QFileInfo(path).absoluteFilePath();
    // A new name is inserted with 0 takers, so a failed open must remove it again. The reference
    // holds only while nothing else is inserted into the hash before the count is raised.
    int &takers = sharedConnectionTakers()[name];
    if (takers == 0) {
        bool opened = false;
        {
            // This copy must end with the block, before closeDatabase() can run below.
            const QSqlDatabase db = openDatabase(path, name, openProblem);
            // A table the window needs that is not an ordinary one is refused before any
            // record is read, as `morvane-db check` refuses it; each data source then checks
            // its own table and fields.
            opened = openProblem->ok();
            if (opened)
                *openProblem = checkTables(db, Checking::Shapes);
        }
        if (!openProblem->ok()) {
            // A table of the wrong shape is reported without a path; an open that failed already
            // carries one.
            if (openProblem->path.isEmpty())
                openProblem->path = QFileInfo(path).absoluteFilePath();
            // Only a file that opened and then failed the shape check still has a connection to
            // close.
            if (opened)
                closeDatabase(name);
            sharedConnectionTakers().remove(name);
            return {};
        }
    }
    // Counted only after success, so a failed open leaves nothing to release.
    ++takers;
    *openProblem = {};
    return name;
}

// With two takers the first release brings the count to 1 and the second to 0, which closes the
// connection. An unknown name is ignored, and so is the empty one a failed open returns, since
// every stored name starts with "morvane:".
void releaseSharedDatabase(const QString &connectionName)
{
    const auto taker = sharedConnectionTakers().find(connectionName);
    if (taker == sharedConnectionTakers().end())
        return;
    if (--*taker == 0) {
        // Dropped together with the connection, so that the next open of this path starts from 0
        // and opens and checks the file anew.
        sharedConnectionTakers().erase(taker);
        closeDatabase(connectionName);
    }
}

namespace {

// What stands at `table`'s name, as SQLite keeps it; nullopt with *error set when it refuses.
std::optional<OpenProblem::Shape> shapeOf(const QSqlDatabase &db,
                                          const QString &table,
                                          const QString &type,
                                          QSqlError *error)
{
    if (type == QLatin1String("view"))
        return OpenProblem::Shape::View;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA main.table_list(%1)").arg(quoteIdentifier(table)))) {
        *error = query.lastError();
        return std::nullopt;
    }
    if (!query.next())
        return OpenProblem::Shape::Table;
    // Columns count from 0: 2 is the type, and 4 below is the flag for WITHOUT ROWID.
    if (query.value(2).toString() == QLatin1String("virtual"))
        return OpenProblem::Shape::Virtual;
    if (query.value(4).toInt() != 0)
        return OpenProblem::Shape::WithoutRowid;
    return OpenProblem::Shape::Table;
}

} // namespace

namespace {

// Reads the names of all tables and views once, then goes through the required tables in their
// order and stops at the first problem. A required name held by a view is refused in both modes; a
// missing table or field only with Everything.
OpenProblem checkTables(const QSqlDatabase &db, Checking checking)
{
    QSqlQuery query(db);
    // The connection keeps its file name as a URL, which is turned back into a plain path for the
    // messages.
    const QString path = QUrl(db.databaseName()).toLocalFile();
    if (!query.exec(
            QStringLiteral("SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')")))
        return engineProblem(db, query.lastError(), path);
    // Filled in step: the index found in tables also picks the entry in types.
    QStringList tables;
    QStringList types;
    while (query.next()) {
        tables << query.value(0).toString();
        types << query.value(1).toString();
    }
    query.finish();

    for (const data::schema::RequiredTable &required : data::schema::requiredTables) {
        const QString wantedTable = QString::fromUtf8(required.name);
        const qsizetype at = matchIndex(tables, wantedTable);
        if (at < 0) {
            if (checking == Checking::Shapes)
                continue;
            OpenProblem p = problem(OpenProblem::Kind::MissingTable);
            p.table = wantedTable;
            return p;
        }
        // From here on the file's own spelling is used, not the wanted one. The match ignores the
        // case of accented letters, while SQLite folds only ASCII, so it might not find the table
        // under the wanted spelling.
        const QString &table = tables.at(at);
        QSqlError refused;
        const std::optional<OpenProblem::Shape> shape = shapeOf(db, table, types.at(at), &refused);
        if (!shape)
            return engineProblem(db, refused, path);
        if (*shape != OpenProblem::Shape::Table) {
            OpenProblem p = problem(OpenProblem::Kind::NotATable);
            p.table = table;
            p.shape = *shape;
            return p;
        }
        if (checking == Checking::Shapes)
            continue;
        const std::optional<QStringList> fields = fieldNames(db, table, &refused);
        if (!fields)
            return engineProblem(db, refused, path);
        for (const char *field : required.fields) {
            // A null pointer ends the list of a table with fewer fields.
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

} // namespace

OpenProblem checkStructure(const QSqlDatabase &db)
{
    return checkTables(db, Checking::Everything);
}

OpenProblem inspectDatabaseFile(const QString &path)
{
    static int serial = 0;
    // Each inspection gets a new name, "morvane-inspect-1", then "morvane-inspect-2", so it does
    // not replace a connection already open.
    const QString name = QStringLiteral("morvane-inspect-%1").arg(++serial);
    OpenProblem found;
    {
        QSqlDatabase db = openDatabase(path, name, &found);
        // A failed open leaves no connection to close and has already set the path.
        if (!found.ok())
            return found;
        found = checkStructure(db);
    }
    closeDatabase(name);
    if (!found.ok())
        found.path = QFileInfo(path).absoluteFilePath();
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
    const QString where = QDir::toNativeSeparators(problem.path);
    // "morvane-db init" is advised only where it would work: it never replaces what stands at
    // the name, so anything there must first be renamed.
    const QString renameThenInit = QStringLiteral(
        "Renommez-le (par exemple en Morvane-ancien.mdb) : « morvane-db init » crée alors un "
        "Morvane.mdb vide.");
    switch (problem.kind) {
    case Kind::None:
        return {};
    case Kind::Missing: {
        const QFileInfo folder(QFileInfo(problem.path).absolutePath());
        // Tested first, since saying that the file is absent from a folder would mislead when the
        // folder itself does not exist.
        if (!folder.isDir())
            return QStringLiteral("Le dossier « %1 » n'existe pas.")
                .arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
        const QString text
            = QStringLiteral(
                  "Le dossier « %1 » ne contient pas de fichier Morvane.mdb : Morvane "
                  "ouvre celui du dossier où il est lancé et n'en crée un que si vous le "
                  "demandez.\n")
                  .arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
        // Creating the file needs a writable folder; elsewhere the user is sent to the folder that
        // already holds one.
        if (folder.isDir() && folder.isWritable())
            return text
                   + QStringLiteral("La commande « morvane-db init » en crée un vide dans ce "
                                    "dossier.");
        return text
               + QStringLiteral("Lancez Morvane depuis le dossier qui contient votre "
                                "Morvane.mdb.");
    }
    case Kind::NotAFile:
        return describeFileFailure(FileFailure::NotAFile, problem.path) + u'\n'
               + QStringLiteral("Renommez-le ou déplacez-le : « morvane-db init » crée alors un "
                                "Morvane.mdb vide.");
    case Kind::Unreadable:
        return QStringLiteral("Le fichier « %1 » ne peut pas être lu (droits d'accès).\n"
                              "Rendez-le lisible, puis réessayez.")
            .arg(where);
    case Kind::ReadOnly:
        return QStringLiteral("Le fichier « %1 » (ou son dossier) est en lecture seule : Morvane "
                              "ne pourrait pas y enregistrer vos notes.\n"
                              "Rendez-le modifiable, puis relancez Morvane.")
            .arg(where);
    case Kind::AccessFile:
        return QStringLiteral("Le fichier « %1 » est une base Access, que Morvane ne lit pas "
                              "telle quelle.\n"
                              "Renommez-le (par exemple en Ancien.mdb), puis la commande "
                              "« morvane-db import Ancien.mdb » en reprend les données dans un "
                              "nouveau Morvane.mdb.")
            .arg(where);
    case Kind::NotDatabase:
        return QStringLiteral("Le fichier « %1 » n'est pas une base de données Morvane.\n").arg(where)
               + renameThenInit;
    case Kind::MissingTable:
        // Both values go in through a single arg() call, so a file name that itself contains "%2"
        // is left as it is. The messages below with several values do the same.
        return QStringLiteral("Il manque la table « %1 » dans le fichier « %2 ».\n"
                              "« morvane-db check » décrit le fichier. ")
                   .arg(problem.table, where)
               + renameThenInit;
    case Kind::MissingField:
        return QStringLiteral("Il manque le champ « %1 » dans la table « %2 » du fichier "
                              "« %3 ».\n« morvane-db check » décrit le fichier. ")
                   .arg(problem.field, problem.table, where)
               + renameThenInit;
    case Kind::NotATable: {
        QString shape;
        switch (problem.shape) {
        case OpenProblem::Shape::View:
            shape = QStringLiteral("une vue (une requête sur d'autres tables)");
            break;
        case OpenProblem::Shape::WithoutRowid:
            shape = QStringLiteral("une table sans rowid (WITHOUT ROWID)");
            break;
        case OpenProblem::Shape::Virtual:
            shape = QStringLiteral("une table virtuelle");
            break;
        // checkTables() reports NotATable only for the other three shapes, so the text is not left
        // empty for its results.
        case OpenProblem::Shape::Table:
            break;
        }
        return QStringLiteral("Dans le fichier « %1 », « %2 » est %3, non une table "
                              "ordinaire : Morvane ne saurait ni y retrouver ni y enregistrer "
                              "vos fiches.\n« morvane-db check » décrit le fichier. ")
                   .arg(where, problem.table, shape)
               + renameThenInit;
    }
    case Kind::Engine:
        // Other means the cause was not recognised, so the user is also pointed to the check
        // command.
        if (problem.failure == FileFailure::Other)
            return describeFileFailure(problem.failure, problem.path, problem.code)
                   + QStringLiteral("\n« morvane-db check » décrit le fichier.");
        return describeFileFailure(problem.failure, problem.path, problem.code);
    }
    // Reached only by a value outside the enumeration, as each case above returns.
    return {};
}

} // namespace morvane::data
