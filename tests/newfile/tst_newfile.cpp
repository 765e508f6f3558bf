/*
 * Checks newfile::NewFile through its sequence: reserve() sets up a temporary file, the caller
 * writes to temporaryPath(), and commit() gives the result its final name. Each test works in its
 * own QTemporaryDir and judges the outcome mostly by listing that folder, so a leftover temporary
 * file or journal fails it as surely as wrong content. The last test adds a second process, killed
 * in the middle of a write, to leave files for a later reserve() to clear.
 */
#include "newfile/newfile.h"
#include "tests/support/files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace morvane;

// The file every command writes appears whole or not at all, and never in place of another.
class TestNewFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commitGivesTheFinalName();
    void uncommittedLeavesNothing();
    void neverReplaces_data();
    void neverReplaces();
    void missingFolder();
    void removesWhatAKilledCommandLeft();
};

void TestNewFile::commitGivesTheFinalName()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Morvane.mdb"));
    newfile::NewFile file(target);
    QString error;
    QVERIFY(file.reserve(&error));
    // A rename or hard link cannot cross file systems, so the temporary file has to share the
    // target's folder.
    QCOMPARE(QFileInfo(file.temporaryPath()).absolutePath(), QFileInfo(target).absolutePath());
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(test::writeFile(file.temporaryPath(), "contenu"));
    QVERIFY2(file.commit(&error), qPrintable(error));
    QCOMPARE(test::entries(dir.path()), QStringList{QStringLiteral("Morvane.mdb")});
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("contenu"));
}

void TestNewFile::uncommittedLeavesNothing()
{
    QTemporaryDir dir;
    {
        // The inner block makes the destructor run before the folder is listed again.
        newfile::NewFile file(dir.filePath(QStringLiteral("Morvane.mdb")));
        QString error;
        QVERIFY(file.reserve(&error));
        // What SQLite leaves beside a file whose transaction did not end.
        QVERIFY(test::writeFile(file.temporaryPath() + QStringLiteral("-journal"), "journal"));
        // Two entries, though the test wrote only the journal: reserve() has already created the
        // temporary file itself.
        QCOMPARE(test::entries(dir.path()).size(), qsizetype(2));
    }
    QCOMPARE(test::entries(dir.path()), QStringList());
}

void TestNewFile::neverReplaces_data()
{
    QTest::addColumn<bool>("symlink");
    QTest::newRow("a file that appeared meanwhile") << false;
    // QFileInfo::exists() is false for a dangling link, so a plain existence test before the
    // commit would miss this case.
    QTest::newRow("a dangling symbolic link") << true;
}

void TestNewFile::neverReplaces()
{
    QFETCH(bool, symlink);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Morvane.mdb"));
    newfile::NewFile file(target);
    QString error;
    QVERIFY(file.reserve(&error));
    QVERIFY(test::writeFile(file.temporaryPath(), "nouveau"));
    // The target appears only after reserve() has succeeded, which leaves commit() to detect it.
    if (symlink)
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("ailleurs")), target));
    else
        QVERIFY(test::writeFile(target, "ancien"));

    QVERIFY(!file.commit(&error));
    QVERIFY2(error.contains(QStringLiteral("existe déjà")), qPrintable(error));
    // The refused commit has already removed the temporary file, as `file` is still in scope here.
    // With the link, this also shows that nothing was written through it to "ailleurs".
    QCOMPARE(test::entries(dir.path()), QStringList{QStringLiteral("Morvane.mdb")});
    if (symlink) {
        QCOMPARE(QFileInfo(target).symLinkTarget(), dir.filePath(QStringLiteral("ailleurs")));
    } else {
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("ancien"));
    }
}

void TestNewFile::missingFolder()
{
    QTemporaryDir dir;
    newfile::NewFile file(dir.filePath(QStringLiteral("absent/Morvane.mdb")));
    QString error;
    // The missing folder is reported before any content is written, and the message names it.
    QVERIFY(!file.reserve(&error));
    QVERIFY2(error.contains(dir.filePath(QStringLiteral("absent"))), qPrintable(error));
}

// A command killed while it wrote cannot clean up; the next one to write the same name does,
// without touching what a live command is writing or any other file.
void TestNewFile::removesWhatAKilledCommandLeft()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Morvane.mdb"));
    const pid_t child = ::fork();
    // SIGKILL keeps destructors from running in the child: neither its NewFile nor its copy of
    // `dir`, which would delete the folder the parent still uses.
    if (child == 0) {
        newfile::NewFile file(target);
        QString error;
        if (file.reserve(&error))
            test::writeFile(file.temporaryPath() + QStringLiteral("-journal"), "journal");
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    QCOMPARE(test::entries(dir.path()).size(), 2);
    // A journal whose file has gone, and files that are not temporary files of Morvane.mdb.
    QVERIFY(test::writeFile(dir.filePath(QStringLiteral(".Morvane.mdb.Zz99Yy-journal")), "j"));
    // The first name has the right prefix but a longer ending than "Zz99Yy"; the second has a
    // six-character ending but another base name. Matching on only one of the two would delete a
    // file wrongly.
    const QStringList others{QStringLiteral(".Morvane.mdb.sauvegarde"),
                             QStringLiteral(".autre.mdb.Ab12Cd")};
    for (const QString &name : others)
        QVERIFY(test::writeFile(dir.filePath(name), "autre"));

    newfile::NewFile live(target);
    QString error;
    QVERIFY2(live.reserve(&error), qPrintable(error));
    QStringList expected = others;
    expected << QFileInfo(live.temporaryPath()).fileName();
    expected.sort();
    QCOMPARE(test::entries(dir.path()), expected);

    newfile::NewFile next(target);
    QVERIFY2(next.reserve(&error), qPrintable(error));
    QVERIFY(QFileInfo::exists(live.temporaryPath()));
    // Three expected entries plus the temporary file of `next` make four, so both reservations of
    // one target coexist.
    QCOMPARE(test::entries(dir.path()).size(), expected.size() + 1);
}

QTEST_GUILESS_MAIN(TestNewFile)
#include "tst_newfile.moc"
