/*
 * Writes the people of a Morvane.mdb as vCards, or its required tables as one JSON document. Both
 * exports take the same path: open the database read-only after inspecting it, read the records
 * into memory, close the connection, and only then write the output. A failed read therefore
 * leaves no partial output. Problems go to `err` under a common prefix with Failure as the result,
 * and the closing summary is left out when the export itself goes to the standard output, so that
 * it does not mix with the data.
 */
#include "tools/exportcommand.h"

#include "data/database.h"
#include "data/filefailure.h"
#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"
#include "newfile/messages.h"
#include "newfile/newfile.h"
#include "newfile/sqlitefile.h"
#include "tools/exitstatus.h"
#include "vcard/vcard.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <cerrno>
#include <functional>
#include <optional>

namespace morvane::tools {

namespace {

// Opens DIR/Morvane.mdb for reading, once the window's checks pass (a read-only file is
// fine: an export does not write to it).
bool openForExport(const QString &dir,
                   newfile::SqliteConnection *connection,
                   const QString &prefix,
                   QTextStream &err)
{
    const QString path = newfile::databasePath(dir);
    // The inspection comes before the opening so that a refusal is described in the words of
    // describeProblem() rather than by a bare SQLite error.
    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    if (!problem.ok() && problem.kind != data::OpenProblem::Kind::ReadOnly) {
        err << prefix << data::describeProblem(problem) << Qt::endl;
        return false;
    }
    QString error;
    if (!connection->open(path, newfile::SqliteConnection::Mode::ReadOnly, &error)) {
        err << prefix
            << QStringLiteral("impossible d'ouvrir « %1 » : %2.").arg(newfile::shownPath(path), error)
            << Qt::endl;
        return false;
    }
    return true;
}

// Calls `use` with every record of the program's table `programName`, found without regard to
// case.
bool forEachRecord(const newfile::SqliteConnection &connection,
                   const char *programName,
                   const std::function<void(const QSqlRecord &)> &use,
                   QString *error)
{
    QSqlError refused;
    // An empty optional means that the list could not be read, which is reported differently from
    // a list in which the table is not found.
    const std::optional<QStringList> tables = data::tableNames(connection.database(), &refused);
    if (!tables) {
        *error = newfile::failureCause(refused);
        return false;
    }
    // Gives the name as the file spells it; that spelling goes into the SELECT, quoted as an
    // identifier.
    const QString table = data::matchName(*tables, QString::fromUtf8(programName));
    if (table.isEmpty()) {
        *error = QStringLiteral("la table « %1 » a disparu").arg(QString::fromUtf8(programName));
        return false;
    }
    QSqlQuery query(connection.database());
    // Has to be set before exec(). The rows are visited once and in order, so the query need not
    // keep those already passed.
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT * FROM %1").arg(data::quoteIdentifier(table)))) {
        *error = newfile::failureCause(query.lastError());
        return false;
    }
    while (query.next())
        use(query.record());
    // next() returns false at the end of the rows and on an error alike. Without this test a read
    // that broke off halfway would pass for a complete export. `use` may already have run for some
    // records by then, so callers must drop what they gathered when the result is false.
    if (query.lastError().isValid()) {
        *error = newfile::failureCause(query.lastError());
        return false;
    }
    return true;
}

// Looks a column up by the program's name for it, without regard to the file's spelling. Gives an
// invalid QVariant when the record has no such column.
QVariant field(const QSqlRecord &record, const char *name)
{
    QStringList names;
    for (int i = 0; i < record.count(); ++i)
        names << record.fieldName(i);
    const QString found = data::matchName(names, QString::fromUtf8(name));
    return found.isEmpty() ? QVariant() : record.value(found);
}

// Maps a column value to JSON by the type the SQL driver returned, not by the declared type of the
// column.
QJsonValue jsonValue(const QVariant &value)
{
    // Comes first because a null can still carry a type and would otherwise come out as 0 or as an
    // empty string.
    if (value.isNull())
        return QJsonValue::Null;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
        return QJsonValue(value.toDouble());
    // JSON has no binary type, so bytes become Base64 text: 01 02 03 is written as "AQID".
    case QMetaType::QByteArray:
        return QJsonValue(QString::fromLatin1(value.toByteArray().toBase64()));
    default:
        return QJsonValue(value.toString());
    }
}

