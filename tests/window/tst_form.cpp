/*
 * Each test drives a real window, built by init() from the scripted dialogs and the fixed clock
 * held in the test object, and destroyed by cleanup(), so no test sees the size, focus or text
 * another left. Before any of that, initMain() points fontconfig at a font set of its own. The
 * form's layout is checked against a hand-written table of positions in twips, turned into pixels
 * at 15 to 1, and the behaviour tests then press keys, click and resize that window. Controls to
 * the right of the opening width appear only after the window is shown, so the tests start from
 * showWhole(), which waits for them.
 */
#include "tests/support/fixedclock.h"
#include "tests/support/onlyfonts.h"
#include "tests/support/scripteddialogs.h"
#include "window/form.h"
#include "window/morvane.h"
#include "window/windowutilities.h"

#include <QAccessible>
#include <QApplication>
#include <QMenuBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

using namespace morvane;
using namespace morvane::window;

// The window as it is laid out, offscreen: every control's kind, place, colours, font, settings,
// text at creation and name for screen readers as the form gives them; the tab order; what is
// drawn above what; the clock's text; the two widths and keeping the window above the others.
// The machine has only the package's fonts, the Liberation faces, as the test's fontconfig
// configuration says: every face of the form must then be drawn in Liberation Sans, the face
// made to Arial's measures, and not in the Liberation Serif or Liberation Mono beside it. (Other
// sets of fonts, and the form's own faces installed, are window.fonts'.)
class TestForm : public QObject
{
    Q_OBJECT

public:
    // Before the application reads its fonts.
    static void initMain();

private Q_SLOTS:
    // Qt Test calls initTestCase() once, and init() and cleanup() around each test function and
    // around each of its data rows. A slot ending in _data supplies the rows for the slot of the
    // same name without the ending, so the two must be renamed together.
    void initTestCase();
    void init();
    void cleanup();
    void window();
    void controls_data();
    void controls();
    void stackedAboveLabelsAndLines_data();
    void stackedAboveLabelsAndLines();
    void drawing_data();
    void drawing();
    void builtWhenShown();
    void lightUnderDarkDesktop();
    void tabOrder();
    void tabPassesOverDisabledButtons_data();
    void tabPassesOverDisabledButtons();
    void keysPressTheFocusedButton_data();
    void keysPressTheFocusedButton();
    void resizingLaysNothingOut();
    void clockText_data();
    void clockText();
    void clockTicks();
    void widths();
    void widthIgnoredWhileMinimizedOrMaximized_data();
    void widthIgnoredWhileMinimizedOrMaximized();
    void keepAboveWithoutWindowManager();

private:
    QWidget *control(const QString &name) const;

    // The window is built on these two objects, and clockTicks() changes the time it shows by
    // setting m_clock. They are declared before m_window so that they are destroyed after it.
    // init() does not remake them: what a test does to the clock lasts into the tests that follow.
    test::ScriptedDialogs m_dialogs;
    test::FixedClock m_clock;
    std::unique_ptr<Morvane> m_window;
};

namespace {

// sys: the colour the style gives the kind of control.
const QColor sys;
// The form's own colours, as opaque RGB. The rows of controls_data() and the pixels of
// drawing_data() both use them, so that a palette entry and the pixel painted from it are held to
// the same value.
const QColor yellow(255, 255, 192);
const QColor white(255, 255, 255);
const QColor red(255, 0, 0);
const QColor blue(0, 0, 255);
const QColor brightYellow(255, 255, 0);

// The font a row expects. An empty face means the window's own font: controls() then compares the
// whole font with the window's and reads neither points nor bold.
struct Font
{
    const char *face;
    double points;
    bool bold;
};
const Font byDefault{"", 0, false};

// Built during static initialisation, since initMain() uses it before there is an application
// object.
const test::OnlyFonts packageFonts{{QStringLiteral("/usr/share/fonts/truetype/liberation2")}, {}};
const QString packageSansSerif = QStringLiteral("Liberation Sans");
// Set by initMain(), where no test is yet running that could fail, and read by initTestCase(),
// which turns a false value into a failure with a message.
bool fontsConfigured = false;

// The Tab key's round through the window.
const QStringList tabRound{
    QStringLiteral("Mémo1"),         QStringLiteral("Mémo2"),       QStringLiteral("choix_semaine"),
    QStringLiteral("semaine"),       QStringLiteral("commentaire"), QStringLiteral("suivant"),
    QStringLiteral("Précédent"),     QStringLiteral("Mémo3"),       QStringLiteral("Nom_pers"),
    QStringLiteral("Tph"),           QStringLiteral("Text1"),       QStringLiteral("Fax"),
    QStringLiteral("Suivant_nom"),   QStringLiteral("choix_nom"),   QStringLiteral("nouveau"),
    QStringLiteral("précédent_nom"), QStringLiteral("sup"),         QStringLiteral("pendule"),
    QStringLiteral("Réduction"),     QStringLiteral("grand"),       QStringLiteral("Text2"),
    QStringLiteral("sup_mémo"),      QStringLiteral("Check1"),      QStringLiteral("date_semaine"),
    QStringLiteral("Portable"),
};

// 15 twips make a pixel, as at 96 dots per inch. The division drops any remainder, but every place
// and size in controls_data() is a multiple of 15: Check1 at 2520, 120 with a side of 255 becomes
// 168, 8 with a side of 17.
QRect pixels(const QRect &twips)
{
    return {twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15};
}

// Adds one row to controls_data(). The values must be streamed in the order in which the columns
// were added there, with the same types, as Qt Test matches them by position.
void row(const char *name,
         const char *kind,
         QRect twips,
         QColor back,
         QColor fore,
         Font font,
         const char *settings,
         const char *text,
         const char *accessibleName)
{
    // Names and texts are read as UTF-8 because some carry accents, such as "Mémo1". The settings
    // are cut at commas, "several lines,scroll bar" giving two entries and "" giving none.
    // controls() looks for whole entries, so a space after the comma would make the second one go
    // unrecognised.
    QTest::newRow(name) << QString::fromUtf8(name) << QString::fromLatin1(kind) << twips << back
                        << fore << QString::fromLatin1(font.face) << font.points << font.bold
                        << QString::fromLatin1(settings).split(u',', Qt::SkipEmptyParts)
                        << QString::fromUtf8(text) << QString::fromUtf8(accessibleName);
}

// The control of the window a widget belongs to (the focus may be in a part of it).
QString controlName(QWidget *widget, const QWidget *window)
{
    // Climbs until the parent is the window, so that the viewport inside a text box gives the text
    // box's name. A null widget, the window itself or a widget of another window runs out of
    // parents and gives an empty name.
    while (widget && widget->parentWidget() != window)
        widget = widget->parentWidget();
    return widget ? widget->objectName() : QString();
}
// What of a control two forms must share, each line headed by the control's name so that a
// difference reads as the control and the values on both sides.
QStringList looksOf(const QWidget *widget)
{
    // builtWhenShown() compares these lists entry by entry, so the order of the lines must be the
    // same on every call and each line must be readable by itself.
    const QString name = widget->objectName();
    QStringList looks{name + QStringLiteral(" class ")
                      + QString::fromLatin1(widget->metaObject()->className())};
    const QRect place = widget->geometry();
    looks << name
                 + QStringLiteral(" geometry %1,%2 %3x%4")
                       .arg(place.x())
                       .arg(place.y())
                       .arg(place.width())
                       .arg(place.height());
    looks << name + QStringLiteral(" font ") + widget->font().toString();
    const QPalette palette = widget->palette();
    // Each colour group is listed with each role, since a control can match while active and
    // differ once disabled or inactive. The brush style is written beside the colour because two
    // brushes of the same colour may still paint differently.
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = QPalette::ColorGroup(group);
            const auto r = QPalette::ColorRole(role);
            looks << name
                         + QStringLiteral(" palette %1/%2 %3 %4")
                               .arg(group)
                               .arg(role)
                               .arg(palette.color(g, r).name(QColor::HexArgb))
                               .arg(palette.brush(g, r).style());
        }
    }
    looks << name + QStringLiteral(" focus policy %1").arg(int(widget->focusPolicy()));
    looks << name + QStringLiteral(" accessible name ") + widget->accessibleName();
    // A label's buddy is named by its object name, not its address: the two windows hold different
    // objects, and only the names can agree. A label with no buddy gives an empty end of line.
    if (auto *label = qobject_cast<const QLabel *>(widget))
        looks << name + QStringLiteral(" buddy ")
                     + (label->buddy() ? label->buddy()->objectName() : QString());
    return looks;
}

