#include "data/dataerror.h"
#include "data/filefailure.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace morvane;

// A process out of descriptors is told as such: the file is there, and closing other programs
// (or windows) is what helps, not looking for a missing file.
class TestFileFailure : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void descriptorsRunOut_data();
    void descriptorsRunOut();
    void storeWithoutDescriptors();
};

namespace {

const QString path = QStringLiteral("/home/anne/Morvane.mdb");
const QString tooMany = QStringLiteral("trop de fichiers ouverts");
const QString missing = QStringLiteral("n'existe pas");

} // namespace

void TestFileFailure::descriptorsRunOut_data()
{
    QTest::addColumn<int>("systemError");
    QTest::addColumn<int>("sqliteCode"); // 0: the errno alone, as the C library reports it

    QTest::newRow("this process's descriptors, errno") << EMFILE << 0;
    QTest::newRow("the system's descriptors, errno") << ENFILE << 0;
    QTest::newRow("this process's descriptors, SQLite cannot open")
        << EMFILE << int(SQLITE_CANTOPEN);
    QTest::newRow("the system's descriptors, SQLite cannot open") << ENFILE << int(SQLITE_CANTOPEN);
    QTest::newRow("this process's descriptors, SQLite's I/O error") << EMFILE << int(SQLITE_IOERR);
}

void TestFileFailure::descriptorsRunOut()
{
    QFETCH(int, systemError);
    QFETCH(int, sqliteCode);

    const data::FileFailure failure = sqliteCode == 0
                                          ? data::fileFailureOfErrno(systemError)
                                          : data::fileFailureOfSqlite(sqliteCode, systemError);
    QCOMPARE(failure, data::FileFailure::TooManyFiles);
    const QString text = sqliteCode == 0 ? data::describeErrno(systemError, path)
                                         : data::describeFileFailure(failure, path, sqliteCode);
    QVERIFY2(text.contains(QStringLiteral("« /home/anne/Morvane.mdb »")), qPrintable(text));
    QVERIFY2(text.contains(tooMany), qPrintable(text));
    QVERIFY2(!text.contains(missing), qPrintable(text));
    QVERIFY2(!data::fileFailureAdvice(failure).isEmpty(), qPrintable(text));
    const QString cause = data::fileFailureCause(failure, sqliteCode);
    QVERIFY2(cause.contains(tooMany), qPrintable(cause));
}

// A real store, refused because this process has no descriptor left for SQLite's journal.
void TestFileFailure::storeWithoutDescriptors()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray file = QFile::encodeName(folder.filePath(QStringLiteral("Morvane.mdb")));
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(file.constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, "create table t (x)", nullptr, nullptr, nullptr), SQLITE_OK);

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        taken.push_back(fd);
    }
    const int code = sqlite3_exec(db, "insert into t values (1)", nullptr, nullptr, nullptr);
    for (const int fd : taken)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // Read once descriptors are free again: the sanitizers' own checks need some, and SQLite
    // keeps the refusal's system error until the connection's next call.
    const data::DataError error = data::engineError(code, db);
    sqlite3_close(db);

    QVERIFY(code != SQLITE_OK);
    QCOMPARE(error.failure(), data::FileFailure::TooManyFiles);
    QVERIFY2(error.message().contains(tooMany), qPrintable(error.message()));
}

QTEST_GUILESS_MAIN(TestFileFailure)
#include "tst_filefailure.moc"
