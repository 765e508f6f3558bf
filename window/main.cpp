#include "data/logging.h"
#include "peers/fileowner.h"
#include "version.h"
#include "window/livesync.h"
#include "window/morvane.h"
#include "window/notifier.h"
#include "window/qtdialogs.h"
#include "window/shutdownsignals.h"
#include "window/singlewindow.h"
#include "window/systemclock.h"
#include "window/windowutilities.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSessionManager>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace morvane::window {
namespace {

// The end of the start-up work, for the start-up benchmark, which cannot see from outside when
// the Activate handler is over: QT_LOGGING_RULES="morvane.startup.info=true" writes it.
Q_LOGGING_CATEGORY(lcStartup, "morvane.startup", QtWarningMsg)

// Soon after the window shows, out of the way of its start-up work.
constexpr int ownPassDelayMs = 1000;

// With the same rules, the end of each step of the start-up, in milliseconds since main()
// began: where the start-up's time goes, which the benchmark prints step by step.
class StartupSteps
{
public:
    StartupSteps()
        : m_on(lcStartup().isInfoEnabled())
    {
        if (m_on)
            m_clock.start();
    }

    void done(const char *step) const
    {
        if (m_on)
            qCInfo(lcStartup, "start-up step %s %.2f", step, double(m_clock.nsecsElapsed()) / 1e6);
    }

private:
    bool m_on;
    QElapsedTimer m_clock;
};

const char usage[] = "Utilisation : morvane [--help | --version]";

// The program takes no option but these two, which answer without a display. Qt's own
// "-session ID" is let through: the session manager adds it when it restarts the program.
// Returns the exit status when the program is to end at once, -1 when it goes on.
int answerCommandLine(int argc, char *argv[])
{
    const auto is = [argc, argv](int i, const char *option) {
        return i < argc && std::strcmp(argv[i], option) == 0;
    };
    if (argc == 2 && is(1, "--version")) {
        std::printf("morvane %s\n", MORVANE_VERSION);
        return 0;
    }
    if (argc == 2 && is(1, "--help")) {
        std::printf("%s : ouvre dans une fenêtre le fichier Morvane.mdb du dossier courant.\n",
                    usage);
        return 0;
    }
    if (argc == 1 || (argc == 3 && is(1, "-session")))
        return -1;
    // The first argument not understood: after an option that stands alone, the one after it.
    const bool alone = is(1, "--version") || is(1, "--help") || is(1, "-session");
    const int unexpected = !alone ? 1 : is(1, "-session") ? std::min(argc - 1, 3) : 2;
    std::fprintf(stderr, "morvane : option inconnue « %s »\n%s\n", argv[unexpected], usage);
    return 2;
}

// X11 where there is an X display that answers, for the window's place and keeping it above
// others; native Wayland where there is none, rather than no window at all. A choice of the
// user's stands. Where no display can be reached, Qt would end the program with an English
// message and an abort: the French of what is missing is returned instead, empty otherwise.
QString choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return {};
    const QByteArray x11 = qgetenv("DISPLAY");
    QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    if (wayland.isEmpty() && qgetenv("XDG_SESSION_TYPE") == "wayland")
        wayland = QByteArrayLiteral("wayland-0");
    const QString waylandSocket = wayland.startsWith('/')
                                      ? QFile::decodeName(wayland)
                                      : QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")) + u'/'
                                            + QFile::decodeName(wayland);
    const bool waylandFound = !wayland.isEmpty() && QFileInfo::exists(waylandSocket);
    if (!x11.isEmpty() && morvane::window::x11DisplayAnswers(x11)) {
        qputenv("QT_QPA_PLATFORM", waylandFound ? "xcb;wayland" : "xcb");
        return {};
    }
    if (waylandFound) {
        qputenv("QT_QPA_PLATFORM", "wayland");
        return {};
    }
    QStringList tried;
    if (!x11.isEmpty())
        tried << QStringLiteral("l'écran X « %1 » de DISPLAY ne répond pas")
                     .arg(QString::fromLocal8Bit(x11));
    if (!wayland.isEmpty())
        tried << QStringLiteral("l'écran Wayland « %1 » de WAYLAND_DISPLAY n'existe pas")
                     .arg(QDir::toNativeSeparators(waylandSocket));
    const QString why = tried.isEmpty()
                            ? QStringLiteral("ni DISPLAY ni WAYLAND_DISPLAY ne nomme d'écran")
                            : tried.join(QStringLiteral(" et "));
    return QStringLiteral("aucun écran trouvé (%1). Morvane s'ouvre dans une fenêtre : "
                          "lancez-le depuis une session graphique.")
        .arg(why);
}

