#include "history/history.h"

#include "data/schema.h"
#include "data/sqlite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace morvane::history {

namespace {

// auto_vacuum must be set before the first table: the pruned pages then go back to the disk.
constexpr char createMeta[] = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)";
constexpr char createRecord[]
    = "CREATE TABLE IF NOT EXISTS record (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, "
      "rowkey INTEGER NOT NULL, deleted INTEGER, restored INTEGER)";
constexpr char createRecordIndex[]
    = "CREATE INDEX IF NOT EXISTS record_rowkey ON record (kind, rowkey)";
// `began` is the start of a typing burst, while its version may still take the burst's
// later texts; 0 once nothing more joins it.
constexpr char createVersion[]
    = "CREATE TABLE IF NOT EXISTS version (id INTEGER PRIMARY KEY, record INTEGER NOT NULL, "
      "field TEXT NOT NULL, at INTEGER NOT NULL, began INTEGER NOT NULL, origin INTEGER NOT "
      "NULL, text TEXT NOT NULL)";
constexpr char createVersionIndex[]
    = "CREATE INDEX IF NOT EXISTS version_field ON version (record, field, id)";
constexpr char selectMeta[] = "SELECT value FROM meta WHERE key = ?";
constexpr char upsertMeta[] = "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)";
constexpr char selectLive[]
    = "SELECT id FROM record WHERE kind = ? AND rowkey = ? AND deleted IS NULL ORDER BY id DESC "
      "LIMIT 1";
constexpr char insertRecord[] = "INSERT INTO record (kind, rowkey) VALUES (?, ?)";
constexpr char markDeleted[] = "UPDATE record SET deleted = ? WHERE id = ?";
constexpr char endLive[] = "UPDATE record SET deleted = ? WHERE kind = ? AND rowkey = ? AND "
                           "deleted IS NULL";
constexpr char selectLast[] = "SELECT id, text, origin, began FROM version WHERE record = ? AND "
                              "field = ? ORDER BY id DESC LIMIT 1";
constexpr char insertVersion[] = "INSERT INTO version (record, field, at, began, origin, text) "
                                 "VALUES (?, ?, ?, ?, ?, ?)";
constexpr char updateBurst[] = "UPDATE version SET text = ?, at = ? WHERE id = ?";
constexpr char closeBurst[] = "UPDATE version SET began = 0 WHERE id = ?";
constexpr char selectVersions[]
    = "SELECT version.id, record.id, record.kind, record.rowkey, version.field, version.at, "
      "version.origin, version.text, record.deleted FROM version JOIN record ON record.id = "
      "version.record ";
constexpr char selectDeleted[]
    = "SELECT id, kind, rowkey, deleted FROM record WHERE deleted IS NOT NULL AND restored IS "
      "NULL ORDER BY deleted DESC, id DESC";
constexpr char selectRecordVersions[]
    = "SELECT field, text, id FROM version WHERE record = ? ORDER BY id";
constexpr char selectHighest[] = "SELECT MAX(rowkey) FROM record WHERE kind = ?";
constexpr char pruneOld[] = "DELETE FROM version WHERE at < ?";
constexpr char textSize[] = "SELECT COALESCE(SUM(LENGTH(CAST(text AS BLOB))), 0) FROM version";
constexpr char oldestFirst[] = "SELECT id, LENGTH(CAST(text AS BLOB)) FROM version ORDER BY id";
constexpr char pruneUpTo[] = "DELETE FROM version WHERE id <= ?";
constexpr char pruneRecords[]
    = "DELETE FROM record WHERE NOT EXISTS (SELECT 1 FROM version WHERE version.record = "
      "record.id)";

constexpr qint64 dayMs = 24LL * 3600 * 1000;

QString text(const char *sql)
{
    return QString::fromUtf8(sql);
}

