#include "peers/fileowner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace morvane;

// Who owns a database file: one lock per file, whatever name the file is reached by, taken
// over from a dead owner at once and never from a live one.
class TestFileOwner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void sameFileSameLock_data();
    void sameFileSameLock();
    void otherFolderOtherLock();
    void runtimeFolders_data();
    void runtimeFolders();
    void noPlaceForALock();
    void oneOwnerAtATime();
    void liveOwnerKeepsItKilledOwnerLosesIt();

private:
    QProcess *startHolder(const QString &databasePath);

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_runtime;
    QByteArray m_savedRuntime;
};

void TestFileOwner::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    QVERIFY(QDir(m_home->path()).mkdir(QStringLiteral("notes")));
    QVERIFY(QFile::link(m_home->filePath(QStringLiteral("notes")),
                        m_home->filePath(QStringLiteral("raccourci"))));
}

void TestFileOwner::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
}

void TestFileOwner::sameFileSameLock_data()
{
    QTest::addColumn<QString>("other"); // relative to the temporary home
    QTest::addColumn<bool>("fileExists");

    for (const bool exists : {true, false}) {
        const char *suffix = exists ? "" : ", not created yet";
        QTest::addRow("the same path%s", suffix) << "notes/Morvane.mdb" << exists;
        QTest::addRow("with . and ..%s", suffix) << "./notes/../notes/Morvane.mdb" << exists;
        QTest::addRow("through a link to the folder%s", suffix)
            << "raccourci/Morvane.mdb" << exists;
    }
}