// Shows the window as the program does, and waits for the controls beyond the reduced width,
// which are made once it is shown: the form is then whole.
bool showWhole(Morvane &window)
{
    // Exposure alone is not enough, as the controls on the right may not exist yet at that moment.
    // line4 stops being null when they have been made, and qWaitFor() runs the event loop
    // meanwhile. If either wait runs out the result is false, which the callers turn into a
    // failure.
    window.show();
    return QTest::qWaitForWindowExposed(&window)
           && QTest::qWaitFor([&] { return window.controls().line4 != nullptr; });
}

} // namespace

// QTEST_MAIN calls this before it creates the application. fontconfig reads its configuration when
// fonts are first needed, so setting the variable any later could leave the machine's own fonts in
// use.
void TestForm::initMain()
{
    // Static, so that the folder and the file in it last as long as the process. A local object
    // would delete them on return, before the font library had read them.
    static QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("fonts.conf"));
    // The order matters: nothing is written unless the folder could be made and no font is
    // missing. On any failure the variable stays untouched and initTestCase() stops the run, since
    // fonts from elsewhere would make the font checks meaningless.
    fontsConfigured = folder.isValid() && packageFonts.missing().isEmpty()
                      && packageFonts.write(file);
    if (fontsConfigured)
        qputenv("FONTCONFIG_FILE", QFile::encodeName(file));
}

// When this fails, Qt Test runs none of the test functions, so a lack of fonts shows as one clear
// message and not as a long list of wrong families.
void TestForm::initTestCase()
{
    QVERIFY2(fontsConfigured,
             qPrintable(QStringLiteral("the package's fonts (fonts-liberation2, in %1) are needed")
                            .arg(packageFonts.folders.join(u' '))));
}

// Runs before every data row as well: each row of controls() or drawing() has a new window. By the
// time a test body starts, the window is shown and the controls on the right are made, so
// control() can find them.
void TestForm::init()
{
    m_window = std::make_unique<Morvane>(m_dialogs, m_clock);
    QVERIFY(showWhole(*m_window));
}

void TestForm::cleanup()
{
    m_window.reset();
}

// Looks among the window's direct children only, so the inner widgets of a combo box or text box
// cannot be taken for a control. The timer and the data sources are not widgets and cannot be
// found this way. An unknown name is a mistake in the test itself, hence the assertion.
QWidget *TestForm::control(const QString &name) const
{
    auto *found = m_window->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    Q_ASSERT_X(found, "control", qPrintable(name));
    return found;
}

void TestForm::window()
{
    Morvane &w = *m_window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Morvane Dorva"));
    // 4050 × 4815 twips at 1530, 1875 from the screen's top left.
    QCOMPARE(w.geometry(), QRect(102, 125, 270, 321));
    // The yellow is painted only if the window fills its own background, so the flag and the
    // palette entry are both checked.
    QVERIFY(w.autoFillBackground());
    QCOMPARE(w.palette().color(QPalette::Window), yellow);
    // No layout may be set: it would move the controls from their fixed places whenever the window
    // is resized. resizingLaysNothingOut() checks the same rule by its effect.
    QVERIFY(!w.layout());
    QVERIFY(!w.findChild<QMenuBar *>());
    QVERIFY(w.windowFlags().testFlag(Qt::Window));
    QVERIFY(!w.windowFlags().testFlag(Qt::FramelessWindowHint));

    const QIcon icon = w.windowIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.pixmap(32, 32).size(), QSize(32, 32));
    // At a scale of 2, each drawn pixel is a 2 × 2 block of one colour: doubled, not blurred.
    const QImage drawn = icon.pixmap(32, 32).toImage();
    const QImage doubled = icon.pixmap(64, 64).toImage();
    QCOMPARE(doubled.size(), QSize(64, 64));
    // Each pixel of the large icon is compared with the small one's at half its coordinates: (5,
    // 7) must equal (2, 3), as must (4, 6), (5, 6) and (4, 7). Smooth scaling would mix
    // neighbouring colours along the edges and fail here.
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x)
            QCOMPARE(doubled.pixel(x, y), drawn.pixel(x / 2, y / 2));
    }

    // The font the form was laid out with, not the desktop's.
    QCOMPARE(w.font().pointSizeF(), 8.25);
    QVERIFY(!w.font().bold());
    // w.font() holds the font asked for, whereas QFontInfo gives the one found on the machine.
    // Only the second shows that text is really drawn in Liberation Sans.
    QCOMPARE(QFontInfo(w.font()).family(), packageSansSerif);

    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.geometry(), QRect(102, 125, 270, 321));
    QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("Mémo1")));
}

