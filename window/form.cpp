#include "window/form.h"

#include "view/controls.h"
#include "window/platformhabits.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace morvane::window::form {

namespace {

using enum Kind;
using view::Controls;

constexpr QRgb system = 0;
constexpr QRgb yellow = windowBack;
constexpr QRgb white = 0xffffffff;
constexpr QRgb red = 0xffff0000;
constexpr QRgb blue = 0xff0000ff;
constexpr QRgb brightYellow = 0xffffff00;

constexpr qreal plainTextMargin = 2;

constexpr FontSpec none{};
constexpr FontSpec sans975b{"MS Sans Serif", 9.75, true};
constexpr FontSpec sans825b{"MS Sans Serif", 8.25, true};
constexpr FontSpec sans12b{"MS Sans Serif", 12, true};
constexpr FontSpec arial975b{"Arial", 9.75, true};
constexpr FontSpec arial825b{"Arial", 8.25, true};
constexpr FontSpec windowFace{"MS Sans Serif", 8.25, false};

// Keeps a control made from the table in its member of Controls, of the member's own type.
template<auto member>
void keep(Controls &controls, QObject *control)
{
    using Pointer = std::remove_reference_t<decltype(controls.*member)>;
    controls.*member = qobject_cast<Pointer>(control);
    Q_ASSERT_X(controls.*member, "form", "a control of another kind than its member");
}

// One control a row, as a designer file lists them: formatted by hand.
// clang-format off
constexpr ControlSpec table[] = {
    // name, kind, text, left, top, width, height, back, fore, font, options, tab index,
    // accessible name, where the window keeps it, the data source and field it is bound to
    {"Label2", Label, "Morvane", 600, 120, 855, 255, yellow, system, sans975b, None, 9, nullptr,
     keep<&Controls::label2>},
    {"Label10", Label, "Tj visible", 1800, 120, 735, 255, yellow, system, none, None, 32, nullptr,
     keep<&Controls::label10>},
    {"Check1", CheckBox, "", 2520, 120, 255, 255, yellow, system, none, None, 31, "Tj visible",
     keep<&Controls::check1>},
    {"pendule", TextBox, "Text1", 3120, 120, 855, 315, white, system, none, Centred, 25, "Heure",
     keep<&Controls::pendule>},
    {"Mémo1", TextBox, "Text1", 120, 480, 2055, 1095, white, system, none,
     MultiLine | VScroll, 0, "Mémo 1", keep<&Controls::memo1>, "Data1", "mémo1"},
    {"Mémo2", TextBox, "Text1", 2280, 480, 1695, 2175, white, system, none,
     MultiLine | VScroll, 1, "Mémo 2", keep<&Controls::memo2>, "Data1", "Mémo2"},
    {"Mémo3", TextBox, "Text1", 120, 1680, 2055, 975, white, system, none,
     MultiLine | VScroll, 8, "Mémo 3", keep<&Controls::memo3>, "Data1", "Mémo3"},
    {"Text2", TextBox, "Text1", 4200, 480, 3375, 2175, white, system, none,
     MultiLine | VScroll, 28, "Mémo 4", keep<&Controls::text2>, "Data1", "Mémo4"},
    {"Label9", Label, "www.morvane.fr", 2280, 2640, 1575, 255, yellow, blue, none,
     Centred, 30, nullptr, keep<&Controls::label9>},
    {"Label1", Label, "Semaine ", 120, 2880, 735, 255, yellow, system, sans825b, None, 7, nullptr,
     keep<&Controls::label1>},
    {"semaine", TextBox, "Text1", 960, 2880, 375, 285, yellow, system, sans825b,
     MultiLine | NoBorder, 3, "Semaine", keep<&Controls::semaine>, "Data2", "Semaine"},
    {"date_semaine", TextBox, "Text3", 1320, 2880, 975, 285, yellow, system, sans825b,
     NoBorder, 33, "Date de la semaine", keep<&Controls::dateSemaine>},
    {"commentaire", TextBox, "Text1", 120, 3240, 2055, 1455, system, system, none,
     MultiLine | VScroll, 4, "Commentaire de la semaine",
     keep<&Controls::commentaire>, "Data2", "Commentaire"},
    {"choix_semaine", ComboBox, "Combo1", 2280, 3240, 615, 315, system, system, none,
     None, 2, "Choix de la semaine", keep<&Controls::choixSemaine>},
    {"Précédent", Button, "<", 2280, 3720, 615, 255, system, system, none,
     None, 6, "Semaine précédente", keep<&Controls::precedent>},
    {"suivant", Button, ">", 2280, 4080, 615, 255, system, system, none,
     None, 5, "Semaine suivante", keep<&Controls::suivant>},
    {"sup_mémo", Button, "-", 2280, 4440, 615, 255, system, system, arial975b,
     None, 29, "Supprimer le mémo", keep<&Controls::supMemo>},
    {"grand", Button, ">>", 3360, 3240, 375, 255, system, system, none,
     None, 27, "Largeur étendue", keep<&Controls::grand>},
    {"Réduction", Button, "<<", 3360, 3720, 375, 255, system, system, none,
     None, 26, "Largeur réduite", keep<&Controls::reduction>},
    {"Label8", Label, " Dorva", 3240, 4080, 615, 615, red, white, arial825b, None, 24, nullptr,
     keep<&Controls::label8>},
    {"Line1", Line, "", 4200, 2880, 3360, 0, system, red, none, None, -1, nullptr,
     keep<&Controls::line1>},
    {"Line2", Line, "", 4200, 2880, 0, 1800, system, red, none, None, -1, nullptr,
     keep<&Controls::line2>},
    {"Line3", Line, "", 7560, 2880, 0, 1800, system, red, none, None, -1, nullptr,
     keep<&Controls::line3>},
    {"Line4", Line, "", 4200, 4680, 3360, 0, system, red, none, None, -1, nullptr,
     keep<&Controls::line4>},
    {"Label6", Label, "Choix du nom", 4320, 3000, 1095, 255, yellow, system, none,
     None, 22, nullptr, keep<&Controls::label6>},
    {"choix_nom", ComboBox, "", 5520, 3000, 1335, 315, brightYellow, system, none,
     None, 15, "Choix du nom", keep<&Controls::choixNom>},
    {"nouveau", Button, "+", 6960, 3000, 375, 300, system, system, sans12b,
     None, 16, "Nouvelle personne", keep<&Controls::nouveau>},
    {"Label3", Label, "Nom", 4320, 3360, 495, 255, yellow, system, none, None, 18, nullptr,
     keep<&Controls::label3>},
    {"Nom_pers", TextBox, "", 5160, 3360, 1695, 285, white, system, none, None, 10, "Nom",
     keep<&Controls::nomPers>, "Data3", "Nom_pers"},
    {"sup", Button, "-", 6960, 3360, 375, 255, system, system, arial975b,
     None, 21, "Supprimer la personne", keep<&Controls::sup>},
    {"Label4", Label, "Téléphone", 4320, 3600, 855, 255, yellow, system, none, None, 19, nullptr,
     keep<&Controls::label4>},
    {"Tph", TextBox, "Text1", 5160, 3600, 1695, 285, white, system, none,
     MultiLine, 11, "Téléphone", keep<&Controls::tph>, "Data3", "Tph"},
    {"Label5", Label, "E Mail", 4320, 3840, 615, 255, yellow, system, none, None, 20, nullptr,
     keep<&Controls::label5>},
    {"Text1", TextBox, "Text1", 5160, 3840, 1695, 285, white, system, none, None, 12, "E Mail",
     keep<&Controls::text1>, "Data3", "E_mail"},
    {"précédent_nom", Button, "<", 6960, 3960, 375, 255, system, system, none,
     None, 17, "Personne précédente", keep<&Controls::precedentNom>},
    {"Label7", Label, "Fax", 4320, 4080, 615, 255, yellow, system, none, None, 23, nullptr,
     keep<&Controls::label7>},
    {"Fax", TextBox, "Text1", 5160, 4080, 1695, 285, white, system, none, None, 13, "Fax",
     keep<&Controls::fax>, "Data3", "Fax"},
    {"Label11", Label, "Portable", 4320, 4320, 735, 255, yellow, system, none, None, 35, nullptr,
     keep<&Controls::label11>},
    {"Portable", TextBox, "Text1", 5160, 4320, 1695, 285, white, system, none,
     None, 34, "Portable", keep<&Controls::portable>, "Data3", "Portable"},
    {"Suivant_nom", Button, ">", 6960, 4320, 375, 255, system, system, none,
     None, 14, "Personne suivante", keep<&Controls::suivantNom>},
    {"Timer1", Timer, "", 0, 0, 0, 0, system, system, none, None, -1, nullptr,
     keep<&Controls::timer1>},
    {"Data1", DataSource, "", 0, 0, 0, 0, system, system, none, None, -1, nullptr},
    {"Data2", DataSource, "", 0, 0, 0, 0, system, system, none, None, -1, nullptr},
    {"Data3", DataSource, "", 0, 0, 0, 0, system, system, none, None, -1, nullptr},

};
// clang-format on

void applyColours(QWidget *widget, const ControlSpec &row, QPalette::ColorRole backRole)
{
    QPalette palette = widget->palette();
    if (row.back != system)
        palette.setColor(backRole, QColor::fromRgb(row.back));
    if (row.fore != system)
        palette.setColor(backRole == QPalette::Window ? QPalette::WindowText : QPalette::Text,
                         QColor::fromRgb(row.fore));
    widget->setPalette(palette);
}

void applyFont(QWidget *widget, const ControlSpec &row)
{
    if (row.font.face)
        widget->setFont(font(row.font));
}

QWidget *makeLabel(const ControlSpec &row, QWidget *window, const QString &text)
{
    auto *label = new QLabel(window);
    applyFont(label, row);
    label->setAutoFillBackground(true);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignTop | ((row.options & Centred) ? Qt::AlignHCenter : Qt::AlignLeft));
    applyColours(label, row, QPalette::Window);
    label->setText(text);
    return label;
}

