// Start-up of the real morvane program against a bare Qt window (bare_window.cpp) on a private
// X server with openbox, the tests' own session, for a small database and for one of 100,000 persons: the time from
// exec to the window mapped (seen as the window manager's frame mapped on the root window) and
// to the end of the start-up work (the line both print when their first activation is over),
// and the resident memory then. The two programs run interleaved, round after round, each on
// a fresh copy of the file; the figures are medians of the per-round ratios. Timing never fails
// the run; only a program that does not start does.
//
// Usage: tests/support/xsession.py bench_startup MORVANE BARE_WINDOW (the session it runs in)
// Rounds: MORVANE_BENCH_ROUNDS (small database, default 15), MORVANE_BENCH_LARGE_ROUNDS
// (100,000 persons, default 5), MORVANE_BENCH_MILLION_ROUNDS (1,000,000 persons, default none).
// For each large database it also compares the program with itself on the small one: the time
// to the window mapped, and what the persons add to the start-up work against a plain SQLite
// scan of their names in a folded order, made once in every round.

#include "bench/benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using morvane::bench::median;
using Clock = std::chrono::steady_clock;
constexpr const char *doneMarker = "start-up done";

double msSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

// A program that was still starting when its time was up.
struct SlowStart : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The environment of the children: ours, with the private display and bus, and no platform
// choice of the caller's.
class Environment
{
public:
    Environment()
    {
        for (char **entry = environ; *entry; ++entry)
            m_entries.emplace_back(*entry);
        unset("WAYLAND_DISPLAY");
        unset("QT_QPA_PLATFORM");
        unset("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        unset("QT_MESSAGE_PATTERN");
        // The end of the start-up work is written under a logging category of its own.
        set("QT_LOGGING_RULES", "morvane.startup.info=true");
        set("QT_FORCE_STDERR_LOGGING", "1");
    }

    void set(const std::string &name, const std::string &value)
    {
        unset(name);
        m_entries.push_back(name + "=" + value);
    }

    void unset(const std::string &name)
    {
        std::erase_if(m_entries, [&](const std::string &e) { return e.starts_with(name + "="); });
    }

    std::vector<char *> pointers()
    {
        std::vector<char *> result;
        for (std::string &entry : m_entries)
            result.push_back(entry.data());
        result.push_back(nullptr);
        return result;
    }

private:
    std::vector<std::string> m_entries;
};

struct Child
{
    pid_t pid = -1;
    int err = -1; // read end of its standard error, or -1
};

// Starts argv in folder `cwd`, its standard output to /dev/null, its standard error to a pipe
// when `captureErr`. It inherits every descriptor not marked close-on-exec.
Child spawn(const std::vector<std::string> &argv,
            Environment &env,
            const std::string &cwd,
            bool captureErr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (captureErr) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            fail("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp = env.pointers();

    Child child;
    const int status
        = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (captureErr)
        close(pipeFds[1]);
    if (status != 0)
        fail("cannot start " + argv[0] + ": " + std::strerror(status));
    child.err = pipeFds[0];
    return child;
}

bool exitedWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void end(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!exitedWithin(pid, std::chrono::seconds(10))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The X session the benchmark runs in, which tests/support/xsession.py starts as it starts the
// real-window tests' (Xvfb, a session bus, and openbox once it serves requests) and names in
// DISPLAY; a runtime folder of the benchmark's own; and a connection that watches the root
// window for windows being mapped.
class Session
{
public:
    Session()
    {
        // A session's runtime folder is a tmpfs (/run/user/UID), where the file lock's write
        // costs no disk flush: so is this one, where the machine has one.
        const QString memory = QStringLiteral("/dev/shm");
        m_runtime = QFileInfo(memory).isDir() && QFileInfo(memory).isWritable()
                        ? std::make_unique<QTemporaryDir>(memory
                                                          + QStringLiteral("/morvane-bench-XXXXXX"))
                        : std::make_unique<QTemporaryDir>();
        if (!m_runtime->isValid())
            fail("cannot make a runtime folder");
        env.set("XDG_RUNTIME_DIR", m_runtime->path().toStdString());
        const char *display = std::getenv("DISPLAY");
        if (!display || !*display || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            fail("no session of its own: run it as `tests/support/xsession.py bench_startup ...`");
        m_display = display;
        m_connection = xcb_connect(m_display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection))
            fail("cannot connect to the session's X server on " + m_display);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
    }

    ~Session() { xcb_disconnect(m_connection); }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Every start is measured on the session's own server: one that has ended fails the run.
    void checkAlive() const
    {
        if (xcb_connection_has_error(m_connection))
            fail("the X server on " + m_display + " has ended");
    }

    xcb_connection_t *connection() const { return m_connection; }
    xcb_window_t root() const { return m_root; }

    Environment env;

private:
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::string m_display;
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
};

struct Run
{
    double mappedMs = 0;
    double doneMs = 0;
    long rssKb = 0;
    long hwmKb = 0;
    // The steps morvane tells, in its order: the name and the milliseconds since its main().
    std::vector<std::pair<std::string, double>> steps;
};

constexpr const char *stepMarker = "start-up step ";

// The lines "start-up step NAME MS" among what the program wrote.
std::vector<std::pair<std::string, double>> stepsIn(const std::string &err)
{
    std::vector<std::pair<std::string, double>> steps;
    for (std::size_t at = err.find(stepMarker); at != std::string::npos;
         at = err.find(stepMarker, at + 1)) {
        const std::size_t name = at + std::strlen(stepMarker);
        const std::size_t space = err.find(' ', name);
        const std::size_t end = err.find('\n', name);
        if (space == std::string::npos || end == std::string::npos || space > end)
            break;
        steps.emplace_back(err.substr(name, space - name),
                           std::strtod(err.c_str() + space + 1, nullptr));
    }
    return steps;
}

long statusField(pid_t pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

Run startOnce(Session &session,
              const std::string &program,
              const std::string &folder,
              std::chrono::seconds limit)
{
    session.checkAlive();
    xcb_connection_t *x = session.connection();
    while (xcb_generic_event_t *stale = xcb_poll_for_event(x))
        std::free(stale);

    Environment &env = session.env;
    const Clock::time_point start = Clock::now();
    const Child child = spawn({program}, env, folder, true);

    Run run;
    std::optional<Clock::time_point> mapped;
    std::optional<Clock::time_point> done;
    std::string err;
    const auto deadline = start + limit;
    while (!done || !mapped) {
        if (Clock::now() > deadline) {
            end(child.pid);
            close(child.err);
            throw SlowStart(program + " did not finish starting; it wrote: " += err);
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(x), POLLIN, 0}, {child.err, POLLIN, 0}};
        poll(fds, done ? 1 : 2, 50);
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (map->event == session.root() && !map->override_redirect && !mapped)
                    mapped = Clock::now();
            }
            std::free(event);
        }
        if (!done && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            const ssize_t n = read(child.err, buffer, sizeof buffer);
            if (n > 0)
                err.append(buffer, std::size_t(n));
            if (err.find(doneMarker) != std::string::npos) {
                done = Clock::now();
                run.rssKb = statusField(child.pid, "VmRSS:");
                run.hwmKb = statusField(child.pid, "VmHWM:");
            } else if (n <= 0) {
                end(child.pid);
                fail(program + " ended while starting; it wrote: " += err);
            }
        }
    }
    run.mappedMs = msSince(start, *mapped);
    run.doneMs = msSince(start, *done);
    run.steps = stepsIn(err);
    end(child.pid);
    close(child.err);
    return run;
}

QString number(const QString &prefix, std::uint32_t digits)
{
    return prefix + QStringLiteral(" %1").arg(qulonglong(digits % 100000000), 8, 10, QChar(u'0'));
}

// A book of twenty weekly memos and `persons` persons with names in mixed case and accents.
void makeDatabase(const QString &path, int persons)
{
    morvane::bench::makeDatabase(path, [persons](QSqlQuery &query) {
        using morvane::bench::check;
        check(query.prepare(
                  QStringLiteral("insert into mémo (Semaine, Commentaire) values (?, ?)")),
              query);
        for (int week = 1; week <= 20; ++week) {
            query.addBindValue(week);
            query.addBindValue(QStringLiteral("Mémo de la semaine %1").arg(week));
            check(query.exec(), query);
        }
        const QStringList surnames{QStringLiteral("Martin"),
                                   QStringLiteral("Bernard"),
                                   QStringLiteral("Dubois"),
                                   QStringLiteral("Thomas"),
                                   QStringLiteral("Robert"),
                                   QStringLiteral("Richard"),
                                   QStringLiteral("Petit"),
                                   QStringLiteral("Durand"),
                                   QStringLiteral("Leroy"),
                                   QStringLiteral("Moreau"),
                                   QStringLiteral("Simon"),
                                   QStringLiteral("Laurent"),
                                   QStringLiteral("Lefèvre"),
                                   QStringLiteral("Michel"),
                                   QStringLiteral("Garcia"),
                                   QStringLiteral("émile"),
                                   QStringLiteral("Éric"),
                                   QStringLiteral("de la Tour")};
        const QStringList givenNames{QStringLiteral("Claire"),
                                     QStringLiteral("Paul"),
                                     QStringLiteral("Élodie"),
                                     QStringLiteral("Jean"),
                                     QStringLiteral("Zoé"),
                                     QStringLiteral("andré"),
                                     QStringLiteral("Hélène"),
                                     QStringLiteral("Marc"),
                                     QStringLiteral("Chloé"),
                                     QStringLiteral("Noël")};
        std::uint32_t seed = 12345;
        const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        check(query.prepare(QStringLiteral("insert into personne values (?, ?, ?, ?, ?)")), query);
        for (int i = 0; i < persons; ++i) {
            const QString name = surnames.at(int(next() % surnames.size())) + u' '
                                 + givenNames.at(int(next() % givenNames.size())) + u' '
                                 + QString::number(next() % 100000);
            query.addBindValue(name);
            query.addBindValue(number(QStringLiteral("01"), next()));
            query.addBindValue(QStringLiteral("p%1@exemple.fr").arg(i));
            query.addBindValue(QString());
            query.addBindValue(number(QStringLiteral("06"), next()));
            check(query.exec(), query);
        }
    });
}

int rounds(const char *variable, int fallback)
{
    const int value = qEnvironmentVariableIntValue(variable);
    return value > 0 ? value : fallback;
}

// The goal beside a ratio, and whether it was missed; none when `goal` is 0.
std::string goalText(double ratio, double goal)
{
    if (goal <= 0)
        return {};
    char text[48];
    std::snprintf(text, sizeof text, "goal <= %.2fx%s", goal, ratio > goal ? " (missed)" : "");
    return text;
}

// Milliseconds one plain SQLite scan of the persons' names in a folded order takes on `db`:
// the least the directory's reading could cost.
double plainScanMs(const QSqlDatabase &db)
{
    const Clock::time_point start = Clock::now();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(
            QStringLiteral("SELECT Nom_pers FROM personne ORDER BY Nom_pers COLLATE NOCASE")))
        fail(query.lastError().text().toStdString());
    qsizetype length = 0;
    while (query.next())
        length += query.value(0).toString().size();
    if (length == 0)
        fail("no names to scan");
    return msSince(start, Clock::now());
}

