/*
 * Keeps in one SQLite file per database what the last sync pass knew of its items, along with the
 * addresses it forgot and a few named values. open() comes first: it checks the folder, creates
 * the file for its owner alone and brings the tables up to date, and the item, meta and
 * transaction methods then work on the connection it leaves in m_connection. Writes go through
 * exec(), which keeps the last refusal for lastError() to word; reads run their own queries and
 * answer a failure as if nothing were stored. Writes that belong together need begin() and
 * commit() around them. The static methods derive their file names from one hash of the database's
 * path.
 */
#include "sync/syncstate.h"

#include "data/filefailure.h"
#include "data/movedfile.h"
#include "data/sqlite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::sync {

namespace {

constexpr char createMeta[] = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)";
// The fields, sending and sendingbase columns are left out on purpose: a new file gets them from
// the same ALTER statements in open() as an old one, so there is a single way to the current
// layout.
constexpr char createItem[] = "CREATE TABLE IF NOT EXISTS item (collection TEXT NOT NULL, "
                              "href TEXT NOT NULL, localkey TEXT, etag BLOB, hash BLOB, body BLOB, "
                              "PRIMARY KEY (collection, href))";
constexpr char selectMeta[] = "SELECT value FROM meta WHERE key = ?";
constexpr char upsertMeta[] = "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)";
// The fields both sides held came later: a state file of before gets the column.
constexpr char probeFields[] = "SELECT fields FROM item LIMIT 0";
// Run only when the probe above it fails: SQLite refuses a SELECT that names a missing column, and
// LIMIT 0 keeps the probe from reading any row.
constexpr char addFields[] = "ALTER TABLE item ADD COLUMN fields TEXT";
// And what a PUT on its way sent, later still.
constexpr char probeSending[] = "SELECT sending, sendingbase FROM item LIMIT 0";
// One probe names both sending columns, so the two ALTER statements run together or not at all.
constexpr char addSending[] = "ALTER TABLE item ADD COLUMN sending TEXT";
constexpr char addSendingBase[] = "ALTER TABLE item ADD COLUMN sendingbase TEXT";
// items() reads these columns by position into StateItem, so their order here and the order of the
// initialisers there must change together.
constexpr char selectItems[] = "SELECT href, localkey, etag, hash, body, fields, sending, "
                               "sendingbase FROM item WHERE collection = ?";
// The sending columns are not named, and REPLACE drops the old row before inserting the new one:
// writing an item therefore also clears the mark that markSending() left on it.
constexpr char upsertItem[] = "INSERT OR REPLACE INTO item (collection, href, localkey, etag, "
                              "hash, body, fields) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr char updateSending[]
    = "UPDATE item SET sending = ?, sendingbase = ? WHERE collection = ? AND href = ?";
constexpr char deleteItem[] = "DELETE FROM item WHERE collection = ? AND href = ?";
// The addresses of items forgotten, which the file's new records never take again.
constexpr char createRetired[] = "CREATE TABLE IF NOT EXISTS retired (collection TEXT NOT NULL, "
                                 "href TEXT NOT NULL, PRIMARY KEY (collection, href))";
// IGNORE lets an address be retired twice without the second time counting as a failure.
constexpr char insertRetired[] = "INSERT OR IGNORE INTO retired (collection, href) VALUES (?, ?)";
constexpr char selectRetired[] = "SELECT href FROM retired WHERE collection = ?";
constexpr char deleteCollection[] = "DELETE FROM item WHERE collection = ?";

// The state file's failure in French, naming it. The state is the sync's own, not the user's
// notes: one that cannot be read can be set aside, and the next sync makes a new one.
QString describe(const QString &path, const QString &what, data::FileFailure failure, int code)
{
    // The three-argument arg() fills all the places in one go, so a path that itself contains "%2"
    // is shown as it is instead of being filled in.
    const QString text = QStringLiteral("état de synchronisation « %1 » %2 : %3.")
                             .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()),
                                  what,
                                  data::fileFailureCause(failure, code));
    QString advice;
    switch (failure) {
    case data::FileFailure::NotDatabase:
    case data::FileFailure::Damaged:
    case data::FileFailure::NotAFile:
        advice = QStringLiteral("Renommez-le ou déplacez-le : la synchronisation suivante en "
                                "fait un nouveau, en rapprochant ce que le fichier et le serveur "
                                "ont en commun.");
        break;
    default:
        advice = data::fileFailureAdvice(failure);
        break;
    }
    // The advice goes on a line of its own, and an empty one leaves no trailing line break.
    return advice.isEmpty() ? text : text + u'\n' + advice;
}