QWidget *makeTextArea(const ControlSpec &row, QWidget *window, const QString &text)
{
    auto *box = new QPlainTextEdit(window);
    applyFont(box, row);
    // Qt's wider margin would push the one-line-high boxes' text out at the bottom and set it
    // apart from the one-line boxes beside them.
    box->document()->setDocumentMargin(plainTextMargin);
    box->setTabChangesFocus(true);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setVerticalScrollBarPolicy((row.options & VScroll) ? Qt::ScrollBarAlwaysOn
                                                            : Qt::ScrollBarAlwaysOff);
    if (row.options & NoBorder)
        box->setFrameShape(QFrame::NoFrame);
    applyColours(box, row, QPalette::Base);
    box->setPlainText(text);
    return box;
}

QWidget *makeTextLine(const ControlSpec &row, QWidget *window, const QString &text)
{
    auto *box = new QLineEdit(window);
    applyFont(box, row);
    box->setFrame(!(row.options & NoBorder));
    if (row.options & Centred)
        box->setAlignment(Qt::AlignCenter);
    applyColours(box, row, QPalette::Base);
    habits::showTextFromStart(box);
    box->setText(text);
    return box;
}

QWidget *makeComboBox(const ControlSpec &row, QWidget *window, const QString &text)
{
    auto *combo = new QComboBox(window);
    applyFont(combo, row);
    combo->setEditable(true);
    // The list changes only when a handler fills it; Enter in the edit text adds nothing.
    combo->setInsertPolicy(QComboBox::NoInsert);
    // Only a pick from the list is a choice: Qt would also report Enter, leaving the field or a
    // completion on a text that matches an entry.
    combo->setCompleter(nullptr);
    QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
    habits::showTextFromStart(combo->lineEdit());
    habits::wheelOnlyWithFocus(combo);
    applyColours(combo, row, QPalette::Base);
    combo->setEditText(text);
    return combo;
}

