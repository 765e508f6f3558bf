#include "data/fileowner.h"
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
#include <QLoggingCategory>
#include <QSessionManager>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The end of the start-up work, for the start-up benchmark, which cannot see from outside when
// the Activate handler is over: QT_LOGGING_RULES="morvane.startup.info=true" writes it.
Q_LOGGING_CATEGORY(lcStartup, "morvane.startup", QtWarningMsg)

// Soon after the window shows, out of the way of its start-up work.
constexpr int ownPassDelayMs = 1000;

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

// X11 where there is an X display, for the window's place and keeping it above others; native
// Wayland where there is none, rather than no window at all. A choice of the user's stands.
void choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                         || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", wayland ? "xcb;wayland" : "xcb");
    else if (wayland)
        qputenv("QT_QPA_PLATFORM", "wayland");
}

// A second start on a file that a window owns: that window is asked to come to the front, and
// this start ends without a window. The owner may be starting (it listens right after taking
// the file) or ending (then this start takes the file over). True when the owner answered.
bool handOverToOwner(morvane::data::FileOwner &owner, const QString &databasePath)
{
    const auto request = morvane::ActivationRequest::fromEnvironment();
    const QString socketPath = morvane::data::ownerSocketPath(databasePath);
    const QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        if (morvane::askToRaise(socketPath, request, 1000))
            return true;
        if (owner.take() || owner.problem() != morvane::data::FileOwner::Problem::OwnedElsewhere)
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

} // namespace

int main(int argc, char *argv[])
{
    // First of all: a logout's SIGTERM must end the program whatever it is doing, a box included.
    morvane::ShutdownSignals::installHandlers();
    if (const int status = answerCommandLine(argc, argv); status >= 0)
        return status;
    choosePlatform();

    const QString databasePath = QDir::current().filePath(QStringLiteral("Morvane.mdb"));
    morvane::data::FileOwner owner(databasePath);
    if (!owner.take() && owner.problem() == morvane::data::FileOwner::Problem::OwnedElsewhere
        && handOverToOwner(owner, databasePath))
        return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("morvane"));
    morvane::installQtFrench();

    morvane::QtDialogs dialogs;
    // Until the window shows, a signal closes the box on screen, if any, and start-up ends
    // there; once it shows, it closes the window (below).
    morvane::ShutdownSignals shutdownSignals;
    bool ending = false;
    QObject::connect(&shutdownSignals, &morvane::ShutdownSignals::requested, &app, [&ending] {
        ending = true;
        if (QWidget *modal = QApplication::activeModalWidget())
            morvane::dismissDialog(modal);
    });
    if (!owner.owns() && owner.problem() == morvane::data::FileOwner::Problem::OwnedElsewhere) {
        const QString text
            = QStringLiteral("Morvane.mdb est déjà ouvert par un autre programme (processus %1), "
                             "qui ne répond pas.\n\nFermez-le, puis relancez Morvane.")
                  .arg(owner.ownerPid());
        tellOnStandardError(text);
        dialogs.message(text);
        return 1;
    }
    if (!owner.owns())
        tellOnStandardError(QStringLiteral("le verrou de Morvane.mdb n'a pas pu être posé (%1) : "
                                           "une seconde fenêtre sur ce fichier ne serait pas "
                                           "évitée.")
                                .arg(QDir::toNativeSeparators(owner.lockPath())));

    morvane::SystemClock clock;
    // What lies beyond the reduced width is made while the window manager maps the window.
    morvane::Morvane window(dialogs, clock);

    // A second start on this file brings this window, or the box it shows, to the front.
    morvane::WindowServer server;
    QObject::connect(&server,
                     &morvane::WindowServer::raiseRequested,
                     &window,
                     [&window](const morvane::ActivationRequest &request) {
                         QWidget *front = QApplication::activeModalWidget();
                         if (!front)
                             front = &window;
                         if (front->isVisible())
                             morvane::bringToFront(front,
                                                   request.waylandToken,
                                                   request.x11StartupId);
                     });
    // A sync or an import that writes into the file asks this window to take part.
    morvane::LiveSync liveSync(window.passPartner());
    server.handle(QByteArrayLiteral("pass"), [&liveSync](int descriptor, const QList<QByteArray> &) {
        liveSync.take(descriptor);
    });
    // Where an account is saved, one pass soon after the window shows; never before it maps.
    morvane::Notifier notifier(dialogs);
    morvane::OwnPass ownPass(liveSync, notifier);
    QObject::connect(&window, &morvane::Morvane::activated, &ownPass, [&ownPass] {
        QTimer::singleShot(ownPassDelayMs, &ownPass, &morvane::OwnPass::start);
    });
    if (owner.owns() && !server.listen(morvane::data::ownerSocketPath(databasePath)))
        tellOnStandardError(QStringLiteral("une seconde fenêtre sur ce fichier ne pourra pas "
                                           "ramener celle-ci au premier plan."));

    // SIGTERM, SIGINT, SIGHUP and the end of the desktop session close the window as its
    // close button does, so the Unload handler stores what was typed.
    QObject::connect(&shutdownSignals, &morvane::ShutdownSignals::requested, &window, [&window] {
        if (window.isVisible())
            QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
    });
    QObject::connect(&app,
                     &QGuiApplication::commitDataRequest,
                     &window,
                     [&window](QSessionManager &) { window.close(); });

    if (lcStartup().isInfoEnabled())
        QObject::connect(&window, &morvane::Morvane::activated, [] {
            qCInfo(lcStartup, "start-up done");
        });

    window.load();
    if (ending)
        return 0;
    if (!window.openDataSources())
        return 1;
    if (ending)
        return 0;

    window.show();
    window.activateWindow();
    return app.exec();
}
