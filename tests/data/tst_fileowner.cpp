/*
 * Checks that every tested spelling of a database path leads to one lock file, and that this lock
 * has a single owner at a time, within one process and between two. A private runtime folder, set
 * through XDG_RUNTIME_DIR before each test and data row, keeps these locks apart from those of a
 * real session. The program plays both sides: started again with --hold, it takes the lock and
 * waits instead of running tests. The word "held" on its standard output tells the parent that the
 * lock is taken.
 */
#include "data/fileowner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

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
    void fallsBackWithoutRuntimeFolder();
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
    // Set before any lock path is computed. A holder process inherits the variable, so both
    // processes look for the lock in the same folder.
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

    // Three spellings, with the file present and then absent, make six rows.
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
    const QString beforeCreation = data::ownerLockPath(path);
    if (fileExists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString lock = data::ownerLockPath(path);
    QCOMPARE(lock, beforeCreation);
    QCOMPARE(data::ownerLockPath(m_home->filePath(other)), lock);
    QCOMPARE(QFileInfo(lock).absolutePath(), m_runtime->path());

    // A bare file name depends on the current folder, here entered through the link, and must
    // still give the lock of notes/Morvane.mdb.
    QDir::setCurrent(m_home->filePath(QStringLiteral("raccourci")));
    QCOMPARE(data::ownerLockPath(QStringLiteral("Morvane.mdb")), lock);
    QVERIFY(data::ownerSocketPath(path) != lock);
    QCOMPARE(QFileInfo(data::ownerSocketPath(path)).absolutePath(), m_runtime->path());
}

void TestFileOwner::otherFolderOtherLock()
{
    QVERIFY(QDir(m_home->path()).mkdir(QStringLiteral("autre")));
    const QString here = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    const QString there = m_home->filePath(QStringLiteral("autre/Morvane.mdb"));
    // Both files are called Morvane.mdb, so only the folder can tell their locks apart.
    QVERIFY(data::ownerLockPath(here) != data::ownerLockPath(there));

    data::FileOwner first(here);
    data::FileOwner second(there);
    QVERIFY(first.take());
    QVERIFY(second.take());
}

void TestFileOwner::fallsBackWithoutRuntimeFolder()
{
    qunsetenv("XDG_RUNTIME_DIR");
    // Asked after the variable is unset, so Qt answers with its own substitute folder. Only the
    // path is compared; no lock is taken there.
    const QString fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QVERIFY(!fallback.isEmpty());
    const QString lock = data::ownerLockPath(m_home->filePath(QStringLiteral("notes/Morvane.mdb")));
    QCOMPARE(QFileInfo(lock).absolutePath(), fallback);
}

void TestFileOwner::oneOwnerAtATime()
{
    const QString path = m_home->filePath(QStringLiteral("notes/Morvane.mdb"));
    QVERIFY(!data::ownedElsewhere(path));
    {
        data::FileOwner window(path);
        QVERIFY(window.take());
        QVERIFY(window.take()); // taking it again keeps it
        QVERIFY(window.owns());

        // Ownership belongs to the object, not the process: this second owner is refused although
        // the pid it reports is its own.
        data::FileOwner second(path);
        QVERIFY(!second.take());
        QCOMPARE(second.problem(), data::FileOwner::Problem::OwnedElsewhere);
        QCOMPARE(second.ownerPid(), QCoreApplication::applicationPid());
        qint64 pid = 0;
        QVERIFY(data::ownedElsewhere(path, &pid));
        QCOMPARE(pid, QCoreApplication::applicationPid());

        window.release();
        // A refusal is not final. As the first owner has already released, the end of this block
        // tests the destruction of an owner that still holds the lock.
        QVERIFY(second.take());
    }
    // Destroyed, the owner lets go.
    QVERIFY(!data::ownedElsewhere(path));
    data::FileOwner next(path);
    QVERIFY(next.take());
}

// Returns null if the child gives no "held" line, for example because it could not take the lock.
// The test object is the parent, so a holder left running is killed with it.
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

    data::FileOwner window(path);
    QVERIFY(!window.take());
    QCOMPARE(window.problem(), data::FileOwner::Problem::OwnedElsewhere);
    QCOMPARE(window.ownerPid(), holder->processId());
    qint64 pid = 0;
    QVERIFY(data::ownedElsewhere(path, &pid));
    QCOMPARE(pid, holder->processId());

    // An old lock of a live owner is still its own.
    {
        // Ages the lock file by thirty days: a live owner must not lose it to an age limit.
        QFile lock(data::ownerLockPath(path));
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addDays(-30),
                                 QFileDevice::FileModificationTime));
    }
    QVERIFY(!window.take());

    // A killed process runs no destructors, so its lock file stays. Waiting for its end also reaps
    // it; until then its pid would still exist.
    holder->kill();
    QVERIFY(holder->waitForFinished(10000));
    QVERIFY(QFileInfo::exists(data::ownerLockPath(path))); // left behind, as after a crash
    QVERIFY(!data::ownedElsewhere(path));
    QVERIFY(window.take());
    QCOMPARE(window.problem(), data::FileOwner::Problem::None);
}

// `tst_fileowner --hold PATH` owns PATH until it is killed: another process, for the test.
int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        QCoreApplication app(argc, argv);
        data::FileOwner owner(QString::fromLocal8Bit(argv[2]));
        if (!owner.take())
            return 1;
        std::puts("held");
        // Standard output to a pipe is buffered: without the flush, the parent would wait its ten
        // seconds in vain.
        std::fflush(stdout);
        // The event loop keeps the owner alive on the stack; returning would release the lock.
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestFileOwner test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fileowner.moc"