// One row for each control of the form, written out by hand and not taken from form::controls(),
// so that a slip in the form's own table shows as a difference. The column names and types must
// match the QFETCH lines in controls().
void TestForm::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<QColor>("back");
    QTest::addColumn<QColor>("fore");
    QTest::addColumn<QString>("face");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("accessibleName");

    const Font sans975b{"MS Sans Serif", 9.75, true};
    const Font sans825b{"MS Sans Serif", 8.25, true};
    const Font sans12b{"MS Sans Serif", 12, true};
    const Font arial975b{"Arial", 9.75, true};
    const Font arial825b{"Arial", 8.25, true};
    // Stands in the rows of the timer and the data sources, which have no place on the form.
    // controls() returns before it compares geometry for those kinds, so this value is not read.
    const QRect none;

    // One control a row, as the form table lists them: formatted by hand.
    // clang-format off
    // title strip
    row("Label2", "label", {600, 120, 855, 255}, yellow, sys, sans975b, "", "Morvane", "");
    row("Label10", "label", {1800, 120, 735, 255}, yellow, sys, byDefault, "", "Tj visible",
        "");
    row("Check1", "check box", {2520, 120, 255, 255}, yellow, sys, byDefault, "", "",
        "Tj visible");
    row("pendule", "text box", {3120, 120, 855, 315}, white, sys, byDefault, "centred",
        "Text1", "Heure");
    // memo pad
    row("Mémo1", "text box", {120, 480, 2055, 1095}, white, sys, byDefault,
        "several lines,scroll bar", "Text1", "Mémo 1");
    row("Mémo2", "text box", {2280, 480, 1695, 2175}, white, sys, byDefault,
        "several lines,scroll bar", "Text1", "Mémo 2");
    row("Mémo3", "text box", {120, 1680, 2055, 975}, white, sys, byDefault,
        "several lines,scroll bar", "Text1", "Mémo 3");
    row("Text2", "text box", {4200, 480, 3375, 2175}, white, sys, byDefault,
        "several lines,scroll bar", "Text1", "Mémo 4");
    row("Label9", "label", {2280, 2640, 1575, 255}, yellow, blue, byDefault, "centred",
        "www.morvane.fr", "");
    // weekly memo book
    row("Label1", "label", {120, 2880, 735, 255}, yellow, sys, sans825b, "", "Semaine ", "");
    row("semaine", "text box", {960, 2880, 375, 285}, yellow, sys, sans825b,
        "no border,several lines", "Text1", "Semaine");
    row("date_semaine", "text box", {1320, 2880, 975, 285}, yellow, sys, sans825b,
        "no border", "Text3", "Date de la semaine");
    row("commentaire", "text box", {120, 3240, 2055, 1455}, sys, sys, byDefault,
        "several lines,scroll bar", "Text1", "Commentaire de la semaine");
    row("choix_semaine", "combo box", {2280, 3240, 615, 315}, sys, sys, byDefault, "",
        "Combo1", "Choix de la semaine");
    row("Précédent", "command button", {2280, 3720, 615, 255}, sys, sys, byDefault, "",
        "<", "Semaine précédente");
    row("suivant", "command button", {2280, 4080, 615, 255}, sys, sys, byDefault, "", ">",
        "Semaine suivante");
    row("sup_mémo", "command button", {2280, 4440, 615, 255}, sys, sys, arial975b, "", "-",
        "Supprimer le mémo");
    // widths and logo
    row("grand", "command button", {3360, 3240, 375, 255}, sys, sys, byDefault, "", ">>",
        "Largeur étendue");
    row("Réduction", "command button", {3360, 3720, 375, 255}, sys, sys, byDefault, "",
        "<<", "Largeur réduite");
    row("Label8", "label", {3240, 4080, 615, 615}, red, white, arial825b, "", " Dorva", "");
    // the contact panel's red frame: a span with one side of nought
    row("Line1", "line", {4200, 2880, 3360, 0}, sys, red, byDefault, "", "", "");
    row("Line2", "line", {4200, 2880, 0, 1800}, sys, red, byDefault, "", "", "");
    row("Line3", "line", {7560, 2880, 0, 1800}, sys, red, byDefault, "", "", "");
    row("Line4", "line", {4200, 4680, 3360, 0}, sys, red, byDefault, "", "", "");
    // contact panel
    row("Label6", "label", {4320, 3000, 1095, 255}, yellow, sys, byDefault, "", "Choix du nom",
        "");
    row("choix_nom", "combo box", {5520, 3000, 1335, 315}, brightYellow, sys, byDefault, "",
        "", "Choix du nom");
    row("nouveau", "command button", {6960, 3000, 375, 300}, sys, sys, sans12b, "", "+",
        "Nouvelle personne");
    row("Label3", "label", {4320, 3360, 495, 255}, yellow, sys, byDefault, "", "Nom", "");
    row("Nom_pers", "text box", {5160, 3360, 1695, 285}, white, sys, byDefault, "", "", "Nom");
    row("sup", "command button", {6960, 3360, 375, 255}, sys, sys, arial975b, "", "-",
        "Supprimer la personne");
    row("Label4", "label", {4320, 3600, 855, 255}, yellow, sys, byDefault, "", "Téléphone", "");
    row("Tph", "text box", {5160, 3600, 1695, 285}, white, sys, byDefault, "several lines",
        "Text1", "Téléphone");
    row("Label5", "label", {4320, 3840, 615, 255}, yellow, sys, byDefault, "", "E Mail", "");
    row("Text1", "text box", {5160, 3840, 1695, 285}, white, sys, byDefault, "", "Text1",
        "E Mail");
    row("précédent_nom", "command button", {6960, 3960, 375, 255}, sys, sys, byDefault, "",
        "<", "Personne précédente");
    row("Label7", "label", {4320, 4080, 615, 255}, yellow, sys, byDefault, "", "Fax", "");
    row("Fax", "text box", {5160, 4080, 1695, 285}, white, sys, byDefault, "", "Text1", "Fax");
    row("Label11", "label", {4320, 4320, 735, 255}, yellow, sys, byDefault, "", "Portable", "");
    row("Portable", "text box", {5160, 4320, 1695, 285}, white, sys, byDefault, "", "Text1",
        "Portable");
    row("Suivant_nom", "command button", {6960, 4320, 375, 255}, sys, sys, byDefault, "",
        ">", "Personne suivante");
    // never shown
    row("Timer1", "timer", none, sys, sys, byDefault, "", "", "");
    row("Data1", "data source", none, sys, sys, byDefault, "", "", "");
    row("Data2", "data source", none, sys, sys, byDefault, "", "", "");
    row("Data3", "data source", none, sys, sys, byDefault, "", "", "");
    // clang-format on
}

