#include "window/windowutilities.h"

#include "window/form.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace morvane {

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
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// Asks the window manager, as the freedesktop.org window manager hints have it, to keep a
// mapped window above the others or to put it back among them. The window manager alone
// holds the state: the window is neither re-created nor moved nor activated.
bool askWindowManager(QWidget *window, bool above)
{
    // The offscreen platform answers for X11 too, without a connection to a display.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || QGuiApplication::platformName() != u"xcb" || !window->isVisible())
        return false;
    xcb_connection_t *connection = x11->connection();
    if (!connection)
        return false;
    const auto id = xcb_window_t(window->winId());
    xcb_query_tree_reply_t *tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
    if (!tree)
        return false;
    const xcb_window_t root = tree->root;
    std::free(tree);

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atom(connection, "_NET_WM_STATE");
    message.data.data32[0] = above ? 1 : 0; // _NET_WM_STATE_ADD or _NET_WM_STATE_REMOVE
    message.data.data32[1] = atom(connection, "_NET_WM_STATE_ABOVE");
    message.data.data32[2] = 0;
    message.data.data32[3] = 1; // asked by an ordinary application
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
    return true;
}
#endif

} // namespace

QString clockText(const QTime &time, const QLocale &locale)
{
    return locale.toString(time, withoutZone(locale.timeFormat(QLocale::LongFormat)));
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

void setOuterWidth(QWidget *window, int twips)
{
    if (window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    const int frame = window->frameGeometry().width() - window->width();
    window->resize(form::pixels(twips) - frame, window->height());
}

} // namespace morvane