// Medians of the real program's rounds on one database.
struct Figures
{
    double mappedMs = 0;
    double doneMs = 0;
    double rssMb = 0;
    double scanMs = 0; // of the names, when there are persons to scan
};

// A start that does not finish within the limit is tried again, up to twice, each time with
// twice the time: a busy machine can hold a program back that long, a broken one fails all.
Run startPatiently(Session &session,
                   const std::string &program,
                   const std::string &folder,
                   std::chrono::seconds limit)
{
    for (int attempt = 0;; ++attempt) {
        try {
            return startOnce(session, program, folder, limit);
        } catch (const SlowStart &slow) {
            if (attempt == 2)
                fail(slow.what());
            std::fprintf(stderr, "bench_startup: %s; trying again\n", slow.what());
            limit *= 2;
        }
    }
}

Figures measure(Session &session,
                const std::string &morvane,
                const std::string &bare,
                const QString &what,
                int persons,
                int count,
                double mappedGoal,
                double doneGoal)
{
    QTemporaryDir work;
    const QString master = work.filePath(QStringLiteral("master.mdb"));
    makeDatabase(master, persons);
    const QString folder = work.filePath(QStringLiteral("run"));
    QDir().mkpath(folder);
    const QString file = folder + QStringLiteral("/Morvane.mdb");
    const auto freshCopy = [&] {
        QFile::remove(file);
        if (!QFile::copy(master, file))
            fail("cannot copy the database");
    };
    const std::chrono::seconds limit(persons > 1000 ? 300 : 30);

    // The scan runs once in every round, beside the two starts, so that it meets the same load
    // as they do: scans made in a row meet a lull or a burst of their own on a shared machine.
    const bool scanning = persons > 1000;
    if (scanning) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("scan"));
        db.setDatabaseName(master);
        if (!db.open())
            fail("cannot open " + master.toStdString());
    }
    std::vector<Run> ours, theirs;
    std::vector<double> scans;
    // One round to warm the caches, not counted; then the order alternates.
    for (int round = -1; round < count; ++round) {
        Run a, b;
        const bool oursFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            freshCopy();
            if ((turn == 0) == oursFirst)
                a = startPatiently(session, morvane, folder.toStdString(), limit);
            else
                b = startPatiently(session, bare, folder.toStdString(), limit);
        }
        const double scan = scanning ? plainScanMs(QSqlDatabase::database(QStringLiteral("scan")))
                                     : 0;
        if (round >= 0) {
            ours.push_back(a);
            theirs.push_back(b);
            scans.push_back(scan);
        }
    }
    if (scanning)
        QSqlDatabase::removeDatabase(QStringLiteral("scan"));

    const auto report = [&](const char *name, auto field, const char *unit, double goal) {
        std::vector<double> mine, base, ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            mine.push_back(double(field(ours[i])));
            base.push_back(double(field(theirs[i])));
            ratios.push_back(double(field(ours[i])) / double(field(theirs[i])));
        }
        const double ratio = median(ratios);
        std::printf("%-22s %-24s %10.1f %s %10.1f %s %7.2fx   %s\n",
                    qPrintable(what),
                    name,
                    median(mine),
                    unit,
                    median(base),
                    unit,
                    ratio,
                    goalText(ratio, goal).c_str());
        return median(mine);
    };
    Figures figures;
    figures.mappedMs = report(
        "exec -> window mapped", [](const Run &r) { return r.mappedMs; }, "ms", mappedGoal);
    figures.doneMs = report(
        "exec -> start-up done", [](const Run &r) { return r.doneMs; }, "ms", doneGoal);
    figures.rssMb = report(
        "VmRSS at start-up end", [](const Run &r) { return r.rssKb / 1024.0; }, "MB", 1.15);
    report(
        "VmHWM at start-up end", [](const Run &r) { return r.hwmKb / 1024.0; }, "MB", 1.15);
    // Where each program's time goes, step by step until its start-up is done.
    const auto printSteps = [&what](const char *label, const std::vector<Run> &runs) {
        if (runs.empty() || runs.front().steps.empty())
            return;
        std::printf("%-22s %-24s", qPrintable(what), label);
        const auto &names = runs.front().steps;
        for (std::size_t step = 0; step < names.size(); ++step) {
            std::vector<double> times;
            for (const Run &run : runs) {
                if (step < run.steps.size() && run.steps[step].first == names[step].first)
                    times.push_back(run.steps[step].second);
            }
            std::printf(" %s %.1f", names[step].first.c_str(), median(times));
        }
        std::printf("\n");
    };
    printSteps("morvane's steps (ms)", ours);
    printSteps("bare window's steps (ms)", theirs);
    if (scanning)
        figures.scanMs = median(scans);
    std::fflush(stdout);
    return figures;
}