// A dark desktop palette, as a dark theme gives the application, before and after the window
// is made: every control keeps dark text on the form's light colours, in every colour group.
void TestForm::lightUnderDarkDesktop()
{
    // The application's palette is shared by the whole process, so it is kept here and put back at
    // the end for the tests that follow.
    const QPalette desktop = QApplication::palette();
    QPalette dark;
    // Dark backgrounds with near-white text. If a control took its text colour from here its grey
    // would be 238, well over the limit of 128 checked below.
    for (const auto &[role, colour] : {std::pair{QPalette::Window, 0xff353535u},
                                       {QPalette::WindowText, 0xffeeeeeeu},
                                       {QPalette::Base, 0xff2a2a2au},
                                       {QPalette::Text, 0xffeeeeeeu},
                                       {QPalette::Button, 0xff444444u},
                                       {QPalette::ButtonText, 0xffeeeeeeu},
                                       {QPalette::Highlight, 0xff1e4f80u},
                                       {QPalette::HighlightedText, 0xffeeeeeeu}})
        dark.setColor(role, QColor::fromRgb(colour));
    // A failed QCOMPARE or QVERIFY in here returns from the lambda alone, so the test goes on
    // after it to the line that restores the desktop's palette.
    const auto check = [](const Morvane &window) {
        const QPalette light = form::palette();
        for (const form::ControlSpec &row : form::controls()) {
            auto *widget = window.findChild<QWidget *>(QString::fromUtf8(row.name));
            // The timer and the data sources are not widgets, so the search gives null for them.
            // Lines are passed over because their Window colour is the colour of the line itself
            // and not one of the light palette's.
            if (!widget || row.kind == form::Kind::Line)
                continue;
            for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                const QPalette &p = widget->palette();
                for (const auto role : {QPalette::ButtonText,
                                        QPalette::Button,
                                        QPalette::Highlight,
                                        QPalette::HighlightedText,
                                        QPalette::Light,
                                        QPalette::Mid,
                                        QPalette::Dark,
                                        QPalette::Shadow})
                    QCOMPARE(p.color(group, role), light.color(group, role));
                // A zero means that the row gives no text colour of its own, and only then must
                // the light palette's show through. Label9, with its blue, is left out of these
                // two comparisons. The same goes for back and the Base role below.
                if (row.fore == 0) {
                    QCOMPARE(p.color(group, QPalette::Text), light.color(group, QPalette::Text));
                    QCOMPARE(p.color(group, QPalette::WindowText),
                             light.color(group, QPalette::WindowText));
                }
                if (row.back == 0)
                    QCOMPARE(p.color(group, QPalette::Base), light.color(group, QPalette::Base));
                // Holds for every control, whatever colours it has: Label8's white is in
                // WindowText, the role labels use for their text, and so does not affect the Text
                // role read here. The row's name is the message, as the loop would otherwise not
                // say which control failed.
                QVERIFY2(qGray(p.color(group, QPalette::Text).rgb()) < 128, row.name);
            }
        }
    };

    QApplication::setPalette(dark);
    {
        Morvane window(m_dialogs, m_clock);
        QVERIFY(showWhole(window));
        check(window);
    }
    Morvane window(m_dialogs, m_clock);
    QVERIFY(showWhole(window));
    QApplication::setPalette(dark);
    check(window);
    QApplication::setPalette(desktop);
    QCOMPARE(form::palette().color(QPalette::Window), yellow);
}