// The file's device, inode and birth time: what still names it once moved or renamed. The
// birth time tells a new file apart from a deleted one whose inode it was given.
QString identityOf(const QString &path)
{
    struct statx info
    {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &info)
        != 0)
        return {};
    QString identity = QStringLiteral("%1:%2:%3")
                           .arg(quint64(makedev(info.stx_dev_major, info.stx_dev_minor)))
                           .arg(quint64(info.stx_ino));
    if (info.stx_mask & STATX_BTIME)
        identity += QStringLiteral(":%1.%2").arg(info.stx_btime.tv_sec).arg(info.stx_btime.tv_nsec);
    return identity;
}

// The history of a file moved or renamed: under the name of its old place, naming a file
// that is gone from there (or is another one now) and the same inode.
QString movedHistory(const QString &path, const QString &identity)
{
    if (identity.isEmpty())
        return {};
    const QDir dir(QFileInfo(path).path());
    for (const QString &name : dir.entryList({QStringLiteral("history-*.sqlite")}, QDir::Files)) {
        const QString candidate = dir.filePath(name);
        if (candidate == path)
            continue;
        QString database, inode;
        const data::NamedConnection connection(u"morvane-history-probe");
        {
            QSqlDatabase db = connection.database();
            db.setDatabaseName(candidate);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT key, value FROM meta WHERE key IN "
                                              "('database', 'inode')"))) {
                    while (query.next())
                        (query.value(0).toString() == QLatin1String("database") ? database : inode)
                            = query.value(1).toString();
                }
            }
        }
        if (inode == identity && !database.isEmpty() && identityOf(database) != identity)
            return candidate;
    }
    return {};
}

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

QVariant nowValue(qint64 nowMs)
{
    return QVariant(nowMs);
}

} // namespace

std::optional<Kind> kindOfTable(const QString &table)
{
    const QStringList names{QString::fromUtf8(data::schema::memoPadTable),
                            QString::fromUtf8(data::schema::weeklyTable),
                            QString::fromUtf8(data::schema::personTable)};
    switch (data::matchIndex(names, table)) {
    case 0:
        return Kind::Pad;
    case 1:
        return Kind::Weekly;
    case 2:
        return Kind::Person;
    default:
        return std::nullopt;
    }
}

QStringList fieldsOf(Kind kind)
{
    const data::schema::RequiredTable &table = data::schema::requiredTables[int(kind) - 1];
    QStringList fields;
    for (const char *field : table.fields)
        if (field)
            fields << QString::fromUtf8(field);
    return fields;
}

QString canonicalField(Kind kind, const QString &field)
{
    const QStringList fields = fieldsOf(kind);
    const qsizetype found = data::matchIndex(fields, field);
    return found < 0 ? QString() : fields.at(found);
}

QString fieldText(const QString &field)
{
    static const QHash<QString, QString> words{
        {QStringLiteral("mémo1"), QStringLiteral("Mémo 1")},
        {QStringLiteral("Mémo2"), QStringLiteral("Mémo 2")},
        {QStringLiteral("Mémo3"), QStringLiteral("Mémo 3")},
        {QStringLiteral("Mémo4"), QStringLiteral("Mémo 4")},
        {QStringLiteral("Semaine"), QStringLiteral("numéro de semaine")},
        {QStringLiteral("Commentaire"), QStringLiteral("mémo")},
        {QStringLiteral("Nom_pers"), QStringLiteral("nom")},
        {QStringLiteral("Tph"), QStringLiteral("téléphone")},
        {QStringLiteral("E_mail"), QStringLiteral("e-mail")},
        {QStringLiteral("Fax"), QStringLiteral("fax")},
        {QStringLiteral("Portable"), QStringLiteral("portable")},
    };
    return words.value(field, field);
}

QString originText(Origin origin)
{
    switch (origin) {
    case Origin::Typed:
        return QStringLiteral("tapé ici");
    case Origin::Server:
        return QStringLiteral("du serveur");
    case Origin::Import:
        return QStringLiteral("importé");
    case Origin::Deleted:
        return QStringLiteral("avant une suppression");
    case Origin::Earlier:
        return QStringLiteral("avant une modification");
    case Origin::Restored:
        return QStringLiteral("rétabli");
    }
    return {};
}

