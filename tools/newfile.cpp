/*
 * Creates a file in two steps so that its final name appears only with complete content and never
 * replaces an existing file. reserve() makes a hidden temporary file in the target's folder, the
 * caller fills it, and commit() gives it the final name. m_temporaryPath is empty when there is
 * nothing to clean up, which lets discard() be called more than once.
 */
#include "tools/newfile.h"

#include "tools/messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvane::tools {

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

} // namespace

QString refusalToCreate(const QString &target, const QString &folder, const QString &advice)
{
    // An empty `folder` skips this check; reserve() looks at the target's folder itself.
    if (!folder.isEmpty() && !QFileInfo(folder).isDir())
        return folderMissing(folder);
    // exists() follows links and is false for a link whose target is gone, yet the name is taken;
    // isSymLink() catches that case.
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
    // The leading dot keeps the unfinished file out of ordinary listings.
    QTemporaryFile file(
        folder.filePath(QLatin1Char('.') + target.fileName() + QStringLiteral(".XXXXXX")));
    // `file` ends with this method, and automatic removal would delete the file before the caller
    // could fill it.
    file.setAutoRemove(false);
    if (!file.open()) {
        *error = QStringLiteral("impossible d'écrire dans le dossier « %1 » : %2.")
                     .arg(QDir::toNativeSeparators(folder.absolutePath()), file.errorString());
        return false;
    }
    m_temporaryPath = file.fileName();
    file.close();
    return true;
}

bool NewFile::reserveIfFree(QString *error, const QString &folder, const QString &advice)
{
    *error = refusalToCreate(m_finalPath, folder, advice);
    return error->isEmpty() && reserve(error);
}

bool NewFile::commit(QString *error)
{
    // The check and the rename are one step for the kernel, so a file that appeared since the
    // command began is kept. File systems without RENAME_NOREPLACE get link + unlink, which
    // fails the same way on an existing name.
    const QByteArray from = QFile::encodeName(m_temporaryPath);
    const QByteArray to = QFile::encodeName(m_finalPath);
    int result
        = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // errno is set again by link(), so the message below gives the cause of the last attempt.
        result = ::link(from.constData(), to.constData());
        if (result == 0)
            ::unlink(from.constData());
    }
    if (result != 0) {
        // Saved before the calls that build the message can change it.
        const int cause = errno;
        *error = cause == EEXIST
                     ? fileTaken(m_finalPath)
                     : QStringLiteral("impossible de créer le fichier « %1 » : %2.")
                           .arg(shownPath(m_finalPath),
                                QString::fromLocal8Bit(std::strerror(cause)));
        discard();
        return false;
    }
    m_committed = true;
    m_temporaryPath.clear();
    return true;
}

void NewFile::discard()
{
    if (m_temporaryPath.isEmpty())
        return;
    // SQLite may leave these companions beside a database that was being written; the empty suffix
    // is the file itself.
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(m_temporaryPath + QLatin1String(suffix));
    m_temporaryPath.clear();
}

} // namespace morvane::tools
