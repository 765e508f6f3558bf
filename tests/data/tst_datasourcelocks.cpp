#include "data/dataerror.h"
#include "data/datasource.h"
#include "tests/data/datasourcetest.h"
#include "tests/support/immutable.h"
#include "tests/support/locker.h"

#include <QtTest>

using namespace morvane;
using data::DataError;
using data::DataSource;
using test::FakeControl;
using test::setImmutable;
using test::WeeklyBook;

// Another program's lock met by a move or a close, and a file that may not be written.
class TestDataSourceLocks : public test::DataSourceTest
{
    Q_OBJECT

private Q_SLOTS:
    void waitsForAnotherProgramsLock();
    void lockHeldTooLongKeepsChangesPending();
    void fileMadeImmutableIsReadOnly();
    void folderMadeImmutableIsReadOnly();
};

void TestDataSourceLocks::waitsForAnotherProgramsLock()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("après le verrou"));
    test::Locker locker(m_db->path(), 1.0);
    QVERIFY(locker.isLocked());
    book.source.moveNext();
    QVERIFY(locker.release());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("après le verrou"));
}

void TestDataSourceLocks::lockHeldTooLongKeepsChangesPending()
{
    WeeklyBook book(*m_db);
    book.commentaire.type(QStringLiteral("en attente"));
    test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0 + 2);
    QVERIFY(locker.isLocked());
    try {
        book.source.close();
        QFAIL("the store should have failed while the file was locked");
    } catch (const DataError &error) {
        QCOMPARE(error.kind(), DataError::Kind::Engine);
    }
    QVERIFY(book.source.isOpen());
    QVERIFY(book.source.hasPendingChanges());
    QVERIFY(locker.release());
    book.source.close();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2"))
                 .toString(),
             QStringLiteral("en attente"));
}

// A file made immutable while it is open refuses the write with EPERM, which SQLite reports
// as an input/output error: the user must hear that the file cannot be modified, not that the
// disk fails.
void TestDataSourceLocks::fileMadeImmutableIsReadOnly()
{
    WeeklyBook book(*m_db);
    book.source.moveFirst();
    book.commentaire.type(QStringLiteral("tapé sur un fichier figé"));
    if (!setImmutable(m_db->path(), true))
        QSKIP("the immutable attribute needs root and a file system that has it");
    const auto thaw = qScopeGuard([this] { setImmutable(m_db->path(), false); });
    try {
        book.source.moveNext();
        QFAIL("the store should have failed on an immutable file");
    } catch (const DataError &error) {
        QCOMPARE(error.failure(), data::FileFailure::ReadOnly);
        QVERIFY2(error.message().contains(QStringLiteral("lecture seule")),
                 qPrintable(error.message()));
    }
    QVERIFY(book.source.hasPendingChanges());
    QVERIFY(setImmutable(m_db->path(), false));
    book.source.moveNext();
    QVERIFY(!book.source.hasPendingChanges());
}

// A folder made immutable keeps SQLite from making its journal beside the file, which it
// reports as a file it cannot open: the file is there, and the user must hear what refuses.
void TestDataSourceLocks::folderMadeImmutableIsReadOnly()
{
    WeeklyBook book(*m_db);
    book.source.moveFirst();
    book.commentaire.type(QStringLiteral("tapé dans un dossier figé"));
    if (!setImmutable(m_db->dir(), true))
        QSKIP("the immutable attribute needs root and a file system that has it");
    const auto thaw = qScopeGuard([this] { setImmutable(m_db->dir(), false); });
    try {
        book.source.moveNext();
        QFAIL("the store should have failed in an immutable folder");
    } catch (const DataError &error) {
        QCOMPARE(error.failure(), data::FileFailure::ReadOnly);
        QVERIFY2(error.message().contains(QStringLiteral("protégé contre toute modification"))
                     && !error.message().contains(QStringLiteral("n'existe pas")),
                 qPrintable(error.message()));
    }
    QVERIFY(book.source.hasPendingChanges());
    QVERIFY(setImmutable(m_db->dir(), false));
    book.source.moveNext();
    QVERIFY(!book.source.hasPendingChanges());
}

QTEST_GUILESS_MAIN(TestDataSourceLocks)
#include "tst_datasourcelocks.moc"
