#include "newfile/newfile.h"

#include "data/filefailure.h"
#include "newfile/messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::newfile {

namespace {

QString folderMissing(const QString &folder)
{
    return QStringLiteral("le dossier « %1 » n'existe pas.").arg(shownPath(folder));
}

QString fileTaken(const QString &path)
{
    return QStringLiteral("le fichier « %1 » existe déjà ; morvane-db ne le remplace pas.")
        .arg(shownPath(path));
}

constexpr const char *sqliteSuffixes[] = {"-journal", "-wal", "-shm"};

// The temporary files of `fileName` that no live command holds, and their journals: a command
// killed while it wrote left them, and nothing else will remove them. A file whose lock cannot
// be taken is being written.
void removeAbandoned(const QDir &folder, const QString &fileName)
{
    const QString pattern = QLatin1Char('.') + fileName + QStringLiteral(".??????");
    const QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::System;
    for (const QFileInfo &entry : folder.entryInfoList({pattern}, filters)) {
        if (entry.isSymLink())
            continue;
        const QByteArray path = QFile::encodeName(entry.absoluteFilePath());
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            for (const char *suffix : sqliteSuffixes)
                ::unlink((path + suffix).constData());
            ::unlink(path.constData());
        }
        ::close(fd);
    }
    // Journals whose file has gone.
    for (const char *suffix : sqliteSuffixes) {
        for (const QFileInfo &entry :
             folder.entryInfoList({pattern + QLatin1String(suffix)}, filters)) {
            const QString base = entry.absoluteFilePath().chopped(qsizetype(std::strlen(suffix)));
            if (!entry.isSymLink() && !QFileInfo(base).exists() && !QFileInfo(base).isSymLink())
                QFile::remove(entry.absoluteFilePath());
        }
    }
}

} // namespace

QString refusalToCreate(const QString &target, const QString &folder, const QString &advice)
{
    if (!folder.isEmpty() && !QFileInfo(folder).isDir())
        return folderMissing(folder);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return advice.isEmpty() ? fileTaken(target) : fileTaken(target) + u'\n' + advice;
    return QString();
}

NewFile::NewFile(QString finalPath)
    : m_finalPath(std::move(finalPath))
{}

NewFile::~NewFile()
{
    if (!m_committed)
        discard();
}

bool NewFile::reserve(QString *error)
{
    const QFileInfo target(m_finalPath);
    const QDir folder = target.absoluteDir();
    if (!folder.exists()) {
        *error = folderMissing(folder.absolutePath());
        return false;
    }
    removeAbandoned(folder, target.fileName());
    // A file another command's clean-up took between its creation and its lock is gone: the
    // next name is tried.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The leading dot keeps the unfinished file out of ordinary listings.
        QTemporaryFile file(
            folder.filePath(QLatin1Char('.') + target.fileName() + QStringLiteral(".XXXXXX")));
        file.setAutoRemove(false);
        if (!file.open()) {
            const int cause = errno;
            *error = QStringLiteral("impossible d'écrire dans le dossier « %1 ».\n")
                         .arg(QDir::toNativeSeparators(folder.absolutePath()))
                     + data::describeErrno(cause, folder.absolutePath());
            return false;
        }
        const QString path = file.fileName();
        m_lock = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
        file.close();
        struct stat held = {};
        struct stat named = {};
        if (m_lock >= 0 && ::flock(m_lock, LOCK_EX | LOCK_NB) == 0 && ::fstat(m_lock, &held) == 0
            && ::stat(QFile::encodeName(path).constData(), &named) == 0
            && held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            m_temporaryPath = path;
            return true;
        }
        unlock();
    }
    *error = QStringLiteral("impossible de réserver un fichier dans le dossier « %1 ».")
                 .arg(QDir::toNativeSeparators(folder.absolutePath()));
    return false;
}

bool NewFile::reserveIfFree(QString *error, const QString &folder, const QString &advice)
{
    *error = refusalToCreate(m_finalPath, folder, advice);
    return error->isEmpty() && reserve(error);
}

namespace {

// fsync() of the file or folder at path; the errno of the failure, or 0.
int syncPath(const QByteArray &path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename is then as safe as they make it.
    return result == EINVAL ? 0 : result;
}

} // namespace

bool NewFile::commit(QString *error)
{
    // The contents reach the disk before the name does, and the name before the command says
    // it is done: a power cut then leaves the whole file or none, never an empty one.
    if (const int cause = syncPath(QFile::encodeName(m_temporaryPath), O_RDONLY)) {
        *error = QStringLiteral("impossible d'enregistrer le fichier sur le disque.\n")
                 + data::describeErrno(cause, m_finalPath);
        discard();
        return false;
    }
    // The check and the rename are one step for the kernel, so a file that appeared since the
    // command began is kept. File systems without RENAME_NOREPLACE get link + unlink, which
    // fails the same way on an existing name.
    const QByteArray from = QFile::encodeName(m_temporaryPath);
    const QByteArray to = QFile::encodeName(m_finalPath);
    int result = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = ::link(from.constData(), to.constData());
        if (result == 0)
            ::unlink(from.constData());
    }
    if (result != 0) {
        const int cause = errno;
        *error = cause == EEXIST ? fileTaken(m_finalPath)
                                 : QStringLiteral("impossible de créer le fichier.\n")
                                       + data::describeErrno(cause, m_finalPath);
        discard();
        return false;
    }
    m_committed = true;
    m_temporaryPath.clear();
    unlock();
    const QString folder = QFileInfo(m_finalPath).absolutePath();
    if (const int cause = syncPath(QFile::encodeName(folder), O_RDONLY | O_DIRECTORY)) {
        *error = QStringLiteral("le fichier « %1 » est créé, mais son dossier n'a pas pu être "
                                "enregistré sur le disque.\n")
                     .arg(shownPath(m_finalPath))
                 + data::describeErrno(cause, folder);
        return false;
    }
    return true;
}

void NewFile::discard()
{
    if (m_temporaryPath.isEmpty())
        return;
    for (const char *suffix : sqliteSuffixes)
        QFile::remove(m_temporaryPath + QLatin1String(suffix));
    QFile::remove(m_temporaryPath);
    m_temporaryPath.clear();
    unlock();
}

void NewFile::unlock()
{
    if (m_lock >= 0)
        ::close(m_lock);
    m_lock = -1;
}

} // namespace morvane::newfile
