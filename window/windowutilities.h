#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QTime>

class QWidget;

// The window-level utilities: the clock's text, keeping the window above the others, and its
// two fixed outer widths.
namespace morvane::window {

inline constexpr int compactWidthTwips = 4320;
inline constexpr int expandedWidthTwips = 8200;

// The time of day in the locale's time format, with seconds and without a time-zone name.
QString clockText(const QTime &time, const QLocale &locale);

// Why keeping the window above others cannot work on this desktop, in French, for the tooltip
// of "Tj visible"; an empty text when it can. Wayland gives a window no way to keep itself
// above others, and an X11 window manager may not offer it (_NET_WM_STATE_ABOVE missing from
// its _NET_SUPPORTED).
QString keepAboveUnavailable();

// Keeps the window above ordinary windows or puts it back among them, without moving,
// resizing or activating it. On X11 the window manager is asked and keeps the state alone.
void setKeepAbove(QWidget *window, bool above);

// Brings a window of the program to the front and gives it the focus, at the request of a
// second start of the program: restored if minimized, raised, and activated with the token or
// start-up id the launcher gave the second start, which the desktop asks for before it lets a
// window take the focus from another program's.
void bringToFront(QWidget *window, const QByteArray &waylandToken, const QByteArray &x11StartupId);

// Whether an X11 display of this name answers a connection (the DISPLAY variable's when the
// name is empty): Qt ends the program with an abort where its only platform cannot connect.
[[nodiscard]] bool x11DisplayAnswers(const QByteArray &name);

// The side borders of the frame the two widths were measured with.
inline constexpr int designerBorderTwips = 60;

// Sets the window's outer width as the form's designer measured it, frame included: the client
// area gets what the designer's frame left of it (4200 twips of 4320, 8080 of 8200), whatever
// frame the window manager draws, so that the same controls are in view. Its place, height and
// controls stay. Ignored while the window is minimized or maximized.
void setOuterWidth(QWidget *window, int twips);

} // namespace morvane::window