QString DeletedRecord::label() const
{
    if (kind == Kind::Weekly)
        return QStringLiteral("Semaine %1").arg(values.value(0));
    if (kind == Kind::Pad)
        return QStringLiteral("Bloc-notes");
    return values.value(0).isEmpty() ? QStringLiteral("(sans nom)") : values.value(0);
}

QString describe(const Problem &problem)
{
    const QString failure = describeFailure(problem);
    return failure.isEmpty() ? failure
                             : failure
                                   + QStringLiteral(". Les textes sont enregistrés, mais sans "
                                                    "leurs versions précédentes.");
}

QString describeFailure(const Problem &problem)
{
    const QString file = QDir::toNativeSeparators(problem.path);
    QString what;
    switch (problem.step) {
    case Problem::Step::None:
        return {};
    case Problem::Step::Folder:
        what = QStringLiteral("Le dossier de l'historique « %1 » ne peut être créé")
                   .arg(QDir::toNativeSeparators(QFileInfo(problem.path).path()));
        break;
    case Problem::Step::Open:
        what = QStringLiteral("L'historique « %1 » ne peut être ouvert : %2")
                   .arg(file, data::fileFailureCause(problem.failure, problem.code));
        break;
    case Problem::Step::Write:
        what = QStringLiteral("L'historique « %1 » ne peut être écrit : %2")
                   .arg(file, data::fileFailureCause(problem.failure, problem.code));
        break;
    }
    return what;
}

History::~History() = default;

QString History::directory()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/morvane");
}

QString History::pathFor(const QString &databasePath)
{
    const QFileInfo info(databasePath);
    const QString canonical = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath()
                                                                 : info.canonicalFilePath();
    const QByteArray id
        = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return directory() + QStringLiteral("/history-") + QString::fromLatin1(id)
           + QStringLiteral(".sqlite");
}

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

