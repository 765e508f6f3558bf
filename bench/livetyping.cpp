// Typing into the real window (offscreen) while `morvane-db sync` makes a pass of N persons
// (1,000 by default) against a real Radicale on a loopback port, the window taking part: the
// longest wait from a key press to its text in the box, against the same typing with no pass,
// in the same run. A key is posted to the event loop as the keyboard's would be, and its wait
// ends when the box's text has changed; a new key follows 20 ms after, a new line every 40. Prints the figures;
// fails only when the pass fails or a key is lost.

#include "bench/benchsupport.h"
#include "peers/fileowner.h"
#include "tests/support/radicale.h"
#include "tests/support/scripteddialogs.h"
#include "tests/support/synchome.h"
#include "window/livesync.h"
#include "window/morvane.h"
#include "window/singlewindow.h"
#include "window/systemclock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace morvane;

namespace {

constexpr int keyPauseMs = 20;
constexpr int lineLength = 40;

void makeDatabase(const QString &path, int persons)
{
    bench::makeDatabase(path, [persons](QSqlQuery &query) {
        bench::check(query.prepare(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) "
                                                  "VALUES (?, ?)")),
                     query);
        for (int i = 0; i < persons; ++i) {
            query.addBindValue(QStringLiteral("Personne %1").arg(i, 5, 10, QChar(u'0')));
            query.addBindValue(QStringLiteral("01 40 %1").arg(i));
            bench::check(query.exec(), query);
        }
    });
}

struct Waits
{
    std::vector<double> ms;
    int lost = 0;
    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double quantile(double q) const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::size_t(q * double(sorted.size() - 1))];
    }
};

// Types into `box` until `until` says stop, one key at a time.
Waits type(QPlainTextEdit *box, const std::function<bool()> &until);

// Types `keys` keys into `box`.
Waits type(QPlainTextEdit *box, std::size_t keys)
{
    std::size_t typed = 0;
    return type(box, [&typed, keys] { return typed++ >= keys; });
}

