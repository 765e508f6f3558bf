/*
 * Exercises the two-step creation of a file: reserve() makes a temporary file beside the target,
 * the caller fills it, and commit() gives it the target's name. Each test works in its own
 * temporary folder and judges the result mainly by listing what remains there. Between them they
 * cover success, an object destroyed without commit(), a target name already taken, and a folder
 * that does not exist.
 */
#include "tests/tools/toolstest.h"
#include "tools/newfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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
};

void TestNewFile::commitGivesTheFinalName()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Morvane.mdb"));
    tools::NewFile file(target);
    QString error;
    QVERIFY(file.reserve(&error));
    // The same folder means the same file system, so giving the final name can be a plain rename
    // rather than a copy.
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
        tools::NewFile file(dir.filePath(QStringLiteral("Morvane.mdb")));
        QString error;
        QVERIFY(file.reserve(&error));
        // What SQLite leaves beside a file whose transaction did not end.
        QVERIFY(test::writeFile(file.temporaryPath() + QStringLiteral("-journal"), "journal"));
        // Two entries: the journal and the reserved file itself, which reserve() has therefore
        // already created on disk.
        QVERIFY(test::entries(dir.path()).size() == 2);
    }
    QCOMPARE(test::entries(dir.path()), QStringList());
}

void TestNewFile::neverReplaces_data()
{
    QTest::addColumn<bool>("symlink");
    QTest::newRow("a file that appeared meanwhile") << false;
    // QFileInfo::exists() answers false for a link whose target is missing, so a check made with
    // it alone would take this name for free.
    QTest::newRow("a dangling symbolic link") << true;
}

void TestNewFile::neverReplaces()
{
    QFETCH(bool, symlink);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("Morvane.mdb"));
    tools::NewFile file(target);
    QString error;
    QVERIFY(file.reserve(&error));
    QVERIFY(test::writeFile(file.temporaryPath(), "nouveau"));
    if (symlink)
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("ailleurs")), target));
    else
        QVERIFY(test::writeFile(target, "ancien"));

    QVERIFY(!file.commit(&error));
    QVERIFY2(error.contains(QStringLiteral("existe déjà")), qPrintable(error));
    // The NewFile object is still alive here, so it is the failed commit() that removed the
    // temporary file, not the destructor.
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
    tools::NewFile file(dir.filePath(QStringLiteral("absent/Morvane.mdb")));
    QString error;
    QVERIFY(!file.reserve(&error));
    QVERIFY2(error.contains(dir.filePath(QStringLiteral("absent"))), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestNewFile)
#include "tst_newfile.moc"
