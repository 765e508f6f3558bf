#include "window/recoveryfile.h"

#include "data/filefailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::window {

namespace {

QString stateFolder()
{
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is to be ignored, as the XDG base directories have it.
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return QDir(state).filePath(QStringLiteral("morvane"));
    return QDir::home().filePath(QStringLiteral(".local/state/morvane"));
}

// The texts are the user's own, as private as Morvane.mdb: each missing folder of the path is
// made for its owner alone, and so is the program's own folder, even one an older version made
// open to all.
bool makePrivateFolder(const QString &folder, QString *error)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    qsizetype end = 0;
    while (end >= 0) {
        end = absolute.indexOf(u'/', end + 1);
        const QString part = end < 0 ? absolute : absolute.left(end);
        const QByteArray path = QFile::encodeName(part);
        struct stat status
        {};
        if (::stat(path.constData(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                *error = data::describeErrno(ENOTDIR, part);
                return false;
            }
            continue;
        }
        if (errno != ENOENT || (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)) {
            *error = data::describeErrno(errno, part);
            return false;
        }
    }
    const QByteArray own = QFile::encodeName(absolute);
    struct stat status
    {};
    if (::stat(own.constData(), &status) == 0 && (status.st_mode & 077) != 0
        && status.st_uid == ::geteuid() && ::chmod(own.constData(), 0700) != 0) {
        *error = data::describeErrno(errno, absolute);
        return false;
    }
    return true;
}

} // namespace

RecoveryFile::RecoveryFile(const QDateTime &now)
    : m_now(now)
    , m_stamp(now.toString(QStringLiteral("yyyy-MM-dd-HHmmss")))
{
    m_path = QDir(stateFolder()).filePath(QStringLiteral("récupération-%1.txt").arg(m_stamp));
    // Two closes in one second (or a clock set back) never share a file.
    while (QFileInfo::exists(m_path))
        nextName();
}

void RecoveryFile::nextName()
{
    m_path = QDir(stateFolder())
                 .filePath(QStringLiteral("récupération-%1-%2.txt").arg(m_stamp).arg(++m_serial));
}

void RecoveryFile::moveTo(const QString &path)
{
    m_path = path;
    m_chosen = true;
    m_written = false;
}

bool RecoveryFile::append(const QString &area,
                          const QString &database,
                          const QVector<RecoveredText> &texts,
                          QString *error)
{
    QString text = m_kept;
    if (text.isEmpty()) {
        text = QStringLiteral("Textes que Morvane n'a pas pu enregistrer dans %1, le %2.\n"
                              "Recopiez-les dans Morvane ; ce fichier peut ensuite être "
                              "supprimé.\n")
                   .arg(QDir::toNativeSeparators(database),
                        QLocale().toString(m_now, QLocale::LongFormat));
    }
    for (const RecoveredText &recovered : texts) {
        text += QStringLiteral("\n---- Modifications %1\nTable : %2\nChamp : %3\n"
                               "Enregistrement : %4\nTexte :\n%5\n")
                    .arg(area, recovered.table, recovered.field, recovered.record, recovered.text);
    }
    if (!write(text.toUtf8(), error))
        return false;
    m_kept = text;
    m_written = true;
    return true;
}

namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *next = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        left -= written;
    }
    return true;
}

// Gives `from` the name `to` unless a file has it already (EEXIST); where the file system
// cannot rename without replacing, a second link does the same.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

} // namespace

bool RecoveryFile::write(const QByteArray &bytes, QString *error)
{
    const QString folder = QFileInfo(m_path).absolutePath();
    // A folder the user chose is theirs to arrange.
    if (!m_chosen && !makePrivateFolder(folder, error))
        return false;
    // Written whole under a temporary name, then renamed: a write that fails (a full disk)
    // leaves neither an empty file nor half of one, and what an earlier area kept stays whole.
    QByteArray temporary = QFile::encodeName(folder) + "/.morvane-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = data::describeErrno(errno, m_path);
        return false;
    }
    int failed = 0;
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0)
        failed = errno;
    if (::close(fd) != 0 && failed == 0)
        failed = errno;
    while (failed == 0) {
        const QByteArray target = QFile::encodeName(m_path);
        // Our own name never replaces a file another close has made meanwhile; the file
        // written before, or the one the user chose to replace, is replaced whole.
        if ((m_written || m_chosen) ? ::rename(temporary.constData(), target.constData()) == 0
                                    : renameWithoutReplacing(temporary, target))
            break;
        if (errno == EEXIST && !m_written && !m_chosen)
            nextName();
        else
            failed = errno;
    }
    if (failed != 0) {
        ::unlink(temporary.constData());
        *error = data::describeErrno(failed, m_path);
        return false;
    }
    // The new name reaches the disk with the folder.
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace morvane::window