Waits type(QPlainTextEdit *box, const std::function<bool()> &until)
{
    Waits waits;
    QElapsedTimer clock;
    QEventLoop loop;
    bool waiting = false;
    int keys = 0;
    const QMetaObject::Connection changed
        = QObject::connect(box, &QPlainTextEdit::textChanged, &loop, [&] {
              if (!waiting)
                  return;
              waiting = false;
              waits.ms.push_back(double(clock.nsecsElapsed()) / 1e6);
          });
    QTimer next;
    next.setInterval(keyPauseMs);
    QObject::connect(&next, &QTimer::timeout, &loop, [&] {
        if (waiting) {
            return; // the last key has not shown yet: its wait goes on
        }
        if (until()) {
            loop.quit();
            return;
        }
        // Lines of a memo's length: one paragraph of thousands of letters would measure Qt's
        // laying it out again at every key instead.
        const bool endOfLine = ++keys % lineLength == 0;
        const QChar letter = endOfLine ? QChar(u'\n') : QChar(u'a' + keys % 26);
        waiting = true;
        clock.start();
        QCoreApplication::postEvent(box,
                                    new QKeyEvent(QEvent::KeyPress,
                                                  endOfLine ? Qt::Key_Return
                                                            : Qt::Key_A + (letter.unicode() - u'a'),
                                                  Qt::NoModifier,
                                                  endOfLine ? QStringLiteral("\r")
                                                            : QString(letter)));
    });
    next.start();
    loop.exec();
    QObject::disconnect(changed);
    if (waiting)
        ++waits.lost;
    return waits;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int persons = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    QTemporaryDir home;
    if (!test::useScratchHome(home)) {
        std::fprintf(stderr, "bench_livetyping: cannot make a home of its own\n");
        return 1;
    }
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    makeDatabase(path, persons);
    QDir::setCurrent(dir.path());

    QApplication app(argc, argv);
    test::Radicale server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_livetyping: Radicale did not start\n");
        return 1;
    }

    peers::FileOwner owner(path);
    if (!owner.take()) {
        std::fprintf(stderr, "bench_livetyping: the file could not be owned\n");
        return 1;
    }
    test::ScriptedDialogs dialogs;
    window::SystemClock clock;
    window::Morvane window(dialogs, clock);
    window.load();
    if (!window.openDataSources())
        return 1;
    window::WindowServer socket;
    window::LiveSync liveSync(window.passPartner());
    socket.answer(QByteArrayLiteral("pass"),
                  [&liveSync, &socket](const QList<QByteArray> &arguments) {
                      return liveSync.begin(arguments, socket.peer());
                  });
    socket.answer(QByteArrayLiteral("done"), [&liveSync](const QList<QByteArray> &arguments) {
        return liveSync.end(arguments);
    });
    if (!socket.listen(owner.socketPath())) {
        std::fprintf(stderr, "bench_livetyping: the window's socket could not be made\n");
        return 1;
    }
    window.show();
    {
        QEventLoop loop;
        QObject::connect(&window, &window::Morvane::activated, &loop, &QEventLoop::quit);
        if (!window.hasActivated())
            loop.exec();
    }
    QPlainTextEdit *box = window.controls().memo1;
    box->setFocus();

    // Typing alone before the pass, and again after it for as many keys as it took: the
    // stores in place (held during a pass) weigh on both, the text's length on the second.
    const Waits before = type(box, std::size_t(1000));

    QProcess pass;
    pass.setProgram(QStringLiteral(MORVANE_DB_EXECUTABLE));
    pass.setArguments({QStringLiteral("sync"),
                       dir.path(),
                       QStringLiteral("--url"),
                       server.url(),
                       QStringLiteral("--user"),
                       server.userName(),
                       QStringLiteral("--password-file"),
                       server.passwordFile()});
    QElapsedTimer passClock;
    passClock.start();
    pass.start();
    const Waits during = type(box, [&pass] { return pass.state() == QProcess::NotRunning; });
    const double passMs = double(passClock.nsecsElapsed()) / 1e6;
    if (pass.exitStatus() != QProcess::NormalExit || pass.exitCode() != 0) {
        std::fprintf(stderr,
                     "bench_livetyping: the pass failed: %s\n",
                     pass.readAllStandardError().constData());
        return 1;
    }
    // The same typing with no pass, for as many keys.
    const Waits alone = type(box, during.ms.size());
    // Every key's letter is in the box, none lost to the pass's reading of the file again.
    const bool lost = before.lost > 0 || during.lost > 0 || alone.lost > 0
                      || box->toPlainText().size()
                             != qsizetype(before.ms.size()) + qsizetype(during.ms.size())
                                    + qsizetype(alone.ms.size());
    std::printf("bench_livetyping: %d persons, pass %.0f ms, %zu keys each way\n",
                persons,
                passMs,
                during.ms.size());
    std::printf("  no pass, before (1000 keys): longest wait %.1f ms, 99th percentile %.1f ms, "
                "median %.2f ms\n",
                before.longest(),
                before.quantile(0.99),
                before.quantile(0.5));
    std::printf(
        "  no pass, after:     longest wait %.1f ms, 99th percentile %.1f ms, median %.2f ms\n",
        alone.longest(),
        alone.quantile(0.99),
        alone.quantile(0.5));
    std::printf("  during pass: longest wait %.1f ms, 99th percentile %.1f ms, median %.2f ms\n",
                during.longest(),
                during.quantile(0.99),
                during.quantile(0.5));
    const auto ratio = [&during](const Waits &without) {
        return without.longest() > 0 ? during.longest() / without.longest() : 0.0;
    };
    std::printf("  longest during / longest before: %.2fx, / longest after: %.2fx; goal: longest "
                "during at most 50 ms and 1.5x the longest with no pass\n",
                ratio(before),
                ratio(alone));
    if (lost) {
        std::fprintf(stderr, "bench_livetyping: a key was lost\n");
        return 1;
    }
    return 0;
}