QWidget *makeButton(const ControlSpec &row, QWidget *window, const QString &text)
{
    auto *button = new QPushButton(window);
    applyFont(button, row);
    button->setAutoDefault(false);
    habits::pressOnEnter(button);
    button->setText(text);
    return button;
}

QWidget *makeCheckBox(const ControlSpec &row, QWidget *window)
{
    auto *check = new QCheckBox(window);
    // A button fills its background with the button face; the box alone stands on its back
    // colour.
    check->setBackgroundRole(QPalette::Window);
    check->setAutoFillBackground(true);
    applyColours(check, row, QPalette::Window);
    return check;
}

QWidget *makeLine(const ControlSpec &row, QWidget *window)
{
    auto *line = new QWidget(window);
    line->setAutoFillBackground(true);
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(row.fore));
    line->setPalette(palette);
    return line;
}

// Each box gets its font and settings before its text, so that its text is laid out once.
QWidget *makeWidget(const ControlSpec &row, QWidget *window)
{
    const QString text = QString::fromUtf8(row.text);
    switch (row.kind) {
    case Label:
        return makeLabel(row, window, text);
    case TextBox:
        return (row.options & MultiLine) ? makeTextArea(row, window, text)
                                         : makeTextLine(row, window, text);
    case ComboBox:
        return makeComboBox(row, window, text);
    case Button:
        return makeButton(row, window, text);
    case CheckBox:
        return makeCheckBox(row, window);
    case Line:
        return makeLine(row, window);
    case Timer:
    case DataSource:
        break;
    }
    return nullptr;
}

bool takesFocus(Kind kind)
{
    return kind == TextBox || kind == ComboBox || kind == Button || kind == CheckBox;
}

