#include "peers/fileowner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace morvane::peers {

namespace {

QString canonicalPath(const QString &databasePath)
{
    const QFileInfo file(databasePath);
    const QString existing = file.canonicalFilePath();
    if (!existing.isEmpty())
        return existing;
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    if (!folder.isEmpty())
        return QDir(folder).filePath(file.fileName());
    return QDir::cleanPath(file.absoluteFilePath());
}

// Another user who could make, replace or remove the lock there could open a second window on
// the file, or keep this user's from opening: the folder itself is looked at, never through a
// symbolic link.
bool ownedHere(const QString &folder, mode_t refused)
{
    struct stat status;
    if (folder.isEmpty() || ::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
           && (status.st_mode & refused) == 0;
}

// A runtime folder is the user's alone: nobody else may even look into it.
bool isPrivateFolder(const QString &folder)
{
    return ownedHere(folder, S_IRWXG | S_IRWXO);
}

// Where the lock may lie, first choice first: the session's runtime folder, the system's
// runtime folder of this user (the same one, usually, for a command started outside the
// session), then the file's own folder where only its user may write.
struct Place
{
    QString folder;
    QString prefix;
};

QList<Place> places(const QString &canonical)
{
    QList<Place> found;
    const QString morvane = QStringLiteral("morvane-");
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(session))
        found.push_back({session, morvane});
    const QString system = QStringLiteral("/run/user/%1").arg(::geteuid());
    if (QDir::cleanPath(session) != system && isPrivateFolder(system))
        found.push_back({system, morvane});
    const QString beside = QFileInfo(canonical).absolutePath();
    if (ownedHere(beside, S_IWGRP | S_IWOTH))
        found.push_back({beside, u'.' + morvane});
    return found;
}

// A digest keeps the name short whatever the path.
QString stemIn(const Place &place, const QString &canonical)
{
    const QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QDir(place.folder).filePath(place.prefix + QString::fromLatin1(digest.toHex().left(32)));
}

const QString lockSuffix = QStringLiteral(".lock");
const QString socketSuffix = QStringLiteral(".socket");

} // namespace

QString ownerLockPath(const QString &databasePath)
{
    FileOwner probe(databasePath);
    probe.take();
    return probe.lockPath();
}

QString ownerSocketPath(const QString &databasePath)
{
    FileOwner probe(databasePath);
    probe.take();
    return probe.socketPath();
}

FileOwner::FileOwner(const QString &databasePath)
    : m_databasePath(databasePath)
{}

FileOwner::~FileOwner()
{
    release();
}

QString FileOwner::socketPath() const
{
    return m_lockPath.isEmpty() ? QString() : m_lockPath.chopped(lockSuffix.size()) + socketSuffix;
}

bool FileOwner::take()
{
    if (m_owns)
        return true;
    m_problem = Problem::NoLock;
    m_ownerPid = 0;
    const QString canonical = canonicalPath(m_databasePath);
    const QList<Place> all = places(canonical);
    m_lockPath = all.isEmpty() ? QString() : stemIn(all.first(), canonical) + lockSuffix;
    std::unique_ptr<QLockFile> taken;
    for (const Place &place : all) {
        const QString path = stemIn(place, canonical) + lockSuffix;
        // Past the place taken, only a lock already there can be another owner's: one started
        // where the first places were not there or not writable.
        if (taken && !QFileInfo::exists(path))
            continue;
        auto lock = std::make_unique<QLockFile>(path);
        // Only a dead owner's lock is stale: the window may stay open for weeks.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            if (!taken) {
                taken = std::move(lock);
                m_lockPath = path;
            }
            continue; // a probe: unlocked as it goes, a dead owner's lock with it
        }
        if (lock->error() == QLockFile::LockFailedError) {
            m_problem = Problem::OwnedElsewhere;
            m_lockPath = path;
            QString hostName;
            QString application;
            if (!lock->getLockInfo(&m_ownerPid, &hostName, &application))
                m_ownerPid = 0;
            return false;
        }
    }
    if (!taken)
        return false;
    m_lock = std::move(taken);
    m_problem = Problem::None;
    m_owns = true;
    return true;
}

void FileOwner::release()
{
    if (m_lock && m_owns)
        m_lock->unlock();
    m_lock.reset();
    m_owns = false;
}

bool ownedElsewhere(const QString &databasePath, qint64 *ownerPid)
{
    FileOwner probe(databasePath);
    const bool elsewhere = !probe.take() && probe.problem() == FileOwner::Problem::OwnedElsewhere;
    if (ownerPid)
        *ownerPid = elsewhere ? probe.ownerPid() : 0;
    return elsewhere;
}

QString refusalWithoutLock(const QString &databasePath)
{
    FileOwner probe(databasePath);
    if (probe.take() || probe.problem() != FileOwner::Problem::NoLock)
        return {};
    return QStringLiteral("aucun verrou ne peut être posé sur « %1 », ni dans le dossier "
                          "d'exécution de la session (XDG_RUNTIME_DIR), qui doit être à vous "
                          "seul, ni à côté du fichier, dont le dossier doit n'être modifiable "
                          "que par vous : une fenêtre de Morvane ouverte sur ce fichier n'en "
                          "aurait pas non plus, et rien ne dit qu'aucune ne l'est. Lancez la "
                          "commande depuis votre session, ou rendez ce dossier modifiable par "
                          "vous seul, puis recommencez.")
        .arg(QDir::toNativeSeparators(QFileInfo(databasePath).absoluteFilePath()));
}

} // namespace morvane::peers