void TestForm::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, twips);
    QFETCH(QColor, back);
    QFETCH(QColor, fore);
    QFETCH(QString, face);
    QFETCH(double, points);
    QFETCH(bool, bold);
    QFETCH(QStringList, settings);
    QFETCH(QString, text);
    QFETCH(QString, accessibleName);

    Morvane &w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    // Searches for a QObject and not a QWidget, since the timer and the data sources are children
    // of the window without being widgets.
    QObject *object = w.findChild<QObject *>(name);
    QVERIFY2(object, qPrintable(name));
    if (kind == u"timer") {
        auto *timer = qobject_cast<QTimer *>(object);
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 1000);
        // The timer must already be running, repeatedly and once a second: clockTicks() depends on
        // it, as the clock's text changes at a tick.
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        return;
    }
    if (kind == u"data source") {
        QVERIFY(!object->isWidgetType());
        // The class is tested by its name, so its header is not needed here. The name must be
        // written with its namespaces, as the class is registered with Qt's meta-object system.
        QVERIFY(object->inherits("morvane::data::DataSource"));
        return;
    }

    auto *widget = qobject_cast<QWidget *>(object);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), &w);
    // True even for controls beyond the window's right edge: Qt counts a child as visible when it
    // and its parents are shown, wherever it lies.
    QVERIFY(widget->isVisible());
    QVERIFY(widget->isEnabled());

    QRect expected = pixels(twips);
    // A line's span in twips has one side of nought, which would be an empty widget. Line1 gives
    // 224 by 0 pixels and becomes 225 by 1, covering x from 280 to 504. Its last pixel is thus the
    // first of Line3, and the frame's corners close.
    if (kind == u"line") {
        // One pixel wide, from one end of the span to the other, both ends drawn.
        expected.setWidth(expected.width() + 1);
        expected.setHeight(expected.height() + 1);
    }
    QCOMPARE(widget->geometry(), expected);

    // Colours: back and text roles by kind; "sys" is the style's colour for the kind.
    QPalette::ColorRole backRole = QPalette::Base;
    // These are the roles for text boxes and combo boxes, and the branches below replace them for
    // the other kinds. A colour set in the wrong role would not be painted, so the role is part of
    // what is checked.
    QPalette::ColorRole foreRole = QPalette::Text;
    if (kind == u"label" || kind == u"check box" || kind == u"line") {
        backRole = QPalette::Window;
        foreRole = QPalette::WindowText;
        QCOMPARE(widget->backgroundRole(), QPalette::Window);
        QVERIFY(widget->autoFillBackground());
    } else if (kind == u"command button") {
        backRole = QPalette::Button;
        foreRole = QPalette::ButtonText;
    }
    // The form's own light colours, not the desktop's.
    const QPalette standard = form::palette();
    // A line is a plain widget filled with its background, so the colour the row gives as its
    // foreground is found in the Window role.
    if (kind == u"line") {
        QCOMPARE(widget->palette().color(QPalette::Window), fore);
    } else {
        // An invalid colour, as sys is, stands for the form's standard palette. The fallback uses
        // the role picked above, so a button is compared with the standard Button colour and a
        // text box with Base.
        QCOMPARE(widget->palette().color(backRole),
                 back.isValid() ? back : standard.color(backRole));
        QCOMPARE(widget->palette().color(foreRole),
                 fore.isValid() ? fore : standard.color(foreRole));
    }

    if (kind != u"line") {
        if (face.isEmpty()) {
            QCOMPARE(widget->font(), w.font());
        } else {
            QCOMPARE(widget->font().pointSizeF(), points);
            QCOMPARE(widget->font().bold(), bold);
            QVERIFY(!widget->font().italic());
            // Both "MS Sans Serif" and "Arial" must end up in the same family here. The size and
            // the weight are read from the requested font, the family from the one really used.
            QCOMPARE(QFontInfo(widget->font()).family(), packageSansSerif);
        }
    }

    // Whole entries of the list are matched, not parts of the text. For a text box, "several
    // lines" also decides the widget's class: QPlainTextEdit with it, QLineEdit without.
    const bool severalLines = settings.contains(u"several lines");
    const bool scrollBar = settings.contains(u"scroll bar");
    const bool noBorder = settings.contains(u"no border");
    const bool centred = settings.contains(u"centred");
    if (kind == u"label") {
        auto *label = qobject_cast<QLabel *>(widget);
        QVERIFY(label);
        QCOMPARE(label->text(), text);
        QVERIFY(label->wordWrap());
        QCOMPARE(label->frameShape(), QFrame::NoFrame);
        QCOMPARE(label->alignment() & Qt::AlignVertical_Mask, Qt::Alignment(Qt::AlignTop));
        QCOMPARE(label->alignment() & Qt::AlignHorizontal_Mask,
                 Qt::Alignment(centred ? Qt::AlignHCenter : Qt::AlignLeft));
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    } else if (kind == u"text box" && severalLines) {
        auto *box = qobject_cast<QPlainTextEdit *>(widget);
        QVERIFY(box);
        QCOMPARE(box->toPlainText(), text);
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        // The bar is either always there or never, so the width left for text, and with it the
        // line breaks, does not change as text is typed. Tph and semaine take several lines but
        // have no bar.
        QCOMPARE(box->verticalScrollBarPolicy(),
                 scrollBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        QCOMPARE(box->verticalScrollBar()->isVisible(), scrollBar);
        QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(box->frameShape() == QFrame::NoFrame, noBorder);
        // By default a QPlainTextEdit types a tab character when Tab is pressed. Without this
        // setting the focus would stay in Mémo1 and the round in tabOrder() would never leave it.
        QVERIFY(box->tabChangesFocus());
    } else if (kind == u"text box") {
        auto *box = qobject_cast<QLineEdit *>(widget);
        QVERIFY(box);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->hasFrame(), !noBorder);
        QCOMPARE(box->alignment() & Qt::AlignHorizontal_Mask,
                 Qt::Alignment(centred ? Qt::AlignHCenter : Qt::AlignLeft));
    } else if (kind == u"combo box") {
        auto *combo = qobject_cast<QComboBox *>(widget);
        QVERIFY(combo);
        QVERIFY(combo->isEditable());
        // The list is empty although a text shows: in an editable combo box the text lives in the
        // edit field and needs no item behind it. choix_semaine therefore starts with "Combo1" and
        // a count of 0.
        QCOMPARE(combo->count(), 0);
        QCOMPARE(combo->currentText(), text);
        // The edit field is a widget with a palette of its own and covers most of the combo box,
        // so the row's back colour has to reach it as well.
        QCOMPARE(combo->lineEdit()->palette().color(QPalette::Base),
                 back.isValid() ? back : standard.color(QPalette::Base));
    } else if (kind == u"command button") {
        auto *button = qobject_cast<QPushButton *>(widget);
        QVERIFY(button);
        QCOMPARE(button->text(), text);
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    } else if (kind == u"check box") {
        auto *check = qobject_cast<QCheckBox *>(widget);
        QVERIFY(check);
        QCOMPARE(check->text(), text);
        QVERIFY(!check->isChecked());
    } else {
        // Reached by lines, and by any kind misspelt in the table, which fails on this comparison
        // with the wrong word shown.
        QCOMPARE(kind, QStringLiteral("line"));
        // The class must be QWidget itself and not one derived from it, which shows that the line
        // has no painting code of its own and is drawn by its background alone.
        QCOMPARE(widget->metaObject(), &QWidget::staticMetaObject);
        QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    }

    if (kind != u"label" && kind != u"line") {
        // Labels and lines are left out, as they take no focus. The condition tests the Tab bit
        // alone, so a control that also takes the focus by click or wheel passes.
        QVERIFY(widget->focusPolicy() & Qt::TabFocus);
        QCOMPARE(widget->accessibleName(), accessibleName);
        // What a screen reader is told: a combo box is announced by its edit field.
        QWidget *announced = widget;
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            announced = combo->lineEdit();
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(announced);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), accessibleName);
    }
}

