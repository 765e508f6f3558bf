/*
 * Lists what the history of a database keeps, as tab-separated lines, and brings one version back
 * into the file. Both commands turn the folder into a path, open the history through
 * openHistory(), and put problems on `err` under their own French prefix. Listing goes through
 * currentName() and fieldLabel() to name the record behind each version, and startOf() keeps a
 * text to one short column. Restoring first lets an open window take part, then opens the history
 * and hands the work to history::restore().
 */
#include "tools/historycommand.h"

#include "data/database.h"
#include "history/history.h"
#include "history/restore.h"
#include "newfile/messages.h"
#include "newfile/sqlitefile.h"
#include "tools/exitstatus.h"
#include "tools/writebesidewindow.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QSqlQuery>

namespace morvane::tools {

namespace {

using history::Kind;
using newfile::SqliteConnection;

// The limit counts the ellipsis: a text of 50 characters is shown whole, one of 51 becomes its
// first 49 and the ellipsis.
constexpr qsizetype startLength = 50;

QString startOf(const QString &text)
{
    // Line breaks and tabs inside the text become single spaces; otherwise they would break the
    // one-line, tab-separated output.
    const QString line = text.simplified();
    return line.size() <= startLength ? line : line.left(startLength - 1) + QChar(0x2026);
}

QString dateOf(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

// The field as the window's user knows it, with the record it belongs to.
QString fieldLabel(Kind kind, const QString &field, const QStringList &values)
{
    const QString word = history::fieldText(field);
    switch (kind) {
    case Kind::Pad:
        return word;
    case Kind::Weekly:
        return QStringLiteral("Semaine %1, %2").arg(values.value(0), word);
    case Kind::Person:
        // An unnamed person and an empty list of values both end here, since value(0) gives an
        // empty string when the list has no first element.
        return QStringLiteral("%1, %2").arg(values.value(0).isEmpty() ? QStringLiteral("(sans nom)")
                                                                      : values.value(0),
                                            word);
    }
    return word;
}

// What the file itself calls a record that is still in it: its name, or its week. The history
// keeps only the fields that changed, so a person whose name never did has none of its own.
QString currentName(const SqliteConnection &file, Kind kind, qint64 rowId)
{
    // The query below takes whatever is not a person for a week, so the pad has to leave here.
    if (kind == Kind::Pad || !file.database().isOpen())
        return {};
    QSqlQuery query(file.database());
    query.prepare(kind == Kind::Person
                      ? QStringLiteral("SELECT Nom_pers FROM personne WHERE rowid = ?")
                      : QStringLiteral("SELECT Semaine FROM mémo WHERE rowid = ?"));
    query.addBindValue(rowId);
    // A refused query and a row that is gone both give an empty string, which listHistory() takes
    // as no better name than the history's.
    if (!query.exec() || !query.next())
        return {};
    return query.value(0).toString();
}

bool openHistory(history::History &history,
                 const QString &target,
                 QTextStream &err,
                 const QString &prefix)
{
    if (history.open(target, QDateTime::currentMSecsSinceEpoch()))
        return true;
    err << prefix << history::describeFailure(history.problem()) << u'.' << Qt::endl;
    return false;
}

} // namespace

int listHistory(const QString &dir, bool deleted, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db history : ");
    const QString target = newfile::databasePath(dir);
    // The file is checked before its history is opened, so a file that fails the check ends the
    // command for both kinds of list.
    const data::OpenProblem problem = data::inspectDatabaseFile(target);
    if (!problem.ok()) {
        err << prefix << data::describeProblem(problem) << Qt::endl;
        return Failure;
    }
    history::History history;
    if (!openHistory(history, target, err, prefix))
        return Failure;
    if (deleted) {
        const QList<history::DeletedRecord> records = history.deleted();
        if (records.isEmpty())
            out << QStringLiteral("Aucun enregistrement supprimé dans l'historique de %1.")
                       .arg(newfile::shownPath(target))
                << Qt::endl;
        for (const history::DeletedRecord &record : records) {
            // The label stands in for the first value, and empty values are dropped so that no
            // bare separators pile up: label L with values A, empty, B gives "L ; B".
            QStringList rest = record.values.mid(1);
            rest.removeAll(QString());
            out << record.lastVersion << u'\t' << dateOf(record.deletedAt) << u'\t'
                << (record.kind == Kind::Person ? QStringLiteral("personne")
                                                : QStringLiteral("mémo"))
                << u'\t'
                << startOf((QStringList{record.label()} + rest).join(QStringLiteral(" ; ")))
                << Qt::endl;
        }
        return Success;
    }
    QList<history::Version> versions = history.allVersions();
    if (versions.isEmpty())
        out << QStringLiteral("Aucune version gardée dans l'historique de %1.")
                   .arg(newfile::shownPath(target))
            << Qt::endl;
    // Without the file the names come from the history alone: the list is still worth giving.
    SqliteConnection file;
    // The reason is received but not printed: a file that cannot be opened here does not turn the
    // listing into a failure.
    QString unread;
    if (!file.open(target, SqliteConnection::Mode::ReadOnly, &unread))
        file.close();
    // Keeps the values of each record already met, so that a record with many versions costs one
    // reading of the history and at most one query.
    QHash<qint64, QStringList> values;
    // Walks the list from its last version to its first.
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        auto found = values.find(it->record);
        if (found == values.end()) {
            QStringList known = history.recordValues(it->record);
            // A deleted record is not looked up in the file: SQLite can give a freed rowid to a
            // later record, whose name would then be shown for the deleted one.
            const QString name = it->recordDeleted ? QString()
                                                   : currentName(file, it->kind, it->rowId);
            // The file's present name replaces the first value only where there is one; writing to
            // known[0] of an empty list would be out of range.
            if (!name.isEmpty() && !known.isEmpty())
                known[0] = name;
            found = values.insert(it->record, known);
        }
        out << it->id << u'\t' << dateOf(it->at) << u'\t' << fieldLabel(it->kind, it->field, *found)
            << (it->recordDeleted ? QStringLiteral(" (supprimé)") : QString()) << u'\t'
            << history::originText(it->origin) << u'\t' << startOf(it->text) << Qt::endl;
    }
    return Success;
}

int restoreVersion(const QString &number, const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db restore : ");
    bool isNumber = false;
    const qint64 id = number.toLongLong(&isNumber);
    // Text such as "12a" and numbers too large for 64 bits fail the conversion; 0 and negative
    // numbers convert but are refused too. This is the only Usage outcome, and nothing has been
    // opened yet.
    if (!isNumber || id <= 0) {
        err << prefix
            << QStringLiteral("« %1 » n'est pas un numéro de version (morvane-db history les "
                              "énumère).")
                   .arg(number)
            << Qt::endl;
        return Usage;
    }
    const QString target = newfile::databasePath(dir);
    // A window on the file takes part, as in an import: it stores what was typed first, and
    // shows the text brought back once it is written.
    WriteBesideWindow window(target);
    if (const WriteBesideWindow::Refusal refusal = window.begin(); !refusal.ok()) {
        err << prefix
            << describe(refusal,
                        target,
                        {QStringLiteral("rétabli"), QStringLiteral("le texte rétabli")})
            << Qt::endl;
        return Failure;
    }
    // Declared after `window`, so on every return the history is destroyed first and the window's
    // part ends last.
    history::History history;
    if (!openHistory(history, target, err, prefix))
        return Failure;
    const history::Restored restored
        = history::restore(history, target, id, QDateTime::currentMSecsSinceEpoch());
    const QString told = history::describe(restored, id, target);
    // Only Done counts as success; for the other statuses the same description goes to `err`.
    if (restored.status != history::Restored::Status::Done) {
        err << prefix << told << Qt::endl;
        return Failure;
    }
    out << told << Qt::endl;
    return Success;
}

} // namespace morvane::tools
