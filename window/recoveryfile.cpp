#include "window/recoveryfile.h"

#include "data/filefailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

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
{
    const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    const QDir folder(stateFolder());
    m_path = folder.filePath(QStringLiteral("récupération-%1.txt").arg(stamp));
    // Two closes in one second (or a clock set back) never share a file.
    for (int n = 2; QFileInfo::exists(m_path); ++n)
        m_path = folder.filePath(QStringLiteral("récupération-%1-%2.txt").arg(stamp).arg(n));
}

bool RecoveryFile::append(const QString &area,
                          const QString &database,
                          const QVector<RecoveredText> &texts,
                          QString *error)
{
    if (!makePrivateFolder(QFileInfo(m_path).absolutePath(), error))
        return false;
    const bool first = !QFileInfo::exists(m_path);
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    QFile file;
    if (fd < 0
        || !file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        *error = data::describeErrno(errno, m_path);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    QString text;
    if (first) {
        text += QStringLiteral("Textes que Morvane n'a pas pu enregistrer dans %1, le %2.\n"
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
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        *error = data::describeErrno(errno, m_path);
        return false;
    }
    return true;
}

} // namespace morvane