// An empty list is stored as NULL, not as "[]". A list of one empty string is stored as [""] and
// comes back with its one entry, so positions in the list survive even where values are blank.
QVariant storedValues(const QStringList &values)
{
    if (values.isEmpty())
        return QVariant(QMetaType(QMetaType::QString));
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact));
}

// The reverse of storedValues(): NULL gives an empty list, and so does text that is not a JSON
// array. An entry that is not a string becomes an empty one rather than being dropped, which keeps
// the later entries at their places.
QStringList valuesOf(const QVariant &stored)
{
    QStringList values;
    if (stored.isNull())
        return values;
    const QJsonArray array = QJsonDocument::fromJson(stored.toString().toUtf8()).array();
    for (const auto &value : array)
        values << value.toString();
    return values;
}

// Only the user reads what the state holds: every card and memo in full.
void makePrivate(const QString &path)
{
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// Makes the file before SQLite does, so that it has mode 0600 from its first moment; left to
// SQLite with a umask of 022 it would start as 0644. SQLite takes the zero-length file for a new,
// empty database.
bool createPrivate(const QString &path)
{
    if (QFileInfo::exists(path)) {
        makePrivate(path);
        return true;
    }
    // A link whose target is missing counts as absent in the test above; O_NOFOLLOW then makes the
    // open fail instead of creating a file wherever the link leads.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// `read` over another state file, opened read-only on a connection of its own.
template<typename Read>
void readOnly(const QString &path, Read read)
{
    // The inner braces end the life of the database and query handles before `connection` goes: Qt
    // wants no handle left in use when a connection is removed.
    const data::NamedConnection connection(u"morvane-sync-state-probe");
    {
        QSqlDatabase db = connection.database();
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        // When the file does not open, `read` is not called, so the caller must set its result
        // beforehand.
        if (db.open()) {
            QSqlQuery query(db);
            read(query);
        }
    }
}

// SQLite words a write that found the disk full as an input/output error: the errno beneath it
// tells.
QString describe(const QString &path, const QString &what, const QSqlError &error, int systemError)
{
    // The code is used twice: with the errno and the path to choose the kind of failure, then on
    // its own for the wording of the cause.
    const int code = data::sqliteCodeOf(error);
    return describe(path, what, data::fileFailureOfSqlite(code, systemError, path), code);
}

} // namespace

SyncState::~SyncState() = default;

// XDG_STATE_HOME counts only when it is an absolute path, as the XDG base directory specification
// asks; unset, empty or relative, it gives way to ~/.local/state. Nothing is created here.
QString SyncState::directory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/morvane");
}

