/*
 * Recognises a file by device, inode and birth time, and finds the companion SQLite file that
 * belonged to it before it moved. followMovedFile() acts only while nothing stands at the wanted
 * path. It asks movedCompanion(), which opens the candidates one by one, reads the path and
 * identity recorded in each, and compares them through sameFile() with what fileIdentity() says
 * now. The match is then renamed together with its journal files.
 */
#include "data/movedfile.h"

#include "data/namedconnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace morvane::data {

namespace {

// What a companion names: its Morvane.mdb and the identity it had.
struct Named
{
    QString database;
    QString identity;
};

Named namedBy(const QString &companion)
{
    Named named;
    // Must be declared before the database handle and the query: destroyed in reverse order, they
    // let go of the connection before it is removed.
    const NamedConnection connection(u"morvane-companion-probe");
    QSqlDatabase db = connection.database();
    db.setDatabaseName(companion);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!db.open())
        return named;
    QSqlQuery query(db);
    if (query.exec(
            QStringLiteral("SELECT key, value FROM meta WHERE key IN ('database', 'inode')"))) {
        while (query.next())
            (query.value(0).toString() == QLatin1String("database") ? named.database
                                                                    : named.identity)
                = query.value(1).toString();
    }
    return named;
}

} // namespace

QString fileIdentity(const QString &path)
{
    struct statx info
    {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &info)
        != 0)
        return {};
    QString identity = QStringLiteral("%1:%2")
                           .arg(quint64(makedev(info.stx_dev_major, info.stx_dev_minor)))
                           .arg(quint64(info.stx_ino));
    if (info.stx_mask & STATX_BTIME)
        identity += QStringLiteral(":%1.%2").arg(info.stx_btime.tv_sec).arg(info.stx_btime.tv_nsec);
    return identity;
}

bool sameFile(const QString &kept, const QString &now)
{
    if (kept.isEmpty() || now.isEmpty())
        return false;
    if (kept == now)
        return true;
    // "2049:77" matches "2049:77:1700.5", but two identities that both carry a birth time must be
    // wholly equal.
    const QStringList a = kept.split(QLatin1Char(':'));
    const QStringList b = now.split(QLatin1Char(':'));
    return (a.size() == 2 || b.size() == 2) && a.mid(0, 2) == b.mid(0, 2);
}

QString movedCompanion(const QString &path, const QString &pattern, const QString &identity)
{
    if (identity.isEmpty())
        return {};
    const QDir dir(QFileInfo(path).path());
    for (const QString &name : dir.entryList({pattern}, QDir::Files)) {
        const QString candidate = dir.filePath(name);
        if (candidate == path)
            continue;
        const Named named = namedBy(candidate);
        // The recorded path must no longer hold this file; if it does, the companion still belongs
        // to that path. A vanished path has an empty identity, which matches nothing and so passes
        // this test.
        if (sameFile(named.identity, identity) && !named.database.isEmpty()
            && !sameFile(fileIdentity(named.database), identity))
            return candidate;
    }
    return {};
}

void followMovedFile(const QString &path, const QString &pattern, const QString &identity)
{
    if (QFileInfo::exists(path))
        return;
    const QString moved = movedCompanion(path, pattern, identity);
    if (moved.isEmpty())
        return;
    // A write-ahead log can hold committed changes that are not yet in the main file, and SQLite
    // finds it by name, so it has to move along.
    for (const QString &ending : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo::exists(moved + ending))
            QFile::rename(moved + ending, path + ending);
}

} // namespace morvane::data