// Each pixel lies where two controls overlap by a single row or column. Label10 covers x from 120
// to 168 and Check1 starts at 168. Mémo2 ends on row 176, where Label9 begins. Label4 ends at
// column 344, where Tph begins.
void TestForm::stackedAboveLabelsAndLines_data()
{
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QString>("above");
    QTest::addColumn<QString>("below");

    QTest::newRow("Check1 over Label10") << QPoint(168, 16) << "Check1"
                                         << "Label10";
    QTest::newRow("Mémo2 over Label9") << QPoint(200, 176) << "Mémo2"
                                       << "Label9";
    QTest::newRow("Tph over Label4") << QPoint(344, 250) << "Tph"
                                     << "Label4";
}

void TestForm::stackedAboveLabelsAndLines()
{
    QFETCH(QPoint, pixel);
    QFETCH(QString, above);
    QFETCH(QString, below);

    Morvane &w = *m_window;
    // childAt() finds nothing outside the window, and Tph's pixel at x = 344 lies beyond the
    // opening width of 270, so the window is widened first.
    w.resize(600, w.height());
    // Both controls must really hold the pixel. Otherwise the result of childAt() would prove
    // nothing about which one lies on top.
    QVERIFY(control(below)->geometry().contains(pixel));
    QVERIFY(control(above)->geometry().contains(pixel));
    QCOMPARE(controlName(w.childAt(pixel), &w), above);

    // And throughout: every control that takes the focus lies above every label and line.
    qsizetype highestLow = -1;
    // Starts one past the last index, as highestLow starts at -1, so the final comparison also
    // holds if one of the two groups is empty.
    qsizetype lowestHigh = w.children().size();
    // Qt keeps sibling widgets in this list from the bottom of the stack to the top, so a higher
    // index means nearer the user. Objects that are not widgets are skipped but keep their index,
    // which does not disturb the order of the others.
    const QObjectList children = w.children();
    for (qsizetype i = 0; i < children.size(); ++i) {
        const auto *child = qobject_cast<QWidget *>(children.at(i));
        if (!child)
            continue;
        if (child->focusPolicy() == Qt::NoFocus)
            highestLow = i;
        else
            lowestHigh = std::min(lowestHigh, i);
    }
    QVERIFY(highestLow < lowestHigh);
}

// Places are chosen clear of text: (300, 309) lies between the bottom of Portable at 306 and Line4
// at 312, and (183, 22) is near the right end of Check1, away from its box. The corners (280, 192)
// and (504, 312) are red only if both ends of a line are drawn, and (505, 250) is the first column
// to the right of Line3.
void TestForm::drawing_data()
{
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QColor>("colour");

    QTest::newRow("window's face") << QPoint(4, 4) << yellow;
    QTest::newRow("inside the contact panel") << QPoint(300, 309) << yellow;
    QTest::newRow("beside Check1's box") << QPoint(183, 22) << yellow;
    QTest::newRow("Label8's red") << QPoint(250, 309) << red;
    QTest::newRow("Line1") << QPoint(400, 192) << red;
    QTest::newRow("Line2") << QPoint(280, 250) << red;
    QTest::newRow("Line3") << QPoint(504, 250) << red;
    QTest::newRow("Line4") << QPoint(400, 312) << red;
    QTest::newRow("top left corner") << QPoint(280, 192) << red;
    QTest::newRow("bottom right corner") << QPoint(504, 312) << red;
    QTest::newRow("outside the frame") << QPoint(505, 250) << yellow;
}

void TestForm::drawing()
{
    QFETCH(QPoint, pixel);
    QFETCH(QColor, colour);

    Morvane &w = *m_window;
    // Wide enough for the rightmost pixel tested, at x = 505. The window opens 270 pixels wide,
    // and a pixel outside the grabbed image has no valid colour.
    w.resize(545, w.height());
    const QImage image = w.grab().toImage();
    // The pixels are given in window coordinates, while the image has more pixels on a scaled
    // screen: at a ratio of 2, (280, 192) is read at (560, 384).
    QCOMPARE(image.pixelColor((QPointF(pixel) * image.devicePixelRatio()).toPoint()), colour);
}

void TestForm::builtWhenShown()
{
    // What lies beyond the reduced width waits for the window to be shown, then the form is
    // whole, the same as another window's: same controls, stacking, places, looks and names.
    Morvane later(m_dialogs, m_clock);
    // The order of children() is the stacking order, so comparing two of these lists index by
    // index compares the stacking along with the controls themselves.
    const auto widgetsOf = [](const QWidget &window) {
        QList<QWidget *> widgets;
        for (QObject *child : window.children()) {
            if (auto *widget = qobject_cast<QWidget *>(child))
                widgets << widget;
        }
        return widgets;
    };
    // later has not been shown yet, so both sides of the rule can be checked: controls within the
    // opening width must exist already, and the others must not.
    for (const form::ControlSpec &row : form::controls()) {
        if (row.kind == form::Kind::Timer || row.kind == form::Kind::DataSource)
            continue;
        const QString name = QString::fromUtf8(row.name);
        auto *made = later.findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
        if (!form::madeOutOfView(row)) {
            QVERIFY2(made, qPrintable(name));
            continue;
        }
        QVERIFY2(!made, qPrintable(name));
        // What is made late must begin at or beyond the right edge, or a gap would be seen when
        // the window first appears. Line2 and Text2 begin at 280 while the window is 270 wide.
        QVERIFY2(form::pixelRect(row).left() >= later.width(), qPrintable(name));
    }

    later.show();
    QTRY_VERIFY(later.findChild<QWidget *>(QStringLiteral("Portable")));
    const QList<QWidget *> other = widgetsOf(*m_window);
    const QList<QWidget *> whenShown = widgetsOf(later);
    // Compared first, because a mismatch ends the test here and the loop below can then use one
    // index for both lists.
    QCOMPARE(whenShown.size(), other.size());
    for (qsizetype i = 0; i < other.size(); ++i) {
        QCOMPARE(looksOf(whenShown.at(i)), looksOf(other.at(i)));
        QVERIFY2(whenShown.at(i)->isVisible(), qPrintable(whenShown.at(i)->objectName()));
    }
    // The pointers the program uses must be filled in too, not just the widgets found by name.
    // data3 is not a widget, so the comparison above does not cover it.
    QVERIFY(later.controls().data3 && later.controls().nomPers && later.controls().line4);
}

