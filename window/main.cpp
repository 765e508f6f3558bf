#include "window/morvane.h"
#include "window/qtdialogs.h"
#include "window/shutdownsignals.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSessionManager>

namespace {

// The end of the start-up work, for the start-up benchmark, which cannot see from outside when
// the Activate handler is over: QT_LOGGING_RULES="morvane.startup.info=true" writes it.
Q_LOGGING_CATEGORY(lcStartup, "morvane.startup", QtWarningMsg)

} // namespace

int main(int argc, char *argv[])
{
    // The window's place, its widths and keeping it above others need X11: on a Wayland
    // session the program goes through XWayland unless the user chose a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
            || qgetenv("XDG_SESSION_TYPE") == "wayland"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("morvane"));

    morvane::QtDialogs dialogs;
    morvane::SystemClock clock;
    morvane::ShutdownSignals shutdownSignals;
    // What lies beyond the reduced width is made while the window manager maps the window.
    morvane::Morvane window(dialogs, clock, morvane::Morvane::Building::OutOfViewWhenShown);

    window.load();
    if (!window.openDataSources())
        return 1;

    // SIGTERM, SIGINT, SIGHUP and the end of the desktop session close the window as its
    // close button does, so the Unload handler stores what was typed.
    QObject::connect(&shutdownSignals, &morvane::ShutdownSignals::requested, &window, [&window] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
        QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
    });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager &) { window.close(); });

    if (lcStartup().isInfoEnabled())
        QObject::connect(&window, &morvane::Morvane::activated,
                         [] { qCInfo(lcStartup, "start-up done"); });

    window.show();
    window.activateWindow();
    return app.exec();
}