// A second start on a file that a window owns: that window is asked to come to the front, and
// this start ends without a window. The owner may be starting (it listens right after taking
// the file) or ending (then this start takes the file over). True when the owner answered.
bool handOverToOwner(morvane::peers::FileOwner &owner)
{
    const auto request = morvane::window::ActivationRequest::fromEnvironment();
    const QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        if (morvane::window::askToRaise(owner.socketPath(), request, 1000))
            return true;
        if (owner.take() || owner.problem() != morvane::peers::FileOwner::Problem::OwnedElsewhere)
            return false;
        QThread::msleep(100);
    }
    return false;
}

void tellOnStandardError(const QString &text)
{
    std::fprintf(stderr, "morvane : %s\n", qPrintable(text));
    std::fflush(stderr);
}

QString databasePath()
{
    return QDir::current().filePath(QStringLiteral("Morvane.mdb"));
}

// True where another window has the file and came to the front: this start then ends.
bool handedOverToOwner(morvane::peers::FileOwner &owner)
{
    return !owner.take() && owner.problem() == morvane::peers::FileOwner::Problem::OwnedElsewhere
           && handOverToOwner(owner);
}

void nameApplication()
{
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("morvane"));
}

// Until the window shows, a signal closes the box on screen, if any, and start-up ends there
// (`ending`); once it shows, it closes the window (closeOnSignalsAndLogout()).
void endStartupOnSignals(const morvane::window::ShutdownSignals &shutdownSignals, bool &ending)
{
    QObject::connect(&shutdownSignals, &morvane::window::ShutdownSignals::requested, qApp, [&ending] {
        ending = true;
        if (QWidget *modal = QApplication::activeModalWidget())
            morvane::window::dismissDialog(modal);
    });
}

// The file not owned: an owner that does not answer ends this start; without a lock at all the
// user is told before typing anything. Returns the exit status when the program is to end at
// once, -1 when it goes on.
int tellWhereNotOwner(const morvane::peers::FileOwner &owner,
                      morvane::window::QtDialogs &dialogs,
                      const bool &ending)
{
    if (owner.owns())
        return -1;
    if (owner.problem() == morvane::peers::FileOwner::Problem::OwnedElsewhere) {
        const QString text
            = QStringLiteral("Morvane.mdb est déjà ouvert par un autre programme (processus %1), "
                             "qui ne répond pas.\n\nFermez-le, puis relancez Morvane.")
                  .arg(owner.ownerPid());
        tellOnStandardError(text);
        dialogs.message(text);
        return 1;
    }
    // Without a lock, nothing keeps another window from writing over this one's typing.
    const QString text = QStringLiteral(
                             "Morvane ne peut poser son verrou sur « %1 » ni dans le dossier "
                             "d'exécution de la session (XDG_RUNTIME_DIR), qui doit être à vous "
                             "seul, ni à côté du fichier, dont le dossier doit n'être modifiable "
                             "que par vous.\n\nRien n'empêcherait une autre fenêtre de Morvane "
                             "sur ce fichier d'écrire par-dessus ce que vous tapez ici : "
                             "n'ouvrez pas Morvane une seconde fois sur ce fichier tant que "
                             "cette fenêtre est ouverte.")
                             .arg(QDir::toNativeSeparators(databasePath()));
    tellOnStandardError(text);
    dialogs.message(text);
    return ending ? 0 : -1;
}

// A second start on this file brings this window, or the box it shows, to the front.
void raiseOnSecondStarts(morvane::window::WindowServer &server, morvane::window::Morvane &window)
{
    QObject::connect(&server,
                     &morvane::window::WindowServer::raiseRequested,
                     &window,
                     [&window](const morvane::window::ActivationRequest &request) {
                         QWidget *front = QApplication::activeModalWidget();
                         if (!front)
                             front = &window;
                         if (front->isVisible())
                             morvane::window::bringToFront(front,
                                                           request.waylandToken,
                                                           request.x11StartupId);
                     });
}

// A sync or an import that writes into the file asks this window to take part.
void takePartInPasses(morvane::window::WindowServer &server, morvane::window::LiveSync &liveSync)
{
    server.answer(QByteArrayLiteral("pass"),
                  [&liveSync, &server](const QList<QByteArray> &arguments) {
                      return liveSync.begin(arguments, server.peer());
                  });
    server.answer(QByteArrayLiteral("done"), [&liveSync](const QList<QByteArray> &arguments) {
        return liveSync.end(arguments);
    });
}

// Where an account is saved, one pass soon after the window shows; never before it maps.
void startOwnPassOnceActivated(const morvane::window::Morvane &window,
                               morvane::window::OwnPass &ownPass)
{
    QObject::connect(&window, &morvane::window::Morvane::activated, &ownPass, [&ownPass] {
        QTimer::singleShot(ownPassDelayMs, &ownPass, &morvane::window::OwnPass::start);
    });
}