// What a large directory costs the real program over the small database: the window should
// map as soon, and the start-up work should grow by little more than reading the names takes.
void compare(const QString &what,
             const Figures &small,
             const Figures &large,
             double mappedGoal,
             double addedGoal)
{
    const double mapped = large.mappedMs / small.mappedMs;
    const double added = large.doneMs - small.doneMs;
    const double addedRatio = added / large.scanMs;
    std::printf("%-22s %-24s %10.1f ms %10.1f ms %7.2fx   %s\n",
                qPrintable(what),
                "mapped against small",
                large.mappedMs,
                small.mappedMs,
                mapped,
                goalText(mapped, mappedGoal).c_str());
    std::printf("%-22s %-24s %10.1f ms %10.1f ms %7.2fx   %s\n",
                qPrintable(what),
                "start-up added / scan",
                added,
                large.scanMs,
                addedRatio,
                goalText(addedRatio, addedGoal).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MORVANE BARE_WINDOW\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Session session;
        const int small = rounds("MORVANE_BENCH_ROUNDS", 15);
        const int large = rounds("MORVANE_BENCH_LARGE_ROUNDS", 5);
        std::printf("Start-up under Xvfb and openbox: medians over rounds, morvane against a bare "
                    "Qt window\n");
        std::printf("%-22s %-24s %13s %13s %8s\n", "database", "figure", "morvane", "bare", "ratio");
        const std::string morvane
            = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath().toStdString();
        const std::string bare
            = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath().toStdString();
        const Figures small5 = measure(session,
                                       morvane,
                                       bare,
                                       QStringLiteral("small (%1 rounds)").arg(small),
                                       5,
                                       small,
                                       1.05,
                                       1.10);
        const Figures large100k = measure(session,
                                          morvane,
                                          bare,
                                          QStringLiteral("100,000 (%1 rounds)").arg(large),
                                          100000,
                                          large,
                                          1.5,
                                          1.5);
        compare(QStringLiteral("100,000 persons"), small5, large100k, 1.10, 2.0);
        if (const int million = rounds("MORVANE_BENCH_MILLION_ROUNDS", 0); million > 0) {
            const Figures large1m = measure(session,
                                            morvane,
                                            bare,
                                            QStringLiteral("1,000,000 (%1 rounds)").arg(million),
                                            1000000,
                                            million,
                                            0,
                                            0);
            compare(QStringLiteral("1,000,000 persons"), small5, large1m, 0, 0);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
        return 1;
    }
    return 0;
}
