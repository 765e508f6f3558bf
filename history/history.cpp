/*
 * Keeps a private SQLite file of earlier texts for each database file, named from a hash of that
 * file's path. open() goes through folder, file, tables, naming and daily pruning in that order
 * and stops at the first failure, leaving m_problem to say which step failed and why. Statements
 * run through execCached(), which keeps them prepared, or exec(), which prepares them anew; both
 * report through fail(). Pruning runs between begin() and commit(), so its deletions and its date
 * are kept or dropped together.
 */
#include "history/history.h"

#include "data/movedfile.h"
#include "data/sqlite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The history file: where it lies, opened (and followed once its Morvane.mdb moved), kept
// within its bounds, and its statements run.

namespace morvane::history {

namespace {

// auto_vacuum must be set before the first table: the pruned pages then go back to the disk.
constexpr char createMeta[] = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)";
constexpr char createRecord[]
    = "CREATE TABLE IF NOT EXISTS record (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, "
      "rowkey INTEGER NOT NULL, deleted INTEGER, restored INTEGER)";
// The index is not unique: nothing in the tables stops two records from bearing the same kind and
// rowkey.
constexpr char createRecordIndex[]
    = "CREATE INDEX IF NOT EXISTS record_rowkey ON record (kind, rowkey)";
// `began` is the start of a typing burst, while its version may still take the burst's
// later texts; 0 once nothing more joins it.
constexpr char createVersion[]
    = "CREATE TABLE IF NOT EXISTS version (id INTEGER PRIMARY KEY, record INTEGER NOT NULL, "
      "field TEXT NOT NULL, at INTEGER NOT NULL, began INTEGER NOT NULL, origin INTEGER NOT "
      "NULL, text TEXT NOT NULL)";
// With id last, one field's versions can be read in order of id without a sort.
constexpr char createVersionIndex[]
    = "CREATE INDEX IF NOT EXISTS version_field ON version (record, field, id)";
constexpr char selectMeta[] = "SELECT value FROM meta WHERE key = ?";
// The key is the table's primary key, so a second write replaces the first value.
constexpr char upsertMeta[] = "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)";
constexpr char pruneOld[] = "DELETE FROM version WHERE at < ?";
// LENGTH of a text counts characters; the cast makes it count bytes, so "é" counts 2 in UTF-8. SUM
// over no rows is NULL, which COALESCE turns into 0.
constexpr char textSize[] = "SELECT COALESCE(SUM(LENGTH(CAST(text AS BLOB))), 0) FROM version";
constexpr char oldestFirst[] = "SELECT id, LENGTH(CAST(text AS BLOB)) FROM version ORDER BY id";
constexpr char pruneUpTo[] = "DELETE FROM version WHERE id <= ?";
// Run after versions were deleted: a record goes once its last version has gone.
constexpr char pruneRecords[]
    = "DELETE FROM record WHERE NOT EXISTS (SELECT 1 FROM version WHERE version.record = "
      "record.id)";

constexpr qint64 dayMs = 24LL * 3600 * 1000;

QString text(const char *sql)
{
    return QString::fromUtf8(sql);
}

// Makes the file before SQLite does, so that it is never created with the wider permissions the
// umask may allow. Without O_TRUNC an existing history keeps its content, and O_NOFOLLOW refuses a
// symbolic link at the path. The mode given to open() counts only for a new file, so fchmod() sets
// it on an existing one too.
bool createPrivate(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    return true;
}

} // namespace

History::~History() = default;

QString History::directory()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as it would make the place depend on the current
    // folder.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/morvane");
}

QString History::pathFor(const QString &databasePath)
{
    const QFileInfo info(databasePath);
    // The canonical path gives a file reached through a symbolic link the same history as the file
    // itself. It is empty for a file that does not exist, and the absolute path then stands in.
    const QString canonical = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath()
                                                                 : info.canonicalFilePath();
    // Sixteen hex digits are the first 64 bits of the hash. The name must keep matching the
    // "history-*.sqlite" pattern that open() searches with.
    const QByteArray id
        = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return directory() + QStringLiteral("/history-") + QString::fromLatin1(id)
           + QStringLiteral(".sqlite");
}

