#include "tools/checkcommand.h"

#include "data/database.h"
#include "data/schema.h"
#include "data/sqltext.h"
#include "tools/exitstatus.h"
#include "tools/messages.h"
#include "tools/sqlitefile.h"

#include <QSqlError>
#include <QSqlQuery>

namespace morvane::tools {

namespace {

// The lines of PRAGMA integrity_check, "ok" alone for an intact file.
QStringList integrityCheck(const SqliteConnection &connection)
{
    QSqlQuery query(connection.database());
    if (!query.exec(QStringLiteral("PRAGMA integrity_check")))
        return {query.lastError().text()};
    QStringList lines;
    while (query.next())
        lines << query.value(0).toString();
    return lines;
}

} // namespace

int checkDatabase(const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db check : ");
    const QString path = databasePath(dir);
    out << QStringLiteral("Fichier : %1").arg(shownPath(path)) << Qt::endl;

    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    if (problem.ok())
        out << QStringLiteral("Morvane peut ouvrir ce fichier.") << Qt::endl;
    else
        err << prefix << QStringLiteral("Morvane refuserait ce fichier.\n")
            << data::describeProblem(problem) << Qt::endl;

    if (!data::hasSqliteHeader(data::fileHead(path))) {
        if (problem.kind != data::OpenProblem::Kind::Missing)
            err << QStringLiteral("Intégrité : non vérifiée, ce n'est pas un fichier SQLite.")
                << Qt::endl;
        return Failure;
    }

    SqliteConnection connection;
    QString error;
    QStringList integrity;
    if (!connection.open(path, SqliteConnection::Mode::ReadOnly, &error))
        integrity << error;
    else
        integrity = integrityCheck(connection);
    const bool intact = integrity == QStringList{QStringLiteral("ok")};
    if (intact) {
        out << QStringLiteral("Intégrité : ok") << Qt::endl;
    } else {
        err << QStringLiteral("Intégrité : le fichier est abîmé :") << Qt::endl;
        constexpr int shownLines = 20;
        for (const QString &line : integrity.mid(0, shownLines))
            err << QStringLiteral("  ") << line << Qt::endl;
        if (integrity.size() > shownLines)
            err << QStringLiteral("  (%1 autres lignes)").arg(integrity.size() - shownLines)
                << Qt::endl;
    }

    if (problem.ok() && intact) {
        const QStringList tables = tableNames(connection.database(), &error);
        for (const schema::RequiredTable &required : schema::requiredTables) {
            const QString table = matchName(tables, QString::fromUtf8(required.name));
            QSqlQuery count(connection.database());
            if (!count.exec(
                    QStringLiteral("SELECT count(*) FROM %1").arg(data::quoteIdentifier(table)))
                || !count.next())
                continue;
            const qsizetype records = count.value(0).toLongLong();
            out << table << QStringLiteral(" : ") << recordCount(records) << Qt::endl;
            if (records == 0 && QByteArray(required.name) == schema::memoPadTable)
                err << prefix
                    << QStringLiteral("attention : la table « %1 » est vide ; le bloc-notes "
                                      "n'aura pas d'enregistrement où garder ses textes.")
                           .arg(table)
                    << Qt::endl;
        }
    }
    return problem.ok() && intact ? Success : Failure;
}

} // namespace morvane::tools
