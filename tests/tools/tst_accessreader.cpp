/*
 * Tests the child process that reads an Access file, from two sides. One test forks, puts the
 * reader's limits on the fork and learns from its exit code or signal what it can still do. The
 * other puts a shell script in the reader's place, lets it fail in a chosen way and reads what the
 * import tells the user. Reader program and time limit are process-wide settings, so that test
 * sets them again before it compares anything.
 */
#include "access/accessreader.h"
#include "tests/tools/toolstest.h"
#include "tools/importcommand.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace morvane;

namespace {

// Passes through the test table as int and is cast back in confinement(). A value without a case
// in the switch would reach the child's final _exit(1), which no row expects.
enum class Attempt { ReadItsFile, OpenAFile, OpenASocket, MapExecutableMemory, TakeTwoGigabytes };

// Status of a child that tried `attempt` after putting the reader's limits on itself: its exit
// code when it ended, minus the signal that killed it otherwise.
int confinedChildStatus(Attempt attempt, const QString &file)
{
    // Encoded before the fork, which leaves the child little more than system calls to make.
    const QByteArray path = QFile::encodeName(file);
    const pid_t child = ::fork();
    // The child leaves by _exit() on each path, so it never returns into the test run nor flushes
    // buffers copied from its parent.
    if (child == 0) {
        // Opened before the limits apply: opening is what the confined child is refused, reading
        // from this descriptor is not.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        access::limitReader();
        access::confineReader();
        char byte = 0;
        switch (attempt) {
        case Attempt::ReadItsFile:
            ::_exit(::pread(fd, &byte, 1, 0) == 1 ? 0 : 2);
        // Reaching _exit(0) means that the call came back, even with an error. The row wants death
        // by SIGSYS, so that counts as a failure.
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
        // Here a refusal is an error, not a signal: mmap returns MAP_FAILED and the child ends
        // with 3. size_t comes before the shift because 2 << 30 does not fit in a 32-bit int.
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
    // 1000 can be neither an exit code (0 to 255) nor a negated signal, so no row matches it.
    if (::waitpid(child, &status, 0) != child)
        return 1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool writeScript(const QString &path, const QByteArray &body)
{
    // The owner's execute bit and the #! line let the file be started as a program.
    return test::writeFile(path, "#!/bin/sh\n" + body + "\n")
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// The child that reads the Access file: what it may still do once confined, and how its
// parent tells the user when it ends badly.
class TestAccessReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void confinement_data();
    void confinement();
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

void TestAccessReader::aReaderThatEndsBadlyIsARefusal_data()
{
    QTest::addColumn<QByteArray>("script");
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
    // exec puts sleep in the shell's own process, so ending the child ends the sleep too. Its 30
    // seconds far exceed the limit of one second set by the test.
    QTest::newRow("runs past its time")
        << QByteArray("exec sleep 30")
        << QStringList{QStringLiteral("avant ses tables"), QStringLiteral("plus d'une seconde")};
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
    // Separate from the script's folder, so that the target can be compared with an empty listing.
    QTemporaryDir target;
    const QString reader = dir.filePath(QStringLiteral("lecteur"));
    QVERIFY(writeScript(reader, script));
    access::setAccessReaderProgram(reader);
    access::setAccessReaderTimeLimit(1000);
    test::Console console;
    const int status = tools::importAccess(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")),
                                           target.path(),
                                           console.out,
                                           console.err);
    // Done before the first comparison: a failed QCOMPARE returns at once and would leave later
    // tests with a script that is deleted along with its folder.
    access::setAccessReaderProgram(QStringLiteral(MORVANE_DB_EXECUTABLE));
    access::setAccessReaderTimeLimit(0);
    QCOMPARE(status, 1);
    const QString err = console.errText();
    for (const QString &words : std::as_const(said))
        QVERIFY2(err.contains(words), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("Aucun fichier n'a été créé.")), qPrintable(err));
    // A refused import leaves nothing behind, not even a partial file, and prints nothing on
    // standard output.
    QCOMPARE(test::entries(target.path()), QStringList());
    QCOMPARE(console.outText(), QString());
}

QTEST_GUILESS_MAIN(TestAccessReader)
#include "tst_accessreader.moc"
