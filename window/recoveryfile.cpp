#include "window/recoveryfile.h"

#include "data/filefailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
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
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = data::describeErrno(errno, folder);
        return false;
    }
    QFile file(m_path);
    const bool first = !file.exists();
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = data::describeErrno(errno, m_path);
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