void nameForScreenReaders(QWidget *widget, const ControlSpec &row)
{
    if (!row.accessibleName)
        return;
    const QString name = QString::fromUtf8(row.accessibleName);
    widget->setAccessibleName(name);
    // On Linux a combo box is announced by its edit text; its edit field carries the name.
    if (auto *combo = qobject_cast<QComboBox *>(widget))
        combo->lineEdit()->setAccessibleName(name);
}

// Qt names a family "Nimbus Sans [URW ]" where two foundries make one of that name. The face
// is asked for by its bare name: one foundry may hold only some of its styles (the italic
// OpenType files of the URW fonts name another foundry than the upright ones), and a foundry
// named in the request would bind the match to those.
QString withoutFoundry(const QString &family)
{
    const qsizetype bracket = family.indexOf(QLatin1String(" ["));
    return bracket < 0 ? family : family.left(bracket);
}

// Neither face of the form is on a Linux desktop as a rule. Faces that share Arial's measures
// come first, so that captions fill their rectangles as they were laid out to. The machine's
// faces are looked up once: asking the font matcher about each missing face costs start-up time.
QString standIn(const QString &face)
{
    static const QStringList installed = QFontDatabase::families();
    const QString candidates[] = {
        face,
        QStringLiteral("Microsoft Sans Serif"),
        QStringLiteral("Arial"),
        QStringLiteral("Liberation Sans"),
        QStringLiteral("Arimo"),
        QStringLiteral("Nimbus Sans"),
        QStringLiteral("Helvetica"),
        QStringLiteral("DejaVu Sans"),
    };
    for (const QString &candidate : candidates) {
        for (const QString &family : installed) {
            if (withoutFoundry(family).compare(candidate, Qt::CaseInsensitive) == 0)
                return withoutFoundry(family);
        }
    }
    // An empty family would leave the choice to the style hint, which fontconfig may answer
    // with a serif; the generic name is always a sans-serif.
    return QStringLiteral("sans-serif");
}

} // namespace

int pixels(int twips)
{
    return int(std::lround(double(twips) / twipsPerPixel));
}

QRect pixelRect(const ControlSpec &row)
{
    if (row.kind == Line)
        return {pixels(row.left), pixels(row.top), pixels(row.width) + 1, pixels(row.height) + 1};
    return {pixels(row.left), pixels(row.top), pixels(row.width), pixels(row.height)};
}

QFont font(const FontSpec &wanted)
{
    QFont font(standIn(QString::fromLatin1(wanted.face)));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(wanted.points);
    font.setBold(wanted.bold);
    return font;
}

