#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QIcon>
#include <QPalette>
#include <QRect>
#include <QString>

#include <span>

class QObject;
class QWidget;

namespace morvane::view {
struct Controls;
}

// The window's form: every control's kind, text at creation, place, colours, font and tab
// index, in one table, as a forms designer file holds them. Places are in twips (1440 to the
// inch), 15 twips to Qt's device-independent pixel.
namespace morvane::window::form {

enum class Kind { Label, TextBox, ComboBox, Button, CheckBox, Line, Timer, DataSource };

enum Option : unsigned {
    None = 0,
    MultiLine = 1 << 0, // several lines (otherwise one line that scrolls sideways)
    VScroll = 1 << 1,   // vertical scroll bar, always shown
    NoBorder = 1 << 2,
    Centred = 1 << 3,
};

struct FontSpec
{
    const char *face = nullptr; // nullptr: the window's default font
    double points = 0;
    bool bold = false;
};

struct ControlSpec
{
    const char *name;
    Kind kind;
    const char *text;             // caption or text at creation
    int left, top, width, height; // twips
    QRgb back;                    // 0: the system colour for the kind
    QRgb fore;                    // 0: the system text colour
    FontSpec font;
    unsigned options;
    int tabIndex; // -1: none
    // What a screen reader calls the control: the caption beside it, or its role. nullptr for
    // the controls that never take the focus.
    const char *accessibleName;
    // Puts the control made from the row where the window's Controls hold it; nullptr for the
    // data sources, which the window makes itself.
    void (*keep)(view::Controls &controls, QObject *control) = nullptr;
    // The data source ("Data1") and the field ("mémo1") a text box shows and edits; nullptr
    // for an unbound control.
    const char *dataSource = nullptr;
    const char *field = nullptr;
};

inline constexpr int twipsPerPixel = 15;
inline constexpr int clientWidthTwips = 4050;
inline constexpr int clientHeightTwips = 4815;
inline constexpr int clientLeftTwips = 1530;
inline constexpr int clientTopTwips = 1875;
inline constexpr QRgb windowBack = 0xffffffc0; // (255, 255, 192)

int pixels(int twips);
// A line's rectangle covers both of its ends, so that the four lines of a frame meet.
QRect pixelRect(const ControlSpec &row);

// The font a face of the form stands for: the face itself where the machine has it, else the
// closest sans-serif it has, at the size and weight given.
QFont font(const FontSpec &wanted);
// The font of the program's dialogs: the desktop's `desktopFont`, unless it is drawn in a
// monospaced face (a default that names no installed family, which fontconfig may answer with
// Liberation Mono); then the form's own sans-serif stand-in, at the desktop's size.
QFont dialogFont(const QFont &desktopFont);
// The window's own font, which every control without a font of its own uses: the 8.25-point
// sans-serif the form was laid out with, not the desktop's larger default.
QFont windowFont();
// The colours the form was drawn in, whatever the desktop's theme: the light system colours of
// the designer's desktop (window, base, text, button, highlight... in every colour group), with
// the window's pale yellow. The window gives it to all its controls, so that the form's forced
// yellow and white backgrounds never meet a dark theme's light text; dialogs, which are windows
// of their own, keep the desktop's colours.
QPalette palette();
// The window's 32 × 32 icon, with its pixels doubled for a scale of 2.
QIcon windowIcon();

std::span<const ControlSpec> controls();
const ControlSpec *find(const QString &name);

// Creates every widget and timer of the table as children of `window`, named by objectName, in
// two steps, so that what the window does not show at its first width can wait until it is on
// screen. Data sources are left to the caller. The first step gives the window its font and
// creates the timer and the controls up to the directory's frame; `objects` receives them by
// name.
void buildInView(QWidget *window, QHash<QString, QObject *> &objects);
// The second step: the directory's frame and everything after it in the table, all of which
// lies beyond the window's reduced width, shown at once when the window is; then the whole
// form is stacked with text boxes, combo boxes, buttons and the check box above labels and
// lines, named for screen readers, and its tab order chained.
void buildOutOfView(QWidget *window, QHash<QString, QObject *> &objects);
// Whether the control is made by the second step.
bool madeOutOfView(const ControlSpec &row);

} // namespace morvane::window::form
