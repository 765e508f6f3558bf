#include "data/logging.h"

#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// What reaches standard error once keepQtMessagesFromUsers() has been called: each case runs in
// a child process of this test, since the handler, once in, stays for the process's life.
class TestLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyTheProgramsOwnMessagesReachTheTerminal_data();
    void onlyTheProgramsOwnMessagesReachTheTerminal();
};

namespace {

Q_LOGGING_CATEGORY(lcQtLike, "qt.core.test")

// The child's work: the messages a run of morvane-db may meet, on its standard error.
[[noreturn]] void emitMessages()
{
    // As in morvane-db: Qt's own handler, the one QtTest replaced, beneath.
    qInstallMessageHandler(nullptr);
    morvane::data::keepQtMessagesFromUsers();
    qWarning("QIODevice::read (QFile, \"x\"): device not open");
    qCWarning(lcQtLike, "a warning of one of Qt's own categories");
    qCWarning(morvane::data::lcData, "the program's own warning");
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace

void TestLogging::onlyTheProgramsOwnMessagesReachTheTerminal_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("a user's run") << QByteArray() << QStringList{"the program's own warning"};
    QTest::newRow("QT_LOGGING_RULES set, as for a report")
        << QByteArray("qt.*=true")
        << QStringList{"device not open", "one of Qt's own categories", "the program's own warning"};
}

void TestLogging::onlyTheProgramsOwnMessagesReachTheTerminal()
{
    QFETCH(QByteArray, rules);
    QFETCH(QStringList, shown);
    QTemporaryFile captured;
    QVERIFY(captured.open());
    std::fflush(stderr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::dup2(captured.handle(), STDERR_FILENO);
        if (rules.isEmpty())
            qunsetenv("QT_LOGGING_RULES");
        else
            qputenv("QT_LOGGING_RULES", rules);
        emitMessages();
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QFile read(captured.fileName());
    QVERIFY(read.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(read.readAll());
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
        QVERIFY2(lines.at(i).contains(shown.at(i)), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
