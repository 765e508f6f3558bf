#include "tools/checkcommand.h"

#include "data/database.h"
#include "data/filefailure.h"
#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"
#include "newfile/messages.h"
#include "newfile/sqlitefile.h"
#include "tools/exitstatus.h"

#include <QSqlError>
#include <QSqlQuery>

namespace morvane::tools {

namespace {

// SQLite stops its report at this many problems.
constexpr int integrityReportCap = 100;

// The lines of PRAGMA integrity_check, "ok" alone for an intact file; empty, with *failure set,
// when the check itself could not run (a lock, a file too damaged to read).
QStringList integrityCheck(const newfile::SqliteConnection &connection, data::FileFailure *failure)
{
    QSqlQuery query(connection.database());
    query.setForwardOnly(true);
    QStringList lines;
    if (query.exec(QStringLiteral("PRAGMA integrity_check(%1)").arg(integrityReportCap))) {
        // SQLite may put many problems into one row, a line each.
        while (query.next())
            lines << query.value(0).toString().split(u'\n', Qt::SkipEmptyParts);
    }
    if (query.lastError().isValid()) {
        *failure = data::fileFailureOfSqlite(data::sqliteCodeOf(query.lastError()));
        return {};
    }
    return lines;
}

// What the file brings that runs by itself elsewhere: its triggers and views, which every
// connection of Morvane keeps from running. Empty when it holds none.
QString unrunSchema(const newfile::SqliteConnection &connection)
{
    QSqlQuery query(connection.database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT type, name FROM sqlite_master "
                                   "WHERE type IN ('trigger', 'view') ORDER BY type, name")))
        return {};
    int triggers = 0;
    int views = 0;
    QStringList names;
    while (query.next()) {
        ++(query.value(0).toString() == QLatin1String("trigger") ? triggers : views);
        names << QStringLiteral("« %1 »").arg(query.value(1).toString());
    }
    if (names.isEmpty())
        return {};
    QStringList kinds;
    if (triggers > 0)
        kinds << QStringLiteral("%1 déclencheur%2 (trigger)")
                     .arg(triggers)
                     .arg(triggers > 1 ? QStringLiteral("s") : QString());
    if (views > 0)
        kinds << QStringLiteral("%1 vue%2")
                     .arg(views)
                     .arg(views > 1 ? QStringLiteral("s") : QString());
    constexpr int shownNames = 10;
    QString listed = names.mid(0, shownNames).join(QStringLiteral(", "));
    if (names.size() > shownNames)
        listed += QStringLiteral(" et %1 autres").arg(names.size() - shownNames);
    return QStringLiteral("Le fichier contient %1, que Morvane n'exécute jamais : %2.")
        .arg(kinds.join(QStringLiteral(" et ")), listed);
}

const QString checkPrefix = QStringLiteral("morvane-db check : ");

// Whether the window would open the file, and why not. False where another program's lock, or
// this process out of descriptors, says nothing of the file: neither its kind nor its
// integrity can be looked at until it passes.
bool tellWhetherTheWindowOpensIt(const data::OpenProblem &problem,
                                 QTextStream &out,
                                 QTextStream &err)
{
    const bool locked = problem.kind == data::OpenProblem::Kind::Engine
                        && (problem.failure == data::FileFailure::Locked
                            || problem.failure == data::FileFailure::TooManyFiles);
    if (problem.ok())
        out << QStringLiteral("Morvane peut ouvrir ce fichier.") << Qt::endl;
    else if (locked)
        err << checkPrefix << QStringLiteral("le fichier ne peut pas être vérifié maintenant.\n")
            << data::describeProblem(problem) << Qt::endl;
    else
        err << checkPrefix << QStringLiteral("Morvane refuserait ce fichier.\n")
            << data::describeProblem(problem) << Qt::endl;
    return !locked;
}

