#include "tools/backupcommand.h"

#include "data/database.h"
#include "data/filefailure.h"
#include "data/sqlite.h"
#include "newfile/messages.h"
#include "newfile/newfile.h"
#include "newfile/sqlitefile.h"
#include "tools/exitstatus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace morvane::tools {

namespace {

// How long the copy waits, in all, for the window's write transactions to end.
constexpr int backupPatienceMs = 6 * data::busyTimeoutMs;
constexpr int retryPauseMs = 20;

class Handle
{
public:
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { sqlite3_close_v2(m_db); }

    // shownAs: the name the user knows the file by, when it is written under another.
    bool open(const QString &path, int flags, QString *error, const QString &shownAs = {})
    {
        m_path = shownAs.isEmpty() ? path : shownAs;
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr)
            != SQLITE_OK) {
            *error = message();
            return false;
        }
        if (!data::runNothingOfTheFile(m_db)) {
            *error = message(SQLITE_MISUSE);
            return false;
        }
        sqlite3_busy_timeout(m_db, data::busyTimeoutMs);
        return true;
    }
    sqlite3 *get() const { return m_db; }
    // SQLite's last refusal on this file, in French, with the file's name.
    QString message(int code = 0) const
    {
        if (!m_db)
            return QStringLiteral("mémoire épuisée.");
        return data::describeSqliteFailure(code ? code : sqlite3_extended_errcode(m_db), m_path);
    }

private:
    sqlite3 *m_db = nullptr;
    QString m_path;
};

bool copyPages(const Handle &source, const Handle &copy, const QString &sourcePath, QString *error)
{
    sqlite3_backup *backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (!backup) {
        *error = copy.message();
        return false;
    }
    // All pages in one step: SQLite reads them under one shared lock, so a writer in another
    // program waits (within its busy timeout) instead of restarting the copy again and again.
    QElapsedTimer waited;
    waited.start();
    int step = SQLITE_OK;
    do {
        step = sqlite3_backup_step(backup, -1);
        if ((step == SQLITE_BUSY || step == SQLITE_LOCKED) && waited.elapsed() < backupPatienceMs)
            sqlite3_sleep(retryPauseMs);
        else if (step != SQLITE_OK)
            break;
    } while (step != SQLITE_DONE);
    const int finished = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finished != SQLITE_OK) {
        const int code = step != SQLITE_DONE && step != SQLITE_OK ? step : finished;
        // A lock is the source's; the copy is a file of our own. The rest (a full disk, a read
        // error) may be either's: the copy's connection says whether it failed.
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            *error = data::describeSqliteFailure(code, sourcePath);
        else if (sqlite3_errcode(copy.get()) != SQLITE_OK)
            *error = copy.message();
        else
            *error = source.message(code);
        return false;
    }
    return true;
}

// The copy is the source page for page: damage found in it is the source's, and the source is
// the file to name.
QString damagedSource(const QString &sourcePath)
{
    return QStringLiteral("Le fichier « %1 » est abîmé : une partie de son contenu ne peut plus "
                          "être lue ; sa copie le serait aussi, elle n'est pas gardée.\n"
                          "Fermez Morvane, copiez le fichier tel quel (avec cp ou le "
                          "gestionnaire de fichiers), puis vérifiez-le avec « morvane-db "
                          "check ».")
        .arg(newfile::shownPath(sourcePath));
}

bool integrityOk(const Handle &db, const QString &sourcePath, QString *error)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &statement, nullptr)
        != SQLITE_OK) {
        *error = db.message();
        return false;
    }
    QStringList found;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        found << QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) {
        *error = data::fileFailureOfSqlite(step) == data::FileFailure::Damaged
                     ? damagedSource(sourcePath)
                     : db.message(step);
        return false;
    }
    if (found != QStringList{QStringLiteral("ok")}) {
        *error = damagedSource(sourcePath);
        return false;
    }
    return true;
}

// Why the source is not worth a copy, if it is not: a file that the window would refuse for its
// contents is still worth one; one that is not an SQLite database at all is not.
QString refusedSource(const QString &source)
{
    using Kind = data::OpenProblem::Kind;
    const data::OpenProblem problem = data::inspectDatabaseFile(source);
    switch (problem.kind) {
    case Kind::Missing:
    case Kind::NotAFile:
    case Kind::Unreadable:
    case Kind::AccessFile:
    case Kind::NotDatabase:
    case Kind::Engine:
        return data::describeProblem(problem);
    default:
        return {};
    }
}

QString targetOf(const QString &destination)
{
    return QFileInfo(destination).isDir()
               ? QDir(destination).filePath(QString::fromUtf8(newfile::databaseFileName))
               : destination;
}

// SQLite takes a file of such a name beside a database for a journal left by a crash, and
// deletes it (or worse, plays it back) when the database is next opened.
QString journalLikeName(const QString &target)
{
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        if (QFileInfo(target).fileName().endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
            return QStringLiteral("« %1 » finit par « %2 » : SQLite prendrait la copie pour le "
                                  "journal d'une base et l'effacerait.\nChoisissez un autre nom "
                                  "pour la copie.")
                .arg(newfile::shownPath(target), QLatin1String(suffix));
        }
    }
    return {};
}

// The pages of the source into the file's temporary, checked; both files are closed on return.
QString copyInto(const QString &source, const newfile::NewFile &file, const QString &target)
{
    QString error;
    Handle from;
    Handle to;
    if (!from.open(source, SQLITE_OPEN_READONLY, &error)
        || !to.open(file.temporaryPath(), SQLITE_OPEN_READWRITE, &error, target))
        return error;
    if (!copyPages(from, to, source, &error))
        return QStringLiteral("la copie a échoué.\n") + error;
    if (!integrityOk(to, source, &error))
        return error;
    return {};
}

QString copyAndCommit(const QString &source, const QString &target)
{
    QString error;
    newfile::NewFile file(target);
    if (!file.reserveIfFree(&error, {}, QStringLiteral("Choisissez un autre nom pour la copie.")))
        return error;
    if (QString failed = copyInto(source, file, target); !failed.isEmpty())
        return failed;
    if (!file.commit(&error))
        return error;
    return {};
}

} // namespace

int backupDatabase(const QString &destination,
                   const QString &dir,
                   QTextStream &out,
                   QTextStream &err)
{
    const QString source = newfile::databasePath(dir);
    const QString target = targetOf(destination);
    QString error = refusedSource(source);
    if (error.isEmpty())
        error = journalLikeName(target);
    if (error.isEmpty())
        error = copyAndCommit(source, target);
    if (!error.isEmpty()) {
        err << QStringLiteral("morvane-db backup : ") << error << Qt::endl;
        return Failure;
    }
    out << QStringLiteral("Copie enregistrée : %1 (depuis %2)")
               .arg(newfile::shownPath(target), newfile::shownPath(source))
        << Qt::endl;
    return Success;
}

} // namespace morvane::tools
