#include "window/windowutilities.h"

#include "window/form.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#endif

namespace morvane::window {

namespace {

// The locale's long time format is its only one with seconds; it also names the time zone,
// which a clock on the desk does not show. Quoted literals are kept as they are.
QString withoutZone(const QString &format)
{
    QString kept;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't') {
            // The zone goes with the blank and the comma that set it apart.
            while (!kept.isEmpty() && kept.back().isSpace())
                kept.chop(1);
            if (kept.endsWith(u','))
                kept.chop(1);
            while (i + 1 < format.size() && format.at(i + 1) == u't')
                ++i;
            continue;
        }
        kept.append(c);
    }
    // A zone some locales put in brackets leaves them empty.
    for (const char *empty : {"()", "[]"})
        kept.remove(QLatin1String(empty));
    return kept.simplified();
}

#if QT_CONFIG(xcb)
xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie
        = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// Whether the window manager lists the hint among those it supports. Without a connection to
// tell, it is taken to.
bool windowManagerSupports(const char *hint)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return true;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return true;
    // Both names asked at once: one round trip to the server, not two.
    const xcb_intern_atom_cookie_t wantedCookie
        = xcb_intern_atom(connection, 0, uint16_t(std::strlen(hint)), hint);
    const xcb_atom_t supported = atom(connection, "_NET_SUPPORTED");
    xcb_intern_atom_reply_t *wantedReply = xcb_intern_atom_reply(connection, wantedCookie, nullptr);
    const xcb_atom_t wanted = wantedReply ? wantedReply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(wantedReply);
    // Window managers list a few hundred hints at most; the length is in 32-bit units.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, screen->root, supported, XCB_ATOM_ATOM, 0, 4096),
        nullptr);
    bool found = false;
    if (reply && reply->format == 32) {
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    std::free(reply);
    return found;
}

// A shown window's X11 connection, id and root window: none off X11, where the offscreen
// platform answers for X11 too without a connection to a display.
struct X11Window
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t id = 0;
    xcb_window_t root = 0;
};

std::optional<X11Window> shownX11Window(QWidget *window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || QGuiApplication::platformName() != u"xcb" || !window->isVisible())
        return std::nullopt;
    xcb_connection_t *connection = x11->connection();
    if (!connection)
        return std::nullopt;
    const auto id = xcb_window_t(window->winId());
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection,
                                                        xcb_query_tree(connection, id),
                                                        nullptr);
    if (!tree)
        return std::nullopt;
    const xcb_window_t root = tree->root;
    std::free(tree);
    return X11Window{connection, id, root};
}

