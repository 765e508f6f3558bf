/*
 * Settles which process owns a database file through a lock file in the user's runtime folder.
 * Lock and socket names share a stem made from the file's resolved path, so different spellings of
 * one path meet at the same lock. FileOwner tries the lock without waiting, keeps the reason when
 * it fails, and gives the lock up when destroyed; ownedElsewhere() makes the same attempt with a
 * short-lived object.
 */
#include "data/fileowner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace morvane::data {

namespace {

QString canonicalPath(const QString &databasePath)
{
    const QFileInfo file(databasePath);
    const QString existing = file.canonicalFilePath();
    // Qt returns an empty canonical path for a file that does not exist. Its folder is then
    // resolved instead: if /link leads to /data, /link/new.mdb becomes /data/new.mdb.
    if (!existing.isEmpty())
        return existing;
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    if (!folder.isEmpty())
        return QDir(folder).filePath(file.fileName());
    return QDir::cleanPath(file.absoluteFilePath());
}

QString runtimeFolder()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QFileInfo(xdg).isDir())
        return xdg;
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// A digest keeps the name short whatever the path, as a local socket's name must be.
QString ownerPathStem(const QString &databasePath)
{
    const QByteArray digest = QCryptographicHash::hash(canonicalPath(databasePath).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QDir(runtimeFolder())
        .filePath(QStringLiteral("morvane-") + QString::fromLatin1(digest.toHex().left(32)));
}

} // namespace

QString ownerLockPath(const QString &databasePath)
{
    return ownerPathStem(databasePath) + QStringLiteral(".lock");
}

QString ownerSocketPath(const QString &databasePath)
{
    return ownerPathStem(databasePath) + QStringLiteral(".socket");
}

FileOwner::FileOwner(const QString &databasePath)
    : m_lockPath(ownerLockPath(databasePath))
{}

FileOwner::~FileOwner()
{
    release();
}

bool FileOwner::take()
{
    if (m_owns)
        return true;
    m_problem = Problem::None;
    m_ownerPid = 0;
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    // Only a dead owner's lock is stale: the window may stay open for weeks.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        m_owns = true;
        return true;
    }
    // The holder must be read before the lock object is dropped below. A pid of 0 means that it
    // could not be read.
    if (m_lock->error() == QLockFile::LockFailedError) {
        m_problem = Problem::OwnedElsewhere;
        QString hostName;
        QString application;
        if (!m_lock->getLockInfo(&m_ownerPid, &hostName, &application))
            m_ownerPid = 0;
    } else {
        m_problem = Problem::NoLock;
    }
    m_lock.reset();
    return false;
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
    // Failing to make a lock at all (NoLock) does not count as owned elsewhere. If the file was
    // free, the probe's destructor releases the lock it has just taken.
    const bool elsewhere = !probe.take() && probe.problem() == FileOwner::Problem::OwnedElsewhere;
    if (ownerPid)
        *ownerPid = elsewhere ? probe.ownerPid() : 0;
    return elsewhere;
}

} // namespace morvane::data