void TestForm::tabOrder()
{
    Morvane &w = *m_window;
    // The application has a focus widget only while one of its windows is active, so the wait
    // comes before the first look at the focus.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(controlName(QApplication::focusWidget(), &w), tabRound.first());

    QStringList forward;
    for (qsizetype i = 0; i < tabRound.size(); ++i) {
        // The key goes to whichever widget has the focus at that moment, as it would from a real
        // keyboard. A fixed receiver would repeat the same single step.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward << controlName(QApplication::focusWidget(), &w);
    }
    // Round the whole window and back to Mémo1.
    QCOMPARE(forward, tabRound.mid(1) << tabRound.first());

    QStringList backward;
    for (qsizetype i = 0; i < tabRound.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        backward << controlName(QApplication::focusWidget(), &w);
    }
    // Starting on Mémo1, the first step back reaches Portable and the last one returns to Mémo1,
    // which is exactly the list read from its end.
    QStringList reversed(tabRound.rbegin(), tabRound.rend());
    QCOMPARE(backward, reversed);
}

// In the round, sup stands between précédent_nom and pendule, and sup_mémo between Text2 and
// Check1. With the button disabled, Tab and its reverse must go from one neighbour to the other.
void TestForm::tabPassesOverDisabledButtons_data()
{
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("to");

    const QStringList sup{QStringLiteral("sup")};
    const QStringList supMemo{QStringLiteral("sup_mémo")};
    QTest::newRow("sup, forwards") << sup << "précédent_nom" << int(Qt::Key_Tab) << "pendule";
    QTest::newRow("sup, backwards") << sup << "pendule" << int(Qt::Key_Backtab) << "précédent_nom";
    QTest::newRow("sup_mémo, forwards") << supMemo << "Text2" << int(Qt::Key_Tab) << "Check1";
    QTest::newRow("sup_mémo, backwards") << supMemo << "Check1" << int(Qt::Key_Backtab) << "Text2";
    // An empty list asks the test to disable both buttons and enable them again, after which Tab
    // must stop at sup as before: the button has kept its place in the round.
    QTest::newRow("both, enabled again")
        << QStringList() << "précédent_nom" << int(Qt::Key_Tab) << "sup";
}

void TestForm::tabPassesOverDisabledButtons()
{
    QFETCH(QStringList, disabled);
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(QString, to);

    Morvane &w = *m_window;
    if (disabled.isEmpty()) {
        for (const char *name : {"sup", "sup_mémo"}) {
            control(QString::fromUtf8(name))->setEnabled(false);
            control(QString::fromUtf8(name))->setEnabled(true);
        }
    }
    for (const QString &name : disabled)
        control(name)->setEnabled(false);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Starts from the given control directly and not by tabbing from Mémo1, so a fault elsewhere
    // in the round does not affect these rows.
    control(from)->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QCOMPARE(controlName(QApplication::focusWidget(), &w), to);
}

// The keypad's Enter is a key code of its own and comes with the keypad modifier, so it has its
// own row. Ctrl+Enter expects 0 clicks: a handler that looked at the key and ignored the modifiers
// would fail there.
void TestForm::keysPressTheFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("clicks");

    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << 1;
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << 1;
    QTest::newRow("Enter of the keypad") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
    QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0;
}

// Every button of the form, pressed with the keyboard while it has the focus.
void TestForm::keysPressTheFocusedButton()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, clicks);

    Morvane &w = *m_window;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    int buttons = 0;
    for (const form::ControlSpec &row : form::controls()) {
        if (row.kind != form::Kind::Button)
            continue;
        ++buttons;
        auto *button = qobject_cast<QPushButton *>(control(QString::fromUtf8(row.name)));
        QVERIFY(button);
        // A new spy for each button, so its count starts at nought and cannot take in clicks of
        // the buttons before it.
        QSignalSpy clicked(button, &QPushButton::clicked);
        button->setFocus(Qt::TabFocusReason);
        // setFocus() has no effect on a disabled button, so this confirms that the key below goes
        // to a button that holds the focus. All the buttons share one window, so each is tried in
        // whatever state the earlier clicks left.
        QCOMPARE(QApplication::focusWidget(), button);
        QTest::keyClick(button, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The button's name beside its count, so that a failure says which button it was.
        QCOMPARE(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.name)).arg(clicked.count()),
                 QStringLiteral("%1: %2").arg(QString::fromUtf8(row.name)).arg(clicks));
    }
    // Guards the loop itself: with no button rows in the form's table it would pass without
    // testing anything.
    QCOMPARE(buttons, 9);
}

