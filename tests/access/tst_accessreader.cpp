/*
 * Tests the child process that reads an Access file, from both of its ends. For the child's end, a
 * fork puts the reader's limits on itself, tries one action, and its exit code or fatal signal
 * tells what became of it. For the parent's end, readAccessContentInChild() starts either this
 * same executable, which main() turns into a reader when the arguments ask for it, or a shell
 * script that fails in a chosen way. The program and the time limit are settings shared by the
 * whole process, so a test that changes them has to put them back.
 */
#include "access/accessreader.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace morvane;

namespace {

// The values pass through the test table as int and are cast back in confinement(). A new one
// needs its own case in confinedChildStatus(), or the child falls out of the switch and exits with
// 1.
enum class Attempt { ReadItsFile, OpenAFile, OpenASocket, MapExecutableMemory, TakeTwoGigabytes };

// Status of a child that tried `attempt` after putting the reader's limits on itself: its exit
// code when it ended, minus the signal that killed it otherwise.
int confinedChildStatus(Attempt attempt, const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    const pid_t child = ::fork();
    if (child == 0) {
        // Opened before the limits are set: once confined, an open() kills the child, as the
        // OpenAFile row expects, and only a descriptor it already holds can still be read.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        access::limitReader();
        access::confineReader();
        char byte = 0;
        switch (attempt) {
        // 2 stands for a failed read, so that it is not confused with 1, the exit of an attempt
        // that no case handled.
        case Attempt::ReadItsFile:
            ::_exit(::pread(fd, &byte, 1, 0) == 1 ? 0 : 2);
        // The exit with 0 is reached only if open() returns at all, even with an error; the
        // expected outcome is death by signal inside the call.
        case Attempt::OpenAFile:
            ::open("/etc/passwd", O_RDONLY);
            ::_exit(0);
        case Attempt::OpenASocket:
            ::socket(AF_INET, SOCK_STREAM, 0);
            ::_exit(0);
        case Attempt::MapExecutableMemory:
            static_cast<void>(
                ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ::_exit(0);
        // This limit makes the call fail instead of killing the child, hence an exit code of its
        // own, 3. The cast comes before the shift because 2 << 30 is 2147483648, one more than a
        // 32-bit int holds.
        case Attempt::TakeTwoGigabytes:
            ::_exit(::mmap(nullptr,
                           size_t(2) << 30,
                           PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS,
                           -1,
                           0)
                            == MAP_FAILED
                        ? 3
                        : 0);
        }
        ::_exit(1);
    }
    int status = 0;
    // 1000 lies outside both ranges returned below, exit codes from 0 to 255 and negated signal
    // numbers, so it matches no row.
    if (::waitpid(child, &status, 0) != child)
        return 1000;
    // A child that calls _exit(3) gives 3, and one killed by signal 9 gives -9: the sign alone
    // tells the two ends apart.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool writeScript(const QString &path, const QByteArray &body)
{
    // The owner's execute bit is needed because the script is started as a program, through its
    // first line.
    return test::writeFile(path, "#!/bin/sh\n" + body + "\n")
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// The child that reads the Access file: what it may still do once confined, and how its
// parent tells the user when it ends badly. (That `morvane-db import` then writes nothing is
// the import's own test.)
class TestAccessReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls the slot ending in _data first, then runs its partner once for each row it
    // added.
    void confinement_data();
    void confinement();
    void readsTheFileInAChild();
    void aReaderThatEndsBadlyIsARefusal_data();
    void aReaderThatEndsBadlyIsARefusal();
};

void TestAccessReader::confinement_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<int>("status");
    QTest::newRow("reading the file opened before") << int(Attempt::ReadItsFile) << 0;
    QTest::newRow("opening another file") << int(Attempt::OpenAFile) << -SIGSYS;
    QTest::newRow("opening a socket") << int(Attempt::OpenASocket) << -SIGSYS;
    QTest::newRow("making memory executable") << int(Attempt::MapExecutableMemory) << -SIGSYS;
    QTest::newRow("taking 2 GiB more") << int(Attempt::TakeTwoGigabytes) << 3;
}

void TestAccessReader::confinement()
{
    QFETCH(int, attempt);
    QFETCH(int, status);
    QCOMPARE(confinedChildStatus(Attempt(attempt),
                                 test::fixture(QStringLiteral("access-jet4-Morvane.mdb"))),
             status);
}

// This program is the reader, as morvane-db is the reader of its own import (main() below).
void TestAccessReader::readsTheFileInAChild()
{
    access::setAccessReaderProgram(QString());
    const access::AccessContent content = access::readAccessContentInChild(
        test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    QVERIFY2(content.failure.isEmpty(), qPrintable(content.failure));
    QVERIFY(content.missing.isEmpty());
    // One "name: rows" text per table lets a single comparison check the names, their order and
    // the number of records.
    QStringList counts;
    for (const access::AccessTable &table : content.tables)
        counts << QStringLiteral("%1: %2").arg(table.name).arg(table.rows.size());
    // The records tests/fixtures/access-jet4-Morvane.expected.json lists.
    QCOMPARE(counts,
             QStringList({QStringLiteral("Tableau_Mémo: 1"),
                          QStringLiteral("mémo: 5"),
                          QStringLiteral("personne: 6")}));
}

void TestAccessReader::aReaderThatEndsBadlyIsARefusal_data()
{
    QTest::addColumn<QByteArray>("script");
    // Pieces that must all appear in the one failure message: where the reading stood, then how
    // the child ended.
    QTest::addColumn<QStringList>("said");
    QTest::newRow("ends before any table")
        << QByteArray("exit 1")
        << QStringList{QStringLiteral("le fichier Access est endommagé"),
                       QStringLiteral("avant ses tables"),
                       QStringLiteral("statut 1")};
    // The frame that announces the records of « mémo », then death.
    QTest::newRow("killed while reading a table")
        << QByteArray(R"(printf '\001\000\000\000\014\000\000\000\010\000m\000\351\000m\000o'; )"
                      "kill -9 $$")
        << QStringList{QStringLiteral("pendant la table « mémo »"), QStringLiteral("signal 9")};
    // exec puts sleep in the place of the shell, so the process the parent started is the one that
    // sleeps, with no grandchild left behind when it is killed. Its 30 seconds go far past the
    // limit of 1000 ms set by the test.
    QTest::newRow("runs past its time")
        << QByteArray("exec sleep 30")
        << QStringList{QStringLiteral("avant ses tables"), QStringLiteral("plus d'une seconde")};
    // The whole content sent by the real reader, then a failure: none of it is taken.
    QTest::newRow("fails after sending everything")
        << ("\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\" \"$@\"; exit 1")
        << QStringList{QStringLiteral("pendant la table « personne »"), QStringLiteral("statut 1")};
    // No table has been announced when the bytes stop making sense, so the message must still say
    // "avant ses tables".
    QTest::newRow("sends what cannot be read")
        << QByteArray(R"(printf '\002\377\377\377\000garbage')")
        << QStringList{QStringLiteral("avant ses tables"),
                       QStringLiteral("réponse illisible du lecteur")};
}

void TestAccessReader::aReaderThatEndsBadlyIsARefusal()
{
    QFETCH(QByteArray, script);
    QFETCH(QStringList, said);
    QTemporaryDir dir;
    const QString reader = dir.filePath(QStringLiteral("lecteur"));
    QVERIFY(writeScript(reader, script));
    access::setAccessReaderProgram(reader);
    access::setAccessReaderTimeLimit(1000);
    // A failed QVERIFY2 returns from the function at once; the guard still runs then, so the next
    // row or test does not inherit this script or its one-second limit.
    const auto restore = qScopeGuard([] {
        access::setAccessReaderProgram(QString());
        access::setAccessReaderTimeLimit(0);
    });
    const access::AccessContent content = access::readAccessContentInChild(
        test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    for (const QString &words : std::as_const(said))
        QVERIFY2(content.failure.contains(words), qPrintable(content.failure));
    // Nothing the child sent before it failed is taken for the file's content.
    QVERIFY(content.tables.isEmpty());
}

int main(int argc, char *argv[])
{
    // Tested before QCoreApplication and Qt Test see the arguments: the child must only read the
    // file named in argv[2] and end with the reader's status, not run the tests again.
    if (argc == 3 && std::strcmp(argv[1], access::accessReaderArgument) == 0)
        return access::runAccessReader(argv[2]);
    QCoreApplication app(argc, argv);
    TestAccessReader test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_accessreader.moc"