QFont dialogFont(const QFont &desktopFont)
{
    if (!QFontInfo(desktopFont).fixedPitch())
        return desktopFont;
    QFont font = desktopFont;
    font.setFamilies({standIn(QString::fromLatin1(windowFace.face))});
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QPalette palette()
{
    struct Colours
    {
        QPalette::ColorRole role;
        QRgb enabled; // the active and inactive groups
        QRgb disabled;
    };
    constexpr QRgb black = 0xff000000;
    constexpr QRgb greyText = 0xff6d6d6d;
    constexpr QRgb buttonFace = 0xfff0f0f0;
    constexpr Colours colours[] = {
        {QPalette::Window, windowBack, windowBack},
        {QPalette::WindowText, black, greyText},
        {QPalette::Base, white, buttonFace},
        {QPalette::AlternateBase, 0xfff7f7f7, 0xfff7f7f7},
        {QPalette::ToolTipBase, 0xffffffe1, 0xffffffe1},
        {QPalette::ToolTipText, black, black},
        {QPalette::PlaceholderText, greyText, greyText},
        {QPalette::Text, black, greyText},
        {QPalette::Button, buttonFace, buttonFace},
        {QPalette::ButtonText, black, greyText},
        {QPalette::BrightText, white, white},
        {QPalette::Light, white, white},
        {QPalette::Midlight, 0xffe3e3e3, 0xfff7f7f7},
        {QPalette::Dark, 0xffa0a0a0, 0xffa0a0a0},
        {QPalette::Mid, 0xffa0a0a0, 0xffa0a0a0},
        {QPalette::Shadow, 0xff696969, black},
        {QPalette::Highlight, 0xff0078d7, 0xff919191},
        {QPalette::HighlightedText, white, white},
        {QPalette::Link, blue, blue},
        {QPalette::LinkVisited, 0xff800080, 0xff800080},
    };
    QPalette light;
    for (const Colours &c : colours) {
        light.setColor(QPalette::Active, c.role, QColor::fromRgb(c.enabled));
        light.setColor(QPalette::Inactive, c.role, QColor::fromRgb(c.enabled));
        light.setColor(QPalette::Disabled, c.role, QColor::fromRgb(c.disabled));
    }
    return light;
}

QFont windowFont()
{
    return font(windowFace);
}

QIcon windowIcon()
{
    // Read as what it is: left to guess the format, Qt would load every image format plugin.
    QImageReader reader(QStringLiteral(":/icons/morvane.xpm"), "xpm");
    reader.setAutoDetectImageFormat(false);
    const QImage drawn = reader.read();
    // At a scale of 2 the pixels are doubled, not smoothed: the icon stays as sharp as drawn.
    QIcon icon(QPixmap::fromImage(drawn));
    icon.addPixmap(QPixmap::fromImage(
        drawn.scaled(drawn.size() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
    return icon;
}

std::span<const ControlSpec> controls()
{
    return table;
}

const ControlSpec *find(const QString &name)
{
    for (const ControlSpec &row : table) {
        if (name == QString::fromUtf8(row.name))
            return &row;
    }
    return nullptr;
}

bool madeOutOfView(const ControlSpec &row)
{
    // The rows from the directory's frame on; the timer runs from the start.
    static const ControlSpec *const firstOutOfView = find(QStringLiteral("Line1"));
    return row.kind != Timer && &row >= firstOutOfView;
}

namespace {

// A line edit lays its text out once in the application's font before it takes its own: with
// the form's font as the application's while the controls are made, the desktop's font is not
// loaded for nothing. Dialogs keep the desktop's font.
class FormFontWhileMaking
{
public:
    explicit FormFontWhileMaking(const QFont &formFont)
        : m_desktopFont(QApplication::font())
    {
        QApplication::setFont(formFont);
    }
    FormFontWhileMaking(const FormFontWhileMaking &) = delete;
    FormFontWhileMaking &operator=(const FormFontWhileMaking &) = delete;
    ~FormFontWhileMaking() { QApplication::setFont(m_desktopFont); }

private:
    QFont m_desktopFont;
};

void makeRows(QWidget *window, QHash<QString, QObject *> &objects, bool outOfView)
{
    const FormFontWhileMaking formFont(window->font());
    for (const ControlSpec &row : table) {
        if (madeOutOfView(row) != outOfView)
            continue;
        const QString name = QString::fromUtf8(row.name);
        if (row.kind == Timer) {
            auto *timer = new QTimer(window);
            timer->setObjectName(name);
            timer->setInterval(1000);
            objects.insert(name, timer);
            continue;
        }
        QWidget *widget = makeWidget(row, window);
        if (!widget)
            continue;
        widget->setObjectName(name);
        widget->setGeometry(pixelRect(row));
        nameForScreenReaders(widget, row);
        if (!takesFocus(row.kind))
            widget->setFocusPolicy(Qt::NoFocus);
        objects.insert(name, widget);
        // A child made after its window is shown stays hidden unless told.
        if (window->isVisible())
            widget->show();
    }
}

void finish(const QHash<QString, QObject *> &objects)
{
    const auto widget = [&objects](const char *name) {
        return qobject_cast<QWidget *>(objects.value(QString::fromUtf8(name)));
    };
    // A label whose caption is a control's name captions that control, for screen readers.
    for (const ControlSpec &row : table) {
        if (row.kind != Label)
            continue;
        const QString caption = QString::fromUtf8(row.text).trimmed();
        for (const ControlSpec &named : table) {
            if (named.accessibleName && caption == QString::fromUtf8(named.accessibleName))
                qobject_cast<QLabel *>(widget(row.name))->setBuddy(widget(named.name));
        }
    }
    // Later siblings are drawn above earlier ones: the controls that take the focus go last.
    std::vector<std::pair<int, QWidget *>> tabOrder;
    for (const ControlSpec &row : table) {
        if (takesFocus(row.kind))
            tabOrder.emplace_back(row.tabIndex, widget(row.name));
    }
    for (const auto &[index, control] : tabOrder)
        control->raise();
    std::stable_sort(tabOrder.begin(), tabOrder.end(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    for (std::size_t i = 1; i < tabOrder.size(); ++i)
        QWidget::setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);
}

} // namespace

void buildInView(QWidget *window, QHash<QString, QObject *> &objects)
{
    window->setFont(windowFont());
    makeRows(window, objects, false);
}

void buildOutOfView(QWidget *window, QHash<QString, QObject *> &objects)
{
    makeRows(window, objects, true);
    finish(objects);
}

} // namespace morvane::window::form