bool History::execCached(const char *sql, const QVariantList &values, QVariant *inserted)
{
    QSqlQuery &query = statement(sql);
    for (qsizetype i = 0; i < values.size(); ++i)
        query.bindValue(int(i), values.at(i));
    const bool done = query.exec();
    if (done && inserted)
        *inserted = query.lastInsertId();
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
    const QString folder = QFileInfo(m_path).path();
    if (!QDir().mkpath(folder)) {
        m_problem = {Problem::Step::Folder, data::FileFailure::ReadOnly, 0, m_path};
        return false;
    }
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString identity = identityOf(databasePath);
    if (!QFileInfo::exists(m_path)) {
        const QString moved = movedHistory(m_path, identity);
        if (!moved.isEmpty()) {
            for (const QString &ending : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                if (QFileInfo::exists(moved + ending))
                    QFile::rename(moved + ending, m_path + ending);
        }
    }
    m_problem = {Problem::Step::Open, data::FileFailure::Other, 0, m_path};
    const data::FileFailure atPath = data::fileFailureOfPath(m_path);
    if (atPath == data::FileFailure::NotAFile) {
        m_problem.failure = atPath;
        return false;
    }
    if (!createPrivate(m_path)) {
        m_problem.failure = data::fileFailureOfErrno(errno);
        return false;
    }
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
    if (!exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL"))
        || !exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        || !exec(QStringLiteral("PRAGMA synchronous=NORMAL")) || !exec(text(createMeta))
        || !exec(text(createRecord)) || !exec(text(createRecordIndex)) || !exec(text(createVersion))
        || !exec(text(createVersionIndex)))
        return false;
    m_problem = {Problem::Step::Write, data::FileFailure::Other, 0, m_path};
    QSqlQuery meta(db);
    meta.prepare(text(selectMeta));
    const auto readMeta = [&meta](const QString &key) {
        meta.addBindValue(key);
        const QString value = meta.exec() && meta.next() ? meta.value(0).toString() : QString();
        meta.finish();
        return value;
    };
    const QString named = QFileInfo(databasePath).absoluteFilePath();
    const QString knownName = readMeta(QStringLiteral("database"));
    const QString knownIdentity = readMeta(QStringLiteral("inode"));
    const qint64 pruned = readMeta(QStringLiteral("pruned")).toLongLong();
    if ((knownName != named && !execCached(upsertMeta, {QStringLiteral("database"), named}))
        || (!identity.isEmpty() && knownIdentity != identity
            && !execCached(upsertMeta, {QStringLiteral("inode"), identity})))
        return false;
    if (nowMs - pruned >= dayMs && !prune(nowMs))
        return false;
    m_problem = {};
    return true;
}

bool History::prune(qint64 nowMs)
{
    if (!begin())
        return false;
    bool ok = execCached(pruneOld, {nowValue(nowMs - m_settings.keepMs)});
    QSqlQuery size(m_connection.database());
    ok = ok && size.exec(text(textSize)) && size.next();
    qint64 excess = ok ? size.value(0).toLongLong() - m_settings.maxTextBytes : 0;
    size.finish();
    if (ok && excess > 0) {
        QSqlQuery oldest(m_connection.database());
        oldest.setForwardOnly(true);
        ok = oldest.exec(text(oldestFirst));
        qint64 upTo = 0;
        while (ok && excess > 0 && oldest.next()) {
            upTo = oldest.value(0).toLongLong();
            excess -= oldest.value(1).toLongLong();
        }
        oldest.finish();
        ok = ok && execCached(pruneUpTo, {upTo});
    }
    ok = ok && execCached(pruneRecords)
         && execCached(upsertMeta, {QStringLiteral("pruned"), QString::number(nowMs)}) && commit();
    if (!ok) {
        QSqlQuery(m_connection.database()).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return exec(QStringLiteral("PRAGMA incremental_vacuum"));
}

bool History::begin()
{
    return exec(QStringLiteral("BEGIN IMMEDIATE"));
}

bool History::commit()
{
    if (exec(QStringLiteral("COMMIT")))
        return true;
    QSqlQuery(m_connection.database()).exec(QStringLiteral("ROLLBACK"));
    return false;
}

qint64 History::liveRecord(Kind kind, qint64 rowId, bool inserted, qint64 nowMs, bool *created)
{
    QSqlQuery &query = statement(selectLive);
    query.bindValue(0, int(kind));
    query.bindValue(1, rowId);
    if (!query.exec()) {
        fail(query.lastError());
        return 0;
    }
    if (!query.next()) {
        query.finish();
    } else {
        const qint64 found = query.value(0).toLongLong();
        query.finish();
        // A new row under a key the history still counts as live: the record it named was
        // deleted without the history seeing it, and its versions are not this one's.
        if (!inserted)
            return found;
        if (!execCached(markDeleted, {nowValue(nowMs), found}))
            return 0;
    }
    QVariant id;
    if (!execCached(insertRecord, {int(kind), rowId}, &id))
        return 0;
    if (created)
        *created = true;
    return id.toLongLong();
}

std::optional<History::Last> History::last(qint64 record, const QString &field) const
{
    QSqlQuery &query = statement(selectLast);
    query.bindValue(0, record);
    query.bindValue(1, field);
    if (!query.exec() || !query.next()) {
        query.finish();
        return std::nullopt;
    }
    const Last found{query.value(0).toLongLong(),
                     query.value(1).toString(),
                     Origin(query.value(2).toInt()),
                     query.value(3).toLongLong()};
    query.finish();
    return found;
}

bool History::add(qint64 record,
                  const QString &field,
                  const QString &value,
                  Origin origin,
                  qint64 nowMs,
                  qint64 began)
{
    return execCached(insertVersion, {record, field, nowValue(nowMs), began, int(origin), value});
}

// The text a change replaces, where the history does not hold it as the field's last one: a
// text stored before the history knew the file, or while it could not be written.
bool History::keepEarlier(qint64 record, const FieldChange &change, qint64 nowMs)
{
    if (change.before.isEmpty())
        return true;
    const std::optional<Last> kept = last(record, change.field);
    if (kept && kept->text == change.before)
        return true;
    return add(record, change.field, change.before, Origin::Earlier, nowMs);
}

bool History::recordTyped(
    Kind kind, qint64 rowId, const QList<FieldChange> &changes, bool inserted, qint64 nowMs)
{
    const qint64 record = liveRecord(kind, rowId, inserted, nowMs);
    if (record == 0)
        return false;
    for (const FieldChange &change : changes) {
        if (!keepEarlier(record, change, nowMs))
            return false;
        if (change.after.isEmpty())
            continue;
        const std::optional<Last> kept = last(record, change.field);
        if (kept && kept->text == change.after)
            continue;
        const bool inBurst = kept && kept->origin == Origin::Typed && kept->began > 0
                             && nowMs - kept->began < m_settings.burstMs;
        if (inBurst ? !execCached(updateBurst, {change.after, nowValue(nowMs), kept->id})
                    : !add(record, change.field, change.after, Origin::Typed, nowMs, nowMs))
            return false;
    }
    return true;
}

bool History::recordChange(Kind kind,
                           qint64 rowId,
                           const QList<FieldChange> &changes,
                           Origin origin,
                           bool inserted,
                           qint64 nowMs)
{
    bool created = false;
    const qint64 record = liveRecord(kind, rowId, inserted, nowMs, &created);
    if (record == 0)
        return false;
    for (const FieldChange &change : changes) {
        // A record new to the history holds nothing to compare with: an import of thousands
        // writes their texts without looking up any.
        if (created) {
            if ((!change.before.isEmpty()
                 && !add(record, change.field, change.before, Origin::Earlier, nowMs))
                || (!change.after.isEmpty() && change.after != change.before
                    && !add(record, change.field, change.after, origin, nowMs)))
                return false;
            continue;
        }
        if (!keepEarlier(record, change, nowMs))
            return false;
        if (change.after.isEmpty())
            continue;
        const std::optional<Last> kept = last(record, change.field);
        if (kept && kept->text == change.after) {
            // The same text, now another's too: what is typed next is a version of its own.
            if (kept->began > 0 && !execCached(closeBurst, {kept->id}))
                return false;
            continue;
        }
        if (!add(record, change.field, change.after, origin, nowMs))
            return false;
    }
    return true;
}

bool History::recordAdded(Kind kind, qint64 rowId, qint64 nowMs)
{
    return execCached(endLive, {nowValue(nowMs), int(kind), rowId});
}

bool History::recordDeletion(Kind kind,
                             qint64 rowId,
                             const QList<FieldChange> &changes,
                             qint64 nowMs)
{
    const qint64 record = liveRecord(kind, rowId, false, nowMs);
    if (record == 0)
        return false;
    for (const FieldChange &change : changes) {
        if (!keepEarlier(record, change, nowMs))
            return false;
        const std::optional<Last> kept = last(record, change.field);
        if (change.after.isEmpty() || (kept && kept->text == change.after))
            continue;
        if (!add(record, change.field, change.after, Origin::Deleted, nowMs))
            return false;
    }
    return execCached(markDeleted, {nowValue(nowMs), record});
}

bool History::endBurst(Kind kind, qint64 rowId, const QString &field)
{
    QSqlQuery query(m_connection.database());
    query.prepare(text(selectLive));
    query.addBindValue(int(kind));
    query.addBindValue(rowId);
    if (!query.exec())
        return fail(query.lastError());
    if (!query.next())
        return true;
    const qint64 record = query.value(0).toLongLong();
    query.finish();
    const std::optional<Last> kept = last(record, field);
    return !kept || kept->began == 0 || execCached(closeBurst, {kept->id});
}

QList<Version> History::read(const QString &where, const QVariantList &values) const
{
    QList<Version> found;
    QSqlQuery query(m_connection.database());
    query.setForwardOnly(true);
    if (!query.prepare(text(selectVersions) + where))
        return found;
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return found;
    while (query.next()) {
        found << Version{query.value(0).toLongLong(),
                         query.value(1).toLongLong(),
                         Kind(query.value(2).toInt()),
                         query.value(3).toLongLong(),
                         query.value(4).toString(),
                         QDateTime::fromMSecsSinceEpoch(query.value(5).toLongLong()),
                         Origin(query.value(6).toInt()),
                         query.value(7).toString(),
                         !query.value(8).isNull()};
    }
    return found;
}

QList<Version> History::versions(Kind kind, qint64 rowId, const QString &field) const
{
    return read(QStringLiteral("WHERE record.kind = ? AND record.rowkey = ? AND record.deleted "
                               "IS NULL AND version.field = ? ORDER BY version.id DESC"),
                {int(kind), rowId, field});
}

QList<Version> History::allVersions() const
{
    return read(QStringLiteral("ORDER BY version.id DESC"), {});
}

std::optional<Version> History::version(qint64 id) const
{
    const QList<Version> found = read(QStringLiteral("WHERE version.id = ?"), {id});
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

QList<DeletedRecord> History::deleted(std::optional<Kind> kind) const
{
    QList<DeletedRecord> found;
    QSqlQuery query(m_connection.database());
    query.setForwardOnly(true);
    if (!query.exec(text(selectDeleted)))
        return found;
    QList<qint64> ids;
    while (query.next()) {
        if (!kind || Kind(query.value(1).toInt()) == *kind)
            ids << query.value(0).toLongLong();
    }
    query.finish();
    for (const qint64 id : std::as_const(ids))
        if (const std::optional<DeletedRecord> record = deletedRecord(id))
            found << *record;
    return found;
}

std::optional<DeletedRecord> History::deletedRecord(qint64 recordId) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(QStringLiteral("SELECT kind, rowkey, deleted FROM record WHERE id = ? AND "
                                 "deleted IS NOT NULL AND restored IS NULL"));
    query.addBindValue(recordId);
    if (!query.exec() || !query.next())
        return std::nullopt;
    DeletedRecord record;
    record.id = recordId;
    record.kind = Kind(query.value(0).toInt());
    record.rowId = query.value(1).toLongLong();
    record.deletedAt = QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong());
    query.finish();
    record.values = recordValues(recordId, &record.lastVersion);
    return record;
}

QStringList History::recordValues(qint64 recordId, qint64 *lastVersion) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(QStringLiteral("SELECT kind FROM record WHERE id = ?"));
    query.addBindValue(recordId);
    if (!query.exec() || !query.next())
        return {};
    const QStringList fields = fieldsOf(Kind(query.value(0).toInt()));
    query.finish();
    QStringList values(fields.size(), QString());
    QSqlQuery texts(m_connection.database());
    texts.prepare(text(selectRecordVersions));
    texts.addBindValue(recordId);
    if (!texts.exec())
        return values;
    while (texts.next()) {
        const qsizetype field = fields.indexOf(texts.value(0).toString());
        if (field >= 0)
            values[field] = texts.value(1).toString();
        if (lastVersion)
            *lastVersion = texts.value(2).toLongLong();
    }
    return values;
}

qint64 History::highestRowId(Kind kind) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(text(selectHighest));
    query.addBindValue(int(kind));
    return query.exec() && query.next() ? query.value(0).toLongLong() : 0;
}

bool History::markRestored(qint64 recordId, qint64 rowId, const QStringList &values, qint64 nowMs)
{
    QSqlQuery query(m_connection.database());
    query.prepare(QStringLiteral("SELECT kind FROM record WHERE id = ?"));
    query.addBindValue(recordId);
    if (!query.exec())
        return fail(query.lastError());
    if (!query.next())
        return true;
    const Kind kind = Kind(query.value(0).toInt());
    query.finish();
    const QStringList fields = fieldsOf(kind);
    QList<FieldChange> changes;
    for (qsizetype i = 0; i < fields.size(); ++i)
        changes << FieldChange{fields.at(i), QString(), values.value(i)};
    // A record gone from the file without the history seeing it counts as deleted now.
    return exec(QStringLiteral("UPDATE record SET deleted = COALESCE(deleted, ?), restored = ? "
                               "WHERE id = ?"),
                {nowValue(nowMs), rowId, recordId})
           && recordChange(kind, rowId, changes, Origin::Restored, true, nowMs);
}

} // namespace morvane::history