void TestForm::resizingLaysNothingOut()
{
    Morvane &w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QHash<QString, QRect> places;
    for (QWidget *child : w.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        places.insert(child->objectName(), child->geometry());
    // 25 controls that take the focus, 11 labels and 4 lines. The places are stored by name, so
    // two children with the same name would also show here as a smaller count.
    QCOMPARE(places.size(), 40);

    // One size larger than the whole form and one smaller than the opening size, so that both
    // stretching and squeezing would be noticed.
    for (const QSize &size : {QSize(900, 700), QSize(120, 90)}) {
        w.resize(size);
        QTRY_COMPARE(w.size(), size);
        for (QWidget *child : w.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            QCOMPARE(child->geometry(), places.value(child->objectName()));
    }
}

void TestForm::clockText_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("text");

    // The expected texts have no time zone, although a locale's long time format can carry one.
    // Midnight is the case where the two clocks differ most: "00:00:00" in French, and 12 with AM
    // in American English.
    const QLocale fr(QLocale::French, QLocale::France);
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("fr_FR afternoon") << fr << QTime(14, 5, 9) << "14:05:09";
    QTest::newRow("fr_FR midnight") << fr << QTime(0, 0, 0) << "00:00:00";
    QTest::newRow("en_US afternoon") << us << QTime(14, 5, 9) << "2:05:09 PM";
    QTest::newRow("en_US just after midnight") << us << QTime(0, 0, 1) << "12:00:01 AM";
    // Zones set apart by a comma, or written before the time.
    QTest::newRow("be_BY") << QLocale(QLocale::Belarusian, QLocale::Belarus) << QTime(14, 5, 9)
                           << "14:05:09";
    // The locale's own digits are kept, so the text is compared in Burmese numerals.
    QTest::newRow("my_MM") << QLocale(QLocale::Burmese, QLocale::Myanmar) << QTime(14, 5, 9)
                           << QString::fromUtf8("၁၄:၀၅:၀၉");
    QTest::newRow("fr_CA, literals kept")
        << QLocale(QLocale::French, QLocale::Canada) << QTime(14, 5, 9) << "14 h 05 min 09 s";
}

void TestForm::clockText()
{
    QFETCH(QLocale, locale);
    QFETCH(QTime, time);
    QFETCH(QString, text);

    // The namespace is needed: inside this class the bare name would find the test slot itself,
    // which takes no arguments.
    QCOMPARE(window::clockText(time, locale), text);
}

void TestForm::clockTicks()
{
    // The test runs under LC_ALL=fr_FR.UTF-8.
    QCOMPARE(QLocale::system().name(), QStringLiteral("fr_FR"));
    auto *pendule = qobject_cast<QLineEdit *>(control(QStringLiteral("pendule")));
    // The box still holds its text from creation, because it is filled by the timer's first tick
    // and not when the window is made. This has to be read before the event loop has run for the
    // timer's full second.
    QCOMPARE(pendule->text(), QStringLiteral("Text1"));
    // Two and a half seconds leave room for two ticks of the one-second timer, so a late tick on a
    // busy machine does not fail the test.
    QTRY_COMPARE_WITH_TIMEOUT(pendule->text(), QStringLiteral("14:05:09"), 2500);
    // Setting the clock changes nothing on screen by itself. The next tick reads it, which is why
    // the text is waited for again.
    m_clock.set(QDateTime(QDate(2024, 3, 15), QTime(14, 5, 10)));
    QTRY_COMPARE_WITH_TIMEOUT(pendule->text(), QStringLiteral("14:05:10"), 2500);
}

void TestForm::widths()
{
    Morvane &w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect opening = w.geometry();
    // The offscreen platform draws a frame of its own, which the client width does not follow.
    QVERIFY(w.frameGeometry().width() - w.width() != 2 * designerBorderTwips / 15);

    auto *grand = qobject_cast<QPushButton *>(control(QStringLiteral("grand")));
    auto *reduction = qobject_cast<QPushButton *>(control(QStringLiteral("Réduction")));
    // Each button is pressed twice running, as the second press must leave the width alone: it
    // sets a width and does not switch between two. The last entry widens the window again after
    // it has been reduced.
    for (auto [button, twips] : {std::pair{grand, 8200},
                                 std::pair{grand, 8200},
                                 std::pair{reduction, 4320},
                                 std::pair{reduction, 4320},
                                 std::pair{grand, 8200}}) {
        QTest::mouseClick(button, Qt::LeftButton);
        // The twips are an outer width, from which 120 are taken for the border. 8200 gives 8080 /
        // 15 = 538.67, rounded to 539, and 4320 gives exactly 280, so the columns run from 0 to
        // 279 and Line2 at 280 stays just out of view.
        QTRY_COMPARE(w.width(), qRound((twips - 120) / 15.0));
        // Only the right edge may move. The place and the height are compared with those at
        // opening after every click, so a drift that built up over several clicks would also show.
        QCOMPARE(w.geometry().topLeft(), opening.topLeft());
        QCOMPARE(w.height(), opening.height());
    }
}

void TestForm::widthIgnoredWhileMinimizedOrMaximized_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("minimized") << int(Qt::WindowMinimized);
    QTest::newRow("maximized") << int(Qt::WindowMaximized);
}

void TestForm::widthIgnoredWhileMinimizedOrMaximized()
{
    QFETCH(int, state);

    Morvane &w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.setWindowState(Qt::WindowState(state));
    // The change of state may arrive through the event loop, so the size is taken only after the
    // window reports it. Taken earlier, it could be the normal size and differ from the later one
    // for no fault of the buttons.
    QTRY_VERIFY(w.windowState() & Qt::WindowState(state));
    const QSize before = w.size();
    // Both buttons are pressed, because one of the two widths might happen to match the current
    // size and hide a resize.
    QTest::mouseClick(qobject_cast<QPushButton *>(control(QStringLiteral("grand"))), Qt::LeftButton);
    QTest::mouseClick(qobject_cast<QPushButton *>(control(QStringLiteral("Réduction"))),
                      Qt::LeftButton);
    QCOMPARE(w.size(), before);
    QVERIFY(w.windowState() & Qt::WindowState(state));
    QVERIFY(w.isVisible());
}

void TestForm::keepAboveWithoutWindowManager()
{
    // Without an X window manager to ask, the flag goes on the native window, which stays the
    // same window in the same place.
    Morvane &w = *m_window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Changing the flags through the QWidget would hide the window and could make a new native
    // one. The id and the place are kept so that such a change would be noticed.
    const WId id = w.winId();
    const QRect place = w.geometry();
    auto *check = qobject_cast<QCheckBox *>(control(QStringLiteral("Check1")));
    // On, off and on again: the flag has to be cleared as well as set, and set once more after it
    // was cleared.
    for (bool checked : {true, false, true}) {
        // Check1 has no text of its own, so the click is aimed at the box drawn at its left end,
        // halfway down.
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));
        QCOMPARE(check->isChecked(), checked);
        // Read from the native window's handle, which is where the flag has to arrive to have an
        // effect.
        QCOMPARE(w.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint), checked);
        QCOMPARE(w.winId(), id);
        QCOMPARE(w.geometry(), place);
    }
}

// Creates the QApplication that widgets need, after calling initMain(), and then runs the slots.
// The include after it brings in the meta-object code, which a Q_OBJECT class defined in a source
// file needs.
QTEST_MAIN(TestForm)
#include "tst_form.moc"