bool SyncState::prepareDirectory(QString *error)
{
    const QString folder = directory();
    const QString shown = QDir::toNativeSeparators(folder);
    // Only the parent folders are made this way, with the usual modes. The last one is left to
    // mkdir() below, which can give it mode 0700 as it is created.
    if (!QDir().mkpath(QFileInfo(folder).path())) {
        *error = QStringLiteral("impossible de créer le dossier « %1 ».")
                     .arg(QDir::toNativeSeparators(QFileInfo(folder).path()));
        return false;
    }
    const QByteArray name = QFile::encodeName(folder);
    // Something already at that name is no failure yet: the checks below decide whether it can be
    // used.
    if (::mkdir(name.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        *error = QStringLiteral("impossible de créer le dossier « %1 » : %2.")
                     .arg(shown, data::errnoCause(errno));
        return false;
    }
    // Looked at itself, never through a link: what the states hold (every card and memo) goes
    // only into a folder of the user's own.
    struct stat info
    {};
    if (::lstat(name.constData(), &info) != 0) {
        *error = QStringLiteral("le dossier « %1 » est inutilisable : %2.")
                     .arg(shown, data::errnoCause(errno));
        return false;
    }
    const QString advice = QStringLiteral(
        "Renommez-le ou supprimez-le : la synchronisation suivante crée le dossier à sa place.");
    // Tested before the folder check, because lstat() reports a link to a folder as a link: the
    // next test would refuse it too, but with a message that hides the reason.
    if (S_ISLNK(info.st_mode)) {
        *error = QStringLiteral("le dossier d'état « %1 » est un lien symbolique, qui peut mener "
                                "n'importe où : la synchronisation n'y écrit rien.\n")
                     .arg(shown)
                 + advice;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = QStringLiteral("« %1 » n'est pas un dossier : la synchronisation ne peut pas y "
                                "garder son état.\n")
                     .arg(shown)
                 + advice;
        return false;
    }
    // Settled before the chmod() below: run as root, that call would succeed on another user's
    // folder too, and its owner could open it again afterwards.
    if (info.st_uid != ::geteuid()) {
        *error = QStringLiteral("le dossier d'état « %1 » appartient à un autre utilisateur "
                                "(n° %2), qui pourrait lire ou changer ce que la synchronisation "
                                "y garde : elle n'y écrit rien.\n")
                     .arg(shown)
                     .arg(info.st_uid)
                 + advice;
        return false;
    }
    // Any right of the group or of others is enough to close the folder: 0755 & 077 is 055, so the
    // mode becomes 0700, while 0700 & 077 is 0 and nothing is called.
    if ((info.st_mode & 077) != 0 && ::chmod(name.constData(), S_IRWXU) != 0) {
        *error = QStringLiteral("le dossier « %1 » ne peut pas être fermé aux autres : %2.")
                     .arg(shown, data::errnoCause(errno));
        return false;
    }
    return true;
}

QString SyncState::pathFor(const QString &databasePath)
{
    // The canonical path makes a relative path or a link lead to the same state as the file
    // itself. It is empty for a file that does not exist, and the absolute path then stands in.
    const QFileInfo info(databasePath);
    const QString canonical = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath()
                                                                 : info.canonicalFilePath();
    // The first 16 hexadecimal digits, 64 bits of the hash, name the state. They depend on the
    // path alone, so a database that moves gets another name; open() deals with that.
    const QByteArray id
        = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return directory() + QStringLiteral("/sync-") + QString::fromLatin1(id)
           + QStringLiteral(".sqlite");
}

// Answers without creating or changing the state file. A missing file, one that does not open and
// one with no item table all give false.
bool SyncState::holdsItemsFor(const QString &databasePath)
{
    const QString path = pathFor(databasePath);
    if (!QFileInfo(path).isFile())
        return false;
    bool holds = false;
    readOnly(path, [&holds](QSqlQuery &query) {
        holds = query.exec(QStringLiteral("SELECT 1 FROM item LIMIT 1")) && query.next();
    });
    return holds;
}

// On false, *error holds the message. Each step relies on the one before: the folder is checked
// before anything is written into it, and the file is private before SQLite opens it.
bool SyncState::open(const QString &databasePath, QString *error)
{
    const QString path = pathFor(databasePath);
    if (!prepareDirectory(error))
        return false;
    const QString identity = data::fileIdentity(databasePath);
    // Done before createPrivate(): a file created first would already occupy the name that the
    // state of a moved database has to take.
    data::followMovedFile(path, QStringLiteral("sync-*.sqlite"), identity);
    // A folder, a FIFO or a device at that name is no state file: SQLite is not let near it.
    if (data::fileFailureOfPath(path) == data::FileFailure::NotAFile) {
        *error = describe(path, QStringLiteral("inutilisable"), data::FileFailure::NotAFile, 0);
        return false;
    }
    // SQLite gives a new log or index file the mode of its database, so only those left by an
    // earlier run need closing here.
    for (const QString &ending : {QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo::exists(path + ending))
            makePrivate(path + ending);
    if (!createPrivate(path)) {
        *error = QStringLiteral("impossible de créer « %1 ».").arg(path);
        return false;
    }
    // Set before the statements below run, since lastError() names the file from it.
    m_path = path;
    m_connection = data::NamedConnection(u"morvane-sync-state");
    QSqlDatabase db = m_connection.database();
    db.setDatabaseName(path);
    // Options take effect only when set before open(). A lock held by another connection is waited
    // for up to 10000 ms, ten seconds, before a statement is refused.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open()) {
        *error = describe(path, QStringLiteral("inutilisable"), db.lastError(), 0);
        return false;
    }
    // What the state writes over is overwritten in its pages too, however SQLite was built.
    if (!exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        || !exec(QStringLiteral("PRAGMA secure_delete=ON"))
        || !exec(QStringLiteral("PRAGMA synchronous=NORMAL"))
        || !exec(QString::fromLatin1(createMeta)) || !exec(QString::fromLatin1(createItem))
        || !exec(QString::fromLatin1(createRetired))
        || (!exec(QString::fromLatin1(probeFields)) && !exec(QString::fromLatin1(addFields)))
        || (!exec(QString::fromLatin1(probeSending))
            && (!exec(QString::fromLatin1(addSending))
                || !exec(QString::fromLatin1(addSendingBase))))) {
        *error = describe(path, QStringLiteral("inutilisable"), m_refused, m_refusedErrno);
        return false;
    }
    // The state names its file, for whoever looks into the folder, and for its next pass
    // once the file has moved.
    const QString named = QFileInfo(databasePath).absoluteFilePath();
    // Each value is written only when it differs, so opening the state of an unmoved file writes
    // neither. An absent key reads as an empty string and is therefore written the first time.
    // With no identity to be had, the stored one stays.
    if ((meta(QStringLiteral("database")) != named && !setMeta(QStringLiteral("database"), named))
        || (!identity.isEmpty() && meta(QStringLiteral("inode")) != identity
            && !setMeta(QStringLiteral("inode"), identity))) {
        *error = lastError();
        return false;
    }
    return true;
}

QString SyncState::backupPath(const QString &databasePath, const QString &stamp)
{
    // mid(5) drops the "sync-" of the state's name: for sync-0123456789abcdef.sqlite and a stamp
    // S, the copy is copy-0123456789abcdef-S.mdb. A change to the prefix in pathFor() must be
    // followed here and in deletedPath().
    return directory() + QStringLiteral("/copy-")
           + QFileInfo(pathFor(databasePath)).completeBaseName().mid(5) + QLatin1Char('-') + stamp
           + QStringLiteral(".mdb");
}

void SyncState::keepLastBackups(const QString &databasePath, int count)
{
    const QDir dir(directory());
    // An empty stamp leaves "copy-", the hash and a dash, which is the start shared by this
    // database's copies and by no other database's.
    const QString prefix = QFileInfo(backupPath(databasePath, QString())).completeBaseName();
    // The names are sorted and removed from the front, so the stamps must sort as text in order of
    // time for the oldest to go first. With four copies and a count of 3, one is removed.
    QStringList copies = dir.entryList({prefix + QStringLiteral("*.mdb")}, QDir::Files, QDir::Name);
    while (copies.size() > count)
        QFile::remove(dir.filePath(copies.takeFirst()));
}

QString SyncState::deletedPath(const QString &databasePath,
                               const QString &stamp,
                               const QString &extension)
{
    return directory() + QStringLiteral("/deleted-")
           + QFileInfo(pathFor(databasePath)).completeBaseName().mid(5) + QLatin1Char('-') + stamp
           + QLatin1Char('.') + extension;
}

void SyncState::keepLastDeleted(const QString &databasePath, int count)
{
    const QDir dir(directory());
    const QString prefix
        = QFileInfo(deletedPath(databasePath, QString(), QString())).completeBaseName();
    // Each kind is counted by itself: a count of 5 leaves up to five .vcf files and five .ics
    // files.
    for (const QString &extension : {QStringLiteral("vcf"), QStringLiteral("ics")}) {
        QStringList copies = dir.entryList({prefix + QStringLiteral("*.") + extension},
                                           QDir::Files,
                                           QDir::Name);
        while (copies.size() > count)
            QFile::remove(dir.filePath(copies.takeFirst()));
    }
}

// A query that fails also reads as empty.
bool SyncState::isEmpty() const
{
    QSqlQuery query(m_connection.database());
    return !(query.exec(QStringLiteral("SELECT 1 FROM item LIMIT 1")) && query.next());
}

// Values are bound by position, in the order of the question marks. A statement can be refused
// while it is prepared, as the column probes are, or while it runs; both end in the same place
// below.
bool SyncState::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(m_connection.database());
    if (query.prepare(sql)) {
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (query.exec())
            return true;
    }
    m_refused = query.lastError();
    // Read at once, before another call on the connection can replace it. A later success does not
    // clear either field, so lastError() is meaningful only after a method that has just returned
    // false.
    m_refusedErrno = data::systemErrorOf(m_connection.database());
    return false;
}