// Returns false in every case, so that callers can return its result. The step stays Open while
// openFile() is at work; after any other step it becomes Write.
bool History::fail(const QSqlError &error)
{
    const int code = data::sqliteCodeOf(error);
    m_problem = {m_problem.step == Problem::Step::Open ? Problem::Step::Open : Problem::Step::Write,
                 data::fileFailureOfSqlite(code),
                 code,
                 m_path};
    return false;
}

QSqlQuery &History::statement(const char *sql) const
{
    // Each of the history's statements prepared once for the connection: an import of
    // thousands of persons runs the same few again and again.
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        found = m_statements.emplace(sql, QSqlQuery(m_connection.database())).first;
        found->second.prepare(QString::fromUtf8(sql));
    }
    return found->second;
}

// Values are bound by position, in the order of the statement's question marks.
bool History::execCached(const char *sql, const QVariantList &values, QVariant *inserted)
{
    QSqlQuery &query = statement(sql);
    for (qsizetype i = 0; i < values.size(); ++i)
        query.bindValue(int(i), values.at(i));
    const bool done = query.exec();
    if (done && inserted)
        *inserted = query.lastInsertId();
    // The error and the inserted id are read before finish(), which clears them. finish() also
    // resets the statement, so that it holds no lock while it waits in the cache.
    const QSqlError error = query.lastError();
    query.finish();
    return done || fail(error);
}

bool History::exec(const QString &sql, const QVariantList &values, QVariant *inserted)
{
    QSqlQuery query(m_connection.database());
    if (query.prepare(sql)) {
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (query.exec()) {
            if (inserted)
                *inserted = query.lastInsertId();
            return true;
        }
    }
    return fail(query.lastError());
}

bool History::open(const QString &databasePath, qint64 nowMs)
{
    m_path = pathFor(databasePath);
    if (!makeFolder())
        return false;
    const QString identity = data::fileIdentity(databasePath);
    // Must come before openFile(), which creates an empty file at m_path when none is there.
    data::followMovedFile(m_path, QStringLiteral("history-*.sqlite"), identity);
    if (!openFile() || !nameDatabase(databasePath, identity) || !pruneDaily(nowMs))
        return false;
    // Cleared only here, since openFile() and nameDatabase() fill m_problem in before they try
    // anything.
    m_problem = {};
    return true;
}

bool History::makeFolder()
{
    const QString folder = QFileInfo(m_path).path();
    if (!QDir().mkpath(folder)) {
        m_problem = {Problem::Step::Folder, data::FileFailure::ReadOnly, 0, m_path};
        return false;
    }
    // Set at each opening, so a folder that already existed becomes private too.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

// The file, private to the user, opened with its tables.
bool History::openFile()
{
    m_problem = {Problem::Step::Open, data::FileFailure::Other, 0, m_path};
    const data::FileFailure atPath = data::fileFailureOfPath(m_path);
    // Only NotAFile stops here; with any other answer, createPrivate() tries the path and its
    // errno gives the cause.
    if (atPath == data::FileFailure::NotAFile) {
        m_problem.failure = atPath;
        return false;
    }
    if (!createPrivate(m_path)) {
        m_problem.failure = data::fileFailureOfErrno(errno);
        return false;
    }
    // Side files left by an earlier connection may have wider permissions; those SQLite creates
    // later take the mode of the main file.
    for (const QString &ending : {QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo::exists(m_path + ending))
            QFile::setPermissions(m_path + ending, QFile::ReadOwner | QFile::WriteOwner);
    m_connection = data::NamedConnection(u"morvane-history");
    QSqlDatabase db = m_connection.database();
    db.setDatabaseName(m_path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_settings.lockWaitMs));
    if (!db.open())
        return fail(db.lastError());
    // WAL without a flush at each commit: a version is a copy of a text already safe in
    // Morvane.mdb, and a crash loses at most the last few, never the file's soundness.
    return exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL"))
           && exec(QStringLiteral("PRAGMA journal_mode=WAL"))
           && exec(QStringLiteral("PRAGMA synchronous=NORMAL")) && exec(text(createMeta))
           && exec(text(createRecord)) && exec(text(createRecordIndex)) && exec(text(createVersion))
           && exec(text(createVersionIndex));
}

// A missing key and a failed query both give an empty string, which the callers treat as not yet
// written.
QString History::meta(const QString &key) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(text(selectMeta));
    query.addBindValue(key);
    return query.exec() && query.next() ? query.value(0).toString() : QString();
}