bool writeOutput(const QString &file,
                 const QByteArray &content,
                 const QString &prefix,
                 QTextStream &out,
                 QTextStream &err)
{
    if (file == QLatin1String("-")) {
        // A full disk or a closed pipe behind the standard output is a failed export.
        out << QString::fromUtf8(content);
        // The stream is buffered, so a write error may show in the status only after the flush.
        out.flush();
        if (out.status() != QTextStream::Ok) {
            err << prefix << QStringLiteral("impossible d'écrire sur la sortie standard.")
                << Qt::endl;
            // Told: the program's own check at the end tells only of what no command told.
            out.resetStatus();
            return false;
        }
        return true;
    }
    QString error;
    // The order of the steps is reserve, write to the temporary path, close, commit. Every failure
    // on the way returns before commit().
    newfile::NewFile newFile(file);
    if (!newFile.reserveIfFree(&error)) {
        err << prefix << error << Qt::endl;
        return false;
    }
    QFile output(newFile.temporaryPath());
    // Cleared so that a failure that sets no errno is not explained by a stale value from an
    // earlier call.
    errno = 0;
    // A short write counts as a failure, and flush() pushes out QFile's own buffer so that a full
    // disk is noticed here and not in close(), whose outcome is not examined.
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || output.write(content) != content.size() || !output.flush()) {
        // Saved at once, because writing the message to `err` may itself change errno.
        const int cause = errno;
        err << prefix << QStringLiteral("impossible d'écrire.\n")
            << data::describeErrno(cause, file) << Qt::endl;
        return false;
    }
    output.close();
    if (!newFile.commit(&error)) {
        err << prefix << error << Qt::endl;
        return false;
    }
    return true;
}

} // namespace

int exportVCard(const QString &file, const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db export : ");
    newfile::SqliteConnection connection;
    if (!openForExport(dir, &connection, prefix, err))
        return Failure;
    QByteArray cards;
    qsizetype count = 0;
    QString error;
    const bool read = forEachRecord(
        connection,
        data::schema::personTable,
        [&](const QSqlRecord &record) {
            // The five names are taken by position, so their order in the schema must match the
            // order in which vcard::card() expects its values.
            const auto &names = data::schema::personFields;
            cards += vcard::card({field(record, names[0]),
                                  field(record, names[1]),
                                  field(record, names[2]),
                                  field(record, names[3]),
                                  field(record, names[4])});
            ++count;
        },
        &error);
    connection.close();
    if (!read) {
        err << prefix
            << QStringLiteral("lecture de « %1 » impossible : %2.")
                   .arg(newfile::shownPath(newfile::databasePath(dir)), error)
            << Qt::endl;
        return Failure;
    }
    if (!writeOutput(file, cards, prefix, out, err))
        return Failure;
    // French uses the singular for 0 as well as 1, hence the test for more than 1. The count is
    // filled in before the path, so a path that contains "%1" is left as it is.
    if (file != QLatin1String("-")) {
        out << (count > 1 ? QStringLiteral("%1 personnes exportées dans %2")
                          : QStringLiteral("%1 personne exportée dans %2"))
                   .arg(count)
                   .arg(newfile::shownPath(file))
            << Qt::endl;
    }
    return Success;
}

int exportJson(const QString &file, const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db export : ");
    newfile::SqliteConnection connection;
    if (!openForExport(dir, &connection, prefix, err))
        return Failure;
    QJsonObject document;
    QStringList counts;
    // The summary follows the order of the schema, whereas QJsonObject sorts its keys, so the
    // tables in the document are ordered by name.
    for (const data::schema::RequiredTable &table : data::schema::requiredTables) {
        QJsonArray records;
        QString error;
        const bool read = forEachRecord(
            connection,
            table.name,
            [&](const QSqlRecord &record) {
                QJsonObject object;
                // Takes each column the file has, under the file's own spelling, including those
                // the program does not know. The table's key further down is the schema's name
                // instead.
                for (int i = 0; i < record.count(); ++i)
                    object.insert(record.fieldName(i), jsonValue(record.value(i)));
                records.append(object);
            },
            &error);
        if (!read) {
            err << prefix
                << QStringLiteral("lecture de « %1 » impossible : %2.")
                       .arg(newfile::shownPath(newfile::databasePath(dir)), error)
                << Qt::endl;
            return Failure;
        }
        counts << QStringLiteral("%1 : %2").arg(QString::fromUtf8(table.name),
                                                newfile::recordCount(records.size()));
        document.insert(QString::fromUtf8(table.name), records);
    }
    connection.close();
    // toJson() produces UTF-8, which writeOutput() relies on when it decodes the content for the
    // standard output.
    if (!writeOutput(file, QJsonDocument(document).toJson(QJsonDocument::Indented), prefix, out, err))
        return Failure;
    if (file != QLatin1String("-"))
        out << QStringLiteral("Exporté dans %1 (%2)")
                   .arg(newfile::shownPath(file), counts.join(u", "))
            << Qt::endl;
    return Success;
}

} // namespace morvane::tools