// Neither the socket nor Qt's French (which the text boxes' menus use; each dialog loads it
// first) is needed before the window has mapped and done its start-up work, so both wait for
// it. The first event loop to run is a box's, if one shows on the way: the socket is made
// there at once, so that a second start brings that box forward.
void listenOnceStarted(morvane::window::WindowServer &server,
                       const morvane::window::Morvane &window,
                       const morvane::peers::FileOwner &owner,
                       const StartupSteps &steps)
{
    const auto listen = [&server, &owner, &steps] {
        if (owner.owns() && !server.isListening() && !server.listen(owner.socketPath()))
            tellOnStandardError(QStringLiteral("une seconde fenêtre sur ce fichier ne pourra pas "
                                               "ramener celle-ci au premier plan."));
        steps.done("listening");
    };
    QTimer::singleShot(0, &server, [&window, &server, &steps, listen] {
        if (!window.isVisible() || window.hasActivated()) {
            listen();
            return;
        }
        QObject::connect(
            &window,
            &morvane::window::Morvane::activated,
            &server,
            [&server, &steps, listen] {
                QTimer::singleShot(0, &server, [listen, &steps] {
                    listen();
                    morvane::window::installQtFrench();
                    steps.done("French");
                });
            },
            Qt::SingleShotConnection);
    });
}

// SIGTERM, SIGINT, SIGHUP and the end of the desktop session close the window as its close
// button does, so the Unload handler stores what was typed.
void closeOnSignalsAndLogout(const morvane::window::ShutdownSignals &shutdownSignals,
                             morvane::window::Morvane &window)
{
    QObject::connect(&shutdownSignals,
                     &morvane::window::ShutdownSignals::requested,
                     &window,
                     [&window] {
                         if (window.isVisible())
                             QMetaObject::invokeMethod(&window,
                                                       &QWidget::close,
                                                       Qt::QueuedConnection);
                     });
    QObject::connect(qApp,
                     &QGuiApplication::commitDataRequest,
                     &window,
                     [&window](QSessionManager &) { window.close(); });
}

void tellStartupDone(const morvane::window::Morvane &window)
{
    if (lcStartup().isInfoEnabled())
        QObject::connect(&window, &morvane::window::Morvane::activated, [] {
            qCInfo(lcStartup, "start-up done");
        });
}

// The Load handler, the file opened and checked, the window shown; a signal meanwhile ends
// the start-up. Returns the exit status when the program is to end at once, -1 when it goes on.
int openAndShow(morvane::window::Morvane &window, const StartupSteps &steps, const bool &ending)
{
    window.load();
    steps.done("Load");
    if (ending)
        return 0;
    if (!window.openDataSources())
        return 1;
    steps.done("opening");
    if (ending)
        return 0;
    window.show();
    window.activateWindow();
    steps.done("show");
    return -1;
}

} // namespace
} // namespace morvane::window

int main(int argc, char *argv[])
{
    using namespace morvane::window;
    // First of all: a logout's SIGTERM must end the program whatever it is doing, a box included.
    morvane::window::ShutdownSignals::installHandlers();
    // Qt's own warnings (a runtime folder it dislikes, a font it misses) are not for the user;
    // the program's own categories still reach standard error.
    morvane::data::keepQtMessagesFromUsers();
    if (const int status = answerCommandLine(argc, argv); status >= 0)
        return status;
    if (const QString noDisplay = choosePlatform(); !noDisplay.isEmpty()) {
        tellOnStandardError(noDisplay);
        return 1;
    }
    const StartupSteps steps;

    morvane::peers::FileOwner owner(databasePath());
    if (handedOverToOwner(owner))
        return 0;
    steps.done("lock");

    QApplication app(argc, argv);
    nameApplication();
    steps.done("application");

    morvane::window::QtDialogs dialogs;
    morvane::window::ShutdownSignals shutdownSignals;
    bool ending = false;
    endStartupOnSignals(shutdownSignals, ending);
    if (const int status = tellWhereNotOwner(owner, dialogs, ending); status >= 0)
        return status;

    morvane::window::SystemClock clock;
    // What lies beyond the reduced width is made while the window manager maps the window.
    morvane::window::Morvane window(dialogs, clock);
    steps.done("form");

    morvane::window::WindowServer server;
    raiseOnSecondStarts(server, window);
    morvane::window::LiveSync liveSync(window.passPartner());
    takePartInPasses(server, liveSync);
    morvane::window::Notifier notifier(dialogs);
    morvane::window::OwnPass ownPass(liveSync, notifier);
    startOwnPassOnceActivated(window, ownPass);
    listenOnceStarted(server, window, owner, steps);
    closeOnSignalsAndLogout(shutdownSignals, window);
    tellStartupDone(window);

    if (const int status = openAndShow(window, steps, ending); status >= 0)
        return status;
    return QApplication::exec();
}