void TestFileOwner::sameFileSameLock()
{
    QFETCH(QString, other);
    QFETCH(bool, fileExists);

    const QString path = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    // The window takes the lock before it offers to create a missing file: the name may not
    // change once the file is there.
    const QString beforeCreation = peers::ownerLockPath(path);
    if (fileExists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString lock = peers::ownerLockPath(path);
    QCOMPARE(lock, beforeCreation);
    QCOMPARE(peers::ownerLockPath(m_home->filePath(other)), lock);
    QCOMPARE(QFileInfo(lock).absolutePath(), m_runtime->path());

    QDir::setCurrent(m_home->filePath(QStringLiteral("raccourci")));
    QCOMPARE(peers::ownerLockPath(QStringLiteral("Morvane.mdb")), lock);
    QVERIFY(peers::ownerSocketPath(path) != lock);
    QCOMPARE(QFileInfo(peers::ownerSocketPath(path)).absolutePath(), m_runtime->path());
}

void TestFileOwner::otherFolderOtherLock()
{
    QVERIFY(QDir(m_home->path()).mkdir(QStringLiteral("autre")));
    const QString here = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    const QString there = m_home->filePath(QStringLiteral("autre/Morvane.mdb"));
    QVERIFY(peers::ownerLockPath(here) != peers::ownerLockPath(there));

    peers::FileOwner first(here);
    peers::FileOwner second(there);
    QVERIFY(first.take());
    QVERIFY(second.take());
}

namespace {

// The folder itself, not what a symbolic link leads to: its user's alone and closed to others'
// writing.
bool writableByItsUserAlone(const QString &folder)
{
    struct stat status;
    return ::lstat(QFile::encodeName(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isPrivateFolder(const QString &folder)
{
    struct stat status;
    return ::lstat(QFile::encodeName(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

} // namespace

void TestFileOwner::runtimeFolders_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("lockThere"); // in XDG_RUNTIME_DIR itself

    QTest::newRow("the user's own, private") << "private" << true;
    QTest::newRow("open to others (0755)") << "0755" << false;
    QTest::newRow("another user's") << "foreign" << false;
    QTest::newRow("a symbolic link to a private folder") << "symlink" << false;
    QTest::newRow("a path of 200 characters") << "long" << true;
    QTest::newRow("private but refusing new files") << "unwritable" << false;
    QTest::newRow("missing") << "missing" << false;
}

// Wherever the session's runtime folder stands, the lock lies only where no other user can
// touch it, and a command started without that folder (from a terminal, a timer) still meets
// the window's lock.
void TestFileOwner::runtimeFolders()
{
    QFETCH(QString, situation);
    QFETCH(bool, lockThere);

    QString runtime = m_runtime->filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (situation == QLatin1String("0755")) {
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0755) == 0);
    } else if (situation == QLatin1String("foreign")) {
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(runtime).constData(), 65534, 65534) == 0);
        else
            runtime = QStringLiteral("/"); // another user's wherever this runs unprivileged
    } else if (situation == QLatin1String("symlink")) {
        const QString link = m_runtime->filePath(QStringLiteral("lien"));
        QVERIFY(QFile::link(runtime, link));
        runtime = link;
    } else if (situation == QLatin1String("long")) {
        runtime += u'/' + QString(190, u'r');
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    } else if (situation == QLatin1String("unwritable")) {
        // The user's own and closed to others, yet no file can be made there, even by root.
        runtime = QStringLiteral("/proc/%1/fd").arg(::getpid());
    } else if (situation == QLatin1String("missing")) {
        runtime = m_runtime->filePath(QStringLiteral("absent"));
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    const QString path = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    QVERIFY(QFile::setPermissions(m_home->filePath(QStringLiteral("notes")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    peers::FileOwner window(path);
    QVERIFY(window.take());
    const QString lock = window.lockPath();
    QVERIFY2(QFileInfo(lock).isAbsolute(), qPrintable(lock));
    QVERIFY2(QFileInfo::exists(lock), qPrintable(lock));
    const QString folder = QFileInfo(lock).absolutePath();
    if (lockThere) {
        QCOMPARE(folder, runtime);
        QVERIFY(isPrivateFolder(folder));
    } else {
        QVERIFY2(folder != runtime && folder != QFileInfo(runtime).canonicalFilePath(),
                 qPrintable(lock));
        QVERIFY2(writableByItsUserAlone(folder), qPrintable(lock));
    }
    QCOMPARE(peers::ownerLockPath(path), lock);

    // A second start, and a command started from another folder: with the same runtime folder,
    // and, where the lock is not in it, without one, as from a timer.
    peers::FileOwner second(path);
    QVERIFY(!second.take());
    QCOMPARE(second.problem(), peers::FileOwner::Problem::OwnedElsewhere);
    QCOMPARE(second.lockPath(), lock);
    QDir::setCurrent(m_home->path());
    for (const bool withRuntime : {true, false}) {
        if (!withRuntime && lockThere)
            break;
        if (!withRuntime)
            qunsetenv("XDG_RUNTIME_DIR");
        peers::FileOwner command(QStringLiteral("notes/Morvane.mdb"));
        QVERIFY(!command.take());
        QCOMPARE(command.problem(), peers::FileOwner::Problem::OwnedElsewhere);
        QCOMPARE(command.ownerPid(), QCoreApplication::applicationPid());
        QCOMPARE(command.lockPath(), lock);
    }
    QDir::setCurrent(QDir::rootPath());
}

// No private runtime folder, and a folder others may write into: no lock at all, told as such,
// rather than a lock another user could remove.
void TestFileOwner::noPlaceForALock()
{
    const QString system = QStringLiteral("/run/user/%1").arg(::geteuid());
    if (isPrivateFolder(system))
        QSKIP("this machine gives the user a runtime folder of their own under /run/user");
    const QString runtime = m_runtime->filePath(QStringLiteral("ouvert"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0755) == 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString notes = m_home->filePath(QStringLiteral("notes"));
    QVERIFY(::chmod(QFile::encodeName(notes).constData(), 0777) == 0);

    const QString path = QDir(notes).filePath(QStringLiteral("Morvane.mdb"));
    peers::FileOwner window(path);
    QVERIFY(!window.take());
    QCOMPARE(window.problem(), peers::FileOwner::Problem::NoLock);
    QVERIFY(!window.owns());
    QVERIFY(QDir(runtime).isEmpty());
    QCOMPARE(QDir(notes).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(!peers::ownedElsewhere(path));
    // A command that would write into the file hears why it must not, with the file named.
    const QString refusal = peers::refusalWithoutLock(path);
    QVERIFY2(refusal.contains(QStringLiteral("aucun verrou ne peut être posé sur « %1 »")
                                  .arg(QDir::toNativeSeparators(path))),
             qPrintable(refusal));
}

void TestFileOwner::oneOwnerAtATime()
{
    const QString path = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    QVERIFY(!peers::ownedElsewhere(path));
    {
        peers::FileOwner window(path);
        QVERIFY(window.take());
        QVERIFY(window.take()); // taking it again keeps it
        QVERIFY(window.owns());

        peers::FileOwner second(path);
        QVERIFY(!second.take());
        QCOMPARE(second.problem(), peers::FileOwner::Problem::OwnedElsewhere);
        QCOMPARE(second.ownerPid(), QCoreApplication::applicationPid());
        qint64 pid = 0;
        QVERIFY(peers::ownedElsewhere(path, &pid));
        QCOMPARE(pid, QCoreApplication::applicationPid());
        // The owner is each command's to meet (wait for it, go through it), not a refusal.
        QCOMPARE(peers::refusalWithoutLock(path), QString());

        window.release();
        QVERIFY(second.take());
    }
    // Destroyed, the owner lets go.
    QVERIFY(!peers::ownedElsewhere(path));
    peers::FileOwner next(path);
    QVERIFY(next.take());
}

QProcess *TestFileOwner::startHolder(const QString &databasePath)
{
    auto *holder = new QProcess(this);
    holder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), databasePath});
    if (!holder->waitForReadyRead(10000) || holder->readLine().trimmed() != "held")
        return nullptr;
    return holder;
}

void TestFileOwner::liveOwnerKeepsItKilledOwnerLosesIt()
{
    const QString path = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    QProcess *holder = startHolder(path);
    QVERIFY(holder);

    peers::FileOwner window(path);
    QVERIFY(!window.take());
    QCOMPARE(window.problem(), peers::FileOwner::Problem::OwnedElsewhere);
    QCOMPARE(window.ownerPid(), holder->processId());
    qint64 pid = 0;
    QVERIFY(peers::ownedElsewhere(path, &pid));
    QCOMPARE(pid, holder->processId());

    // An old lock of a live owner is still its own.
    const QString lockPath = window.lockPath();
    {
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addDays(-30),
                                 QFileDevice::FileModificationTime));
    }
    QVERIFY(!window.take());

    holder->kill();
    QVERIFY(holder->waitForFinished(10000));
    QVERIFY(QFileInfo::exists(lockPath)); // left behind, as after a crash
    QVERIFY(!peers::ownedElsewhere(path));
    QVERIFY(window.take());
    QCOMPARE(window.problem(), peers::FileOwner::Problem::None);
}

// `tst_fileowner --hold PATH` owns PATH until it is killed: another process, for the test.
int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        QCoreApplication app(argc, argv);
        peers::FileOwner owner(QString::fromLocal8Bit(argv[2]));
        if (!owner.take())
            return 1;
        std::puts("held");
        std::fflush(stdout);
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestFileOwner test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fileowner.moc"
