/*
 * Checks WindowServer and askWindow() against each other over real Unix sockets in a temporary
 * folder. The server lives on the test's thread and answers only while that thread's event loop
 * turns, so ask() puts the blocking client on a second thread and keeps the loop running until the
 * answer comes. connectIdle() goes below askWindow() to open bare connections that send no
 * complete request, which the tests on idle time and on the number of connections need.
 */
#include "window/singlewindow.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace morvane;
using namespace morvane::window;

// The window's socket on its own: what each request is answered, a request word added by a
// handler, a socket path longer than an address holds, and connections that are bounded in
// number and in idle time.
class TestSingleWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void requests_data();
    void requests();
    void longSocketPath();
    void idleConnectionsAreLetGo();
    void floodLeavesRoomForARequest();

private:
    // askWindow() blocks: it runs on a thread of its own while the server's event loop turns.
    QByteArray ask(const QString &path, const WindowRequest &request);
    int connectIdle(const QString &path);

    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_path;
};

void TestSingleWindow::init()
{
    // Runs before each test: replacing the folder deletes the previous one, so no socket file
    // carries over.
    m_folder = std::make_unique<QTemporaryDir>();
    m_path = m_folder->filePath(QStringLiteral("morvane.socket"));
}

QByteArray TestSingleWindow::ask(const QString &path, const WindowRequest &request)
{
    auto answer = std::async(std::launch::async,
                             [path, request] { return askWindow(path, request, 5000); });
    // Twice the 5000 given to askWindow(), so a request that gives up by itself is reported by its
    // own answer. Past the deadline, the future's destructor still waits for the thread to end.
    QDeadlineTimer deadline(10000);
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (deadline.hasExpired())
            return QByteArrayLiteral("(still waiting)");
        // Turns the event loop, without which the server would neither accept the connection nor
        // answer it.
        QTest::qWait(5);
    }
    return answer.get();
}

int TestSingleWindow::connectIdle(const QString &path)
{
    // Non-blocking, because the server shares this thread: with a full queue, a blocking connect()
    // would wait for an accept that could not happen.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Zeroed, so the copied name ends with a null. The path must be shorter than sun_path, as the
    // one from init() is meant to be.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

void TestSingleWindow::requests_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QList<QByteArray>>("arguments");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("raised"); // how many raise signals

    using L = QList<QByteArray>;
    QTest::newRow("raise with a token and an id")
        << QByteArray("raise") << L{"tok", "id_1"} << QByteArray("ok") << 1;
    QTest::newRow("raise with neither")
        << QByteArray("raise") << L{"", ""} << QByteArray("ok") << 1;
    // The request still succeeds and raises once: only the token is dropped, the id goes through.
    QTest::newRow("raise with blanks in a token")
        << QByteArray("raise") << L{"a b", "id"} << QByteArray("ok") << 1;
    QTest::newRow("raise short of an argument")
        << QByteArray("raise") << L{"tok"} << QByteArray() << 0;
    QTest::newRow("a word of its own")
        << QByteArray("echo") << L{"x", "y"} << QByteArray("x+y") << 0;
    QTest::newRow("a word nobody answers") << QByteArray("sync") << L{} << QByteArray() << 0;
}

void TestSingleWindow::requests()
{
    QFETCH(QByteArray, word);
    QFETCH(QList<QByteArray>, arguments);
    QFETCH(QByteArray, answer);
    QFETCH(int, raised);

    WindowServer server;
    // The handler gets the arguments without the request word: "echo" with x and y gives "x+y".
    server.answer("echo", [](const QList<QByteArray> &words) { return words.join('+'); });
    QSignalSpy raises(&server, &WindowServer::raiseRequested);
    QVERIFY(server.listen(m_path));
    QCOMPARE(ask(m_path, {word, arguments}), answer);
    QCOMPARE(raises.count(), raised);
    if (raised) {
        const auto request = raises.first().first().value<ActivationRequest>();
        // A token that cannot travel on one line is not passed on.
        const QByteArray token = arguments.at(0).contains(' ') ? QByteArray() : arguments.at(0);
        QCOMPARE(request.waylandToken, token);
        QCOMPARE(request.x11StartupId, arguments.at(1));
    }
    // The server learns of the client's hang-up only as events are handled, hence the retry.
    QTRY_COMPARE(server.connectionCount(), 0);
}

void TestSingleWindow::longSocketPath()
{
    // 150 characters are valid for one folder name, yet push the whole path past the 108 bytes
    // checked below.
    const QString folder = m_folder->filePath(QString(150, u'r'));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/morvane-0123456789abcdef.socket");
    QVERIFY(QFile::encodeName(path).size() > 108);
    {
        WindowServer server;
        QVERIFY(server.listen(path));
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(ask(path, {"raise", {"", ""}}), QByteArray("ok"));
        // A killed window's socket is replaced by the next window's.
        WindowServer next;
        // The first server still exists, so its socket file is in place when the second one
        // listens on the same path.
        QVERIFY(next.listen(path));
        QCOMPARE(ask(path, {"raise", {"", ""}}), QByteArray("ok"));
    }
    QVERIFY(!QFileInfo::exists(path));
    // Nobody listens any more, so no event loop is needed and askWindow() can be called directly.
    QCOMPARE(askWindow(path, {"raise", {"", ""}}, 1000), QByteArray());
}

void TestSingleWindow::idleConnectionsAreLetGo()
{
    WindowServer server;
    QVERIFY(server.listen(m_path));
    const int idle = connectIdle(m_path);
    QVERIFY(idle >= 0);
    // Half a request is as idle as none.
    QCOMPARE(::send(idle, "rai", 3, MSG_NOSIGNAL), ssize_t(3));
    QTRY_COMPARE(server.connectionCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, WindowServer::idleMs * 3);
    char byte;
    // Zero means end of stream; on a connection still open, this non-blocking read would give -1.
    QCOMPARE(::recv(idle, &byte, 1, 0), ssize_t(0)); // closed from the window's side
    ::close(idle);
}

void TestSingleWindow::floodLeavesRoomForARequest()
{
    WindowServer server;
    QVERIFY(server.listen(m_path));
    std::vector<int> flood;
    for (int i = 0; i < 5 * WindowServer::mostConnections; ++i) {
        const int descriptor = connectIdle(m_path);
        if (descriptor >= 0)
            flood.push_back(descriptor);
        // Lets the server accept as the flood goes on, so that its bound is checked at every step.
        QCoreApplication::processEvents();
        QVERIFY(server.connectionCount() <= WindowServer::mostConnections);
    }
    // More connections succeeded than the server may hold, so the bound was really put to the
    // test.
    QVERIFY(flood.size() > std::size_t(WindowServer::mostConnections));
    // The flood's descriptors are all still open on this side while the request is made.
    QCOMPARE(ask(m_path, {"raise", {"", ""}}), QByteArray("ok"));
    QVERIFY(server.connectionCount() <= WindowServer::mostConnections);
    for (const int descriptor : flood)
        ::close(descriptor);
}

QTEST_GUILESS_MAIN(TestSingleWindow)
#include "tst_singlewindow.moc"