// The history names its file, for whoever looks into the folder, and for its next opening
// once the file has moved.
bool History::nameDatabase(const QString &databasePath, const QString &identity)
{
    // From here on the file is open, so fail() must report Write and no longer Open.
    m_problem = {Problem::Step::Write, data::FileFailure::Other, 0, m_path};
    const QString named = QFileInfo(databasePath).absoluteFilePath();
    // Each value is written only when it differs, so opening an unmoved file again writes neither.
    // An empty identity leaves the stored one as it is.
    return (meta(QStringLiteral("database")) == named
            || execCached(upsertMeta, {QStringLiteral("database"), named}))
           && (identity.isEmpty() || meta(QStringLiteral("inode")) == identity
               || execCached(upsertMeta, {QStringLiteral("inode"), identity}));
}

// Versions beyond the bounds go, at most once a day.
bool History::pruneDaily(qint64 nowMs)
{
    // Without a stored date the last pruning counts as 0, so a clock in milliseconds since 1970
    // makes it due. A clock set back gives a negative difference, which puts pruning off.
    return nowMs - meta(QStringLiteral("pruned")).toLongLong() < dayMs || prune(nowMs);
}

bool History::prune(qint64 nowMs)
{
    // The write lock is taken before the sizes are read, so no other program can add versions
    // between the sum and the deletion.
    if (!begin())
        return false;
    bool ok = execCached(pruneOld, {QVariant(nowMs - m_settings.keepMs)});
    QSqlQuery size(m_connection.database());
    ok = ok && size.exec(text(textSize)) && size.next();
    // Summed after the old versions went, so only what age left behind counts against the limit.
    qint64 excess = ok ? size.value(0).toLongLong() - m_settings.maxTextBytes : 0;
    size.finish();
    if (ok && excess > 0) {
        QSqlQuery oldest(m_connection.database());
        oldest.setForwardOnly(true);
        ok = oldest.exec(text(oldestFirst));
        qint64 upTo = 0;
        // Walks from the lowest id until enough bytes are covered. With a limit of 100 and sizes
        // 30, 40, 50 and 20 for ids 1 to 4, the excess is 40, then 10, then -30: upTo is 2 and 70
        // bytes remain.
        while (ok && excess > 0 && oldest.next()) {
            upTo = oldest.value(0).toLongLong();
            excess -= oldest.value(1).toLongLong();
        }
        oldest.finish();
        ok = ok && execCached(pruneUpTo, {upTo});
    }
    // The date is stored in the same transaction, so a pruning that fails is due again at the next
    // opening.
    ok = ok && execCached(pruneRecords)
         && execCached(upsertMeta, {QStringLiteral("pruned"), QString::number(nowMs)}) && commit();
    if (!ok) {
        // Run on a query of its own, not through exec(), so that m_problem keeps the first error.
        // After a failed commit() the transaction is already gone and this does nothing.
        QSqlQuery(m_connection.database()).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    // The deletions are committed by now, yet a refusal here still makes prune(), and open() with
    // it, return false.
    return exec(QStringLiteral("PRAGMA incremental_vacuum"));
}

bool History::begin()
{
    // IMMEDIATE asks for the write lock at once, so another program's lock is met here, after
    // waiting up to lockWaitMs, and not halfway through the changes.
    return exec(QStringLiteral("BEGIN IMMEDIATE"));
}

bool History::commit()
{
    if (exec(QStringLiteral("COMMIT")))
        return true;
    // A COMMIT refused as busy leaves the transaction open, and the next begin() would then fail;
    // the rollback ends it.
    QSqlQuery(m_connection.database()).exec(QStringLiteral("ROLLBACK"));
    return false;
}

} // namespace morvane::history