// A request about the window to the window manager: a client message sent to the root window,
// as the freedesktop.org window manager hints have it.
void sendToWindowManager(const X11Window &window,
                         const char *type,
                         const std::array<std::uint32_t, 4> &data)
{
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window.id;
    message.type = atom(window.connection, type);
    std::copy(data.begin(), data.end(), message.data.data32);
    xcb_send_event(window.connection,
                   0,
                   window.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
}

// Asks the window manager, as the freedesktop.org window manager hints have it, to keep a
// mapped window above the others or to put it back among them. The window manager alone
// holds the state: the window is neither re-created nor moved nor activated.
bool askWindowManager(QWidget *window, bool above)
{
    const std::optional<X11Window> x11 = shownX11Window(window);
    if (!x11)
        return false;
    sendToWindowManager(*x11,
                        "_NET_WM_STATE",
                        {above ? 1u : 0u, // _NET_WM_STATE_ADD or _NET_WM_STATE_REMOVE
                         atom(x11->connection, "_NET_WM_STATE_ABOVE"),
                         0,
                         1}); // asked by an ordinary application
    xcb_flush(x11->connection);
    return true;
}

// The launcher's start-up notification ends once the window it waited for is shown; the window
// shown here is the first start's, so the second start's notification is ended by hand, as the
// freedesktop.org start-up notification messages have it: 20 bytes a message.
void endStartupNotification(xcb_connection_t *connection,
                            xcb_window_t root,
                            xcb_window_t from,
                            const QByteArray &startupId)
{
    QByteArray text = "remove: ID=";
    for (const char c : startupId) {
        if (c == ' ' || c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    text += '\0';
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    for (qsizetype at = 0; at < text.size(); at += 20) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 8;
        message.window = from;
        message.type = at == 0 ? begin : more;
        std::memcpy(message.data.data8,
                    text.constData() + at,
                    std::size_t(std::min<qsizetype>(20, text.size() - at)));
        xcb_send_event(connection,
                       0,
                       root,
                       XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char *>(&message));
    }
}

// The time of the user's action that started the second start, which the id carries.
uint32_t startupTime(const QByteArray &startupId)
{
    const qsizetype at = startupId.lastIndexOf("_TIME");
    if (at < 0)
        return XCB_CURRENT_TIME;
    bool ok = false;
    const uint time = startupId.mid(at + 5).toUInt(&ok);
    return ok ? time : XCB_CURRENT_TIME;
}

// Asks the window manager to activate the window. The request says it comes from a pager, as
// a request made for the user: the user's own action started it, and a window manager that
// prevents focus stealing would only flag the window of an application's request.
bool activateOnX11(QWidget *window, const QByteArray &startupId)
{
    const std::optional<X11Window> x11 = shownX11Window(window);
    if (!x11)
        return false;
    sendToWindowManager(*x11,
                        "_NET_ACTIVE_WINDOW",
                        {2, // source indication: a pager
                         startupTime(startupId),
                         0,
                         0});
    if (!startupId.isEmpty())
        endStartupNotification(x11->connection, x11->root, x11->id, startupId);
    xcb_flush(x11->connection);
    return true;
}
#endif

} // namespace

QString clockText(const QTime &time, const QLocale &locale)
{
    return locale.toString(time, withoutZone(locale.timeFormat(QLocale::LongFormat)));
}

QString keepAboveUnavailable()
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(u"wayland"))
        return QStringLiteral("Sous Wayland, une fenêtre ne peut pas se garder elle-même "
                              "au-dessus des autres : le bureau le propose parfois dans le "
                              "menu de la barre de titre.");
#if QT_CONFIG(xcb)
    if (platform == u"xcb" && !windowManagerSupports("_NET_WM_STATE_ABOVE"))
        return QStringLiteral("Le gestionnaire de fenêtres de ce bureau ne sait pas garder une "
                              "fenêtre au-dessus des autres.");
#endif
    return {};
}

bool x11DisplayAnswers(const QByteArray &name)
{
#if QT_CONFIG(xcb)
    xcb_connection_t *connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
#else
    Q_UNUSED(name);
    return false;
#endif
}

void setKeepAbove(QWidget *window, bool above)
{
#if QT_CONFIG(xcb)
    if (askWindowManager(window, above))
        return;
#endif
    // Elsewhere, or before the window is shown: on the QWindow, not the QWidget, whose flag
    // would re-create the native window.
    window->winId();
    if (QWindow *handle = window->windowHandle())
        handle->setFlag(Qt::WindowStaysOnTopHint, above);
}

void bringToFront(QWidget *window, const QByteArray &waylandToken, const QByteArray &x11StartupId)
{
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
#if QT_CONFIG(xcb)
    if (activateOnX11(window, x11StartupId))
        return;
#else
    Q_UNUSED(x11StartupId);
#endif
    // Qt's Wayland platform hands the compositor the token it finds here when it activates.
    if (!waylandToken.isEmpty() && QGuiApplication::platformName().startsWith(u"wayland"))
        qputenv("XDG_ACTIVATION_TOKEN", waylandToken);
    window->activateWindow();
}

void setOuterWidth(QWidget *window, int twips)
{
    if (window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    window->resize(form::pixels(twips - 2 * designerBorderTwips), window->height());
}

} // namespace morvane::window
