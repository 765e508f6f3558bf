#include "tools/backupcommand.h"

#include "data/database.h"
#include "tools/exitstatus.h"
#include "tools/messages.h"
#include "tools/newfile.h"
#include "tools/sqlitefile.h"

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

    bool open(const QString &path, int flags, QString *error)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr)
            != SQLITE_OK) {
            *error = message();
            return false;
        }
        sqlite3_busy_timeout(m_db, data::busyTimeoutMs);
        return true;
    }
    sqlite3 *get() const { return m_db; }
    QString message() const
    {
        return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("mémoire épuisée");
    }

private:
    sqlite3 *m_db = nullptr;
};

bool copyPages(const Handle &source, const Handle &copy, QString *error)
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
        *error = step == SQLITE_BUSY || step == SQLITE_LOCKED
                     ? QStringLiteral("le fichier est resté verrouillé par un autre programme.")
                     : copy.message();
        return false;
    }
    return true;
}

bool integrityOk(const Handle &db, QString *error)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &statement, nullptr)
        != SQLITE_OK) {
        *error = db.message();
        return false;
    }
    QStringList found;
    while (sqlite3_step(statement) == SQLITE_ROW)
        found << QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    if (found != QStringList{QStringLiteral("ok")}) {
        *error = found.isEmpty() ? db.message() : found.join(u"; ");
        return false;
    }
    return true;
}

} // namespace

int backupDatabase(const QString &destination,
                   const QString &dir,
                   QTextStream &out,
                   QTextStream &err)
{
    using Kind = data::OpenProblem::Kind;
    const QString prefix = QStringLiteral("morvane-db backup : ");
    const QString source = databasePath(dir);

    // A file that the window would refuse for its contents is still worth a copy; one that
    // is not an SQLite database at all is not.
    const data::OpenProblem problem = data::inspectDatabaseFile(source);
    switch (problem.kind) {
    case Kind::Missing:
    case Kind::Unreadable:
    case Kind::AccessFile:
    case Kind::NotDatabase:
    case Kind::Engine:
        err << prefix << data::describeProblem(problem) << Qt::endl;
        return Failure;
    default:
        break;
    }

    const QString target = QFileInfo(destination).isDir()
                               ? QDir(destination).filePath(QString::fromUtf8(databaseFileName))
                               : destination;
    QString error;
    NewFile file(target);
    if (!file.reserveIfFree(&error, {}, QStringLiteral("Choisissez un autre nom pour la copie."))) {
        err << prefix << error << Qt::endl;
        return Failure;
    }
    {
        Handle from;
        Handle to;
        if (!from.open(source, SQLITE_OPEN_READONLY, &error)
            || !to.open(file.temporaryPath(), SQLITE_OPEN_READWRITE, &error)) {
            err << prefix << QStringLiteral("SQLite refuse le fichier : ") << error << Qt::endl;
            return Failure;
        }
        if (!copyPages(from, to, &error)) {
            err << prefix << QStringLiteral("la copie a échoué : ") << error << Qt::endl;
            return Failure;
        }
        if (!integrityOk(to, &error)) {
            err << prefix
                << QStringLiteral("la copie est abîmée (%1) ; elle n'est pas gardée.").arg(error)
                << Qt::endl;
            return Failure;
        }
    }
    if (!file.commit(&error)) {
        err << prefix << error << Qt::endl;
        return Failure;
    }
    out << QStringLiteral("Copie enregistrée : %1 (depuis %2)")
               .arg(shownPath(target), shownPath(source))
        << Qt::endl;
    return Success;
}

} // namespace morvane::tools