// To be called outside begin() and commit(): SQLite refuses VACUUM within a transaction.
bool SyncState::forgetFreedText()
{
    // VACUUM writes the rebuilt pages through the log; the checkpoint then puts them over
    // every page of the file and truncates the log, old frames with it.
    return exec(QStringLiteral("VACUUM"))
           && exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// An absent key, an empty value and a failed query all come back as an empty string.
QString SyncState::meta(const QString &key) const
{
    QSqlQuery query(m_connection.database());
    query.prepare(QString::fromLatin1(selectMeta));
    query.addBindValue(key);
    return query.exec() && query.next() ? query.value(0).toString() : QString();
}

bool SyncState::setMeta(const QString &key, const QString &value)
{
    return exec(QString::fromLatin1(upsertMeta), {key, value});
}

QList<StateItem> SyncState::items(const QString &collection) const
{
    QList<StateItem> result;
    QSqlQuery query(m_connection.database());
    query.setForwardOnly(true);
    query.prepare(QString::fromLatin1(selectItems));
    query.addBindValue(collection);
    if (!query.exec())
        return result;
    // Reading forward only is enough here, and spares Qt from caching rows that hold whole cards
    // and memos.
    while (query.next()) {
        result << StateItem{query.value(0).toString(),
                            query.value(1).toString(),
                            query.value(2).toByteArray(),
                            query.value(3).toByteArray(),
                            query.value(4).toByteArray(),
                            valuesOf(query.value(5)),
                            valuesOf(query.value(6)),
                            valuesOf(query.value(7))};
    }
    return result;
}

bool SyncState::put(const QString &collection, const StateItem &item)
{
    return exec(QString::fromLatin1(upsertItem),
                {collection,
                 item.href,
                 item.key,
                 item.etag,
                 item.hash,
                 item.body,
                 storedValues(item.values)});
}

// Only updates: with no row at that address nothing is stored, and the result is still true. Two
// empty lists clear the mark, as both are stored as NULL.
bool SyncState::markSending(const QString &collection,
                            const QString &href,
                            const QStringList &sent,
                            const QStringList &base)
{
    return exec(QString::fromLatin1(updateSending),
                {storedValues(sent), storedValues(base), collection, href});
}

// The address is retired even when no item was there to delete. The two statements are separate,
// so a caller needs a transaction around them for an item not to vanish without its address being
// retired.
bool SyncState::remove(const QString &collection, const QString &href)
{
    return exec(QString::fromLatin1(deleteItem), {collection, href})
           && exec(QString::fromLatin1(insertRetired), {collection, href});
}

QSet<QString> SyncState::retired(const QString &collection) const
{
    QSet<QString> found;
    QSqlQuery query(m_connection.database());
    query.setForwardOnly(true);
    query.prepare(QString::fromLatin1(selectRetired));
    query.addBindValue(collection);
    if (!query.exec())
        return found;
    while (query.next())
        found.insert(query.value(0).toString());
    return found;
}

// Unlike remove(), retires none of the addresses it drops, and leaves those already retired in
// place.
bool SyncState::removeCollection(const QString &collection)
{
    return exec(QString::fromLatin1(deleteCollection), {collection});
}

// SQLite's plain BEGIN takes no lock: another writer is met at the first write of the transaction,
// so that is where a refusal shows.
bool SyncState::begin()
{
    // Through a query of its own, as commit(): a refusal then keeps SQLite's code.
    return exec(QStringLiteral("BEGIN"));
}

// After a false the transaction may still be open, as when the database was busy; rollback() must
// come before the next begin(), which SQLite would otherwise refuse.
bool SyncState::commit()
{
    // Through a query of its own: the driver's commit() drops SQLite's code from its error.
    return exec(QStringLiteral("COMMIT"));
}

void SyncState::rollback()
{
    const QSqlError refused = m_refused;
    const int refusedErrno = m_refusedErrno;
    // SQLite may have rolled back already (a full disk can end the transaction): a
    // ROLLBACK refused for want of one changes nothing.
    QSqlQuery query(m_connection.database());
    // Not run through exec(), which would record a refused ROLLBACK as the last error: after a
    // rollback, lastError() must still tell the failure that led to it.
    query.exec(QStringLiteral("ROLLBACK"));
    m_refused = refused;
    m_refusedErrno = refusedErrno;
}

QString SyncState::lastError() const
{
    return describe(m_path, QStringLiteral("non enregistré"), m_refused, m_refusedErrno);
}

} // namespace morvane::sync