// SQLite's integrity check, told. Returns whether the file is intact.
bool tellIntegrity(const newfile::SqliteConnection &connection, QTextStream &out, QTextStream &err)
{
    data::FileFailure failure = data::FileFailure::Other;
    const QStringList integrity = integrityCheck(connection, &failure);
    if (integrity == QStringList{QStringLiteral("ok")}) {
        out << QStringLiteral("Intégrité : ok") << Qt::endl;
        return true;
    }
    if (integrity.isEmpty() && failure != data::FileFailure::Damaged
        && failure != data::FileFailure::NotDatabase) {
        err << QStringLiteral("Intégrité : non vérifiée, %1.").arg(data::fileFailureCause(failure))
            << Qt::endl;
        const QString advice = data::fileFailureAdvice(failure);
        if (!advice.isEmpty())
            err << advice << Qt::endl;
        return false;
    }
    // SQLite's own report, line by line: its words name pages and cells, which no French
    // would make clearer.
    err << QStringLiteral("Intégrité : le fichier est abîmé") << (integrity.isEmpty() ? "." : " :")
        << Qt::endl;
    constexpr int shownLines = 20;
    for (const QString &line : integrity.mid(0, shownLines))
        err << QStringLiteral("  ") << line << Qt::endl;
    if (integrity.size() > shownLines)
        err << (integrity.size() >= integrityReportCap
                    ? QStringLiteral("  (au moins %1 autres lignes)")
                    : QStringLiteral("  (%1 autres lignes)"))
                   .arg(integrity.size() - shownLines)
            << Qt::endl;
    err << data::fileFailureAdvice(data::FileFailure::Damaged) << Qt::endl;
    return false;
}

// The records of each table the window uses; an empty memo pad is worth a warning.
void tellRecordCounts(const newfile::SqliteConnection &connection,
                      QTextStream &out,
                      QTextStream &err)
{
    QSqlError refused;
    const QStringList tables
        = data::tableNames(connection.database(), &refused).value_or(QStringList());
    for (const data::schema::RequiredTable &required : data::schema::requiredTables) {
        const QString table = data::matchName(tables, QString::fromUtf8(required.name));
        QSqlQuery count(connection.database());
        if (!count.exec(QStringLiteral("SELECT count(*) FROM %1").arg(data::quoteIdentifier(table)))
            || !count.next())
            continue;
        const qsizetype records = count.value(0).toLongLong();
        out << table << QStringLiteral(" : ") << newfile::recordCount(records) << Qt::endl;
        if (records == 0 && QByteArray(required.name) == data::schema::memoPadTable)
            err << checkPrefix
                << QStringLiteral("attention : la table « %1 » est vide ; le bloc-notes "
                                  "n'aura pas d'enregistrement où garder ses textes.")
                       .arg(table)
                << Qt::endl;
    }
}

} // namespace

int checkDatabase(const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString path = newfile::databasePath(dir);
    out << QStringLiteral("Fichier : %1").arg(newfile::shownPath(path)) << Qt::endl;
    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    if (!tellWhetherTheWindowOpensIt(problem, out, err))
        return Failure;
    if (!data::hasSqliteHeader(data::fileHead(path))) {
        if (problem.kind != data::OpenProblem::Kind::Missing
            && problem.kind != data::OpenProblem::Kind::NotAFile)
            err << QStringLiteral("Intégrité : non vérifiée, ce n'est pas un fichier SQLite.")
                << Qt::endl;
        return Failure;
    }
    newfile::SqliteConnection connection;
    if (QString error; !connection.open(path, newfile::SqliteConnection::Mode::ReadOnly, &error)) {
        err << QStringLiteral("Intégrité : non vérifiée, %1.").arg(error) << Qt::endl;
        return Failure;
    }
    const bool intact = tellIntegrity(connection, out, err);
    if (const QString unrun = unrunSchema(connection); !unrun.isEmpty())
        out << unrun << Qt::endl;
    if (problem.ok() && intact)
        tellRecordCounts(connection, out, err);
    return problem.ok() && intact ? Success : Failure;
}

} // namespace morvane::tools
