#include "window/form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace morvane::form {

namespace {

constexpr QRgb yellow = windowBack;
constexpr QRgb white = 0xffffffff;
constexpr QRgb red = 0xffff0000;
constexpr QRgb blue = 0xff0000ff;
constexpr QRgb brightYellow = 0xffffff00;

constexpr FontSpec defaultFont{};
constexpr FontSpec sansBold975{"MS Sans Serif", 9.75, true};
constexpr FontSpec sansBold825{"MS Sans Serif", 8.25, true};
constexpr FontSpec sansBold12{"MS Sans Serif", 12, true};
constexpr FontSpec arialBold975{"Arial", 9.75, true};
constexpr FontSpec arialBold825{"Arial", 8.25, true};

constexpr ControlSpec table[] = {
    // name, kind, text, left, top, width, height, back, fore, font, options, tab index
    {"Label2", Kind::Label, "Morvane", 600, 120, 855, 255, yellow, 0, sansBold975, None, 9},
    {"Label10", Kind::Label, "Tj visible", 1800, 120, 735, 255, yellow, 0, defaultFont, None, 32},
    {"Check1", Kind::CheckBox, "", 2520, 120, 255, 255, yellow, 0, defaultFont, None, 31},
    {"pendule", Kind::TextBox, "Text1", 3120, 120, 855, 315, white, 0, defaultFont, Centred, 25},
    {"Mémo1", Kind::TextBox, "Text1", 120, 480, 2055, 1095, white, 0, defaultFont,
     MultiLine | VScroll, 0},
    {"Mémo2", Kind::TextBox, "Text1", 2280, 480, 1695, 2175, white, 0, defaultFont,
     MultiLine | VScroll, 1},
    {"Mémo3", Kind::TextBox, "Text1", 120, 1680, 2055, 975, white, 0, defaultFont,
     MultiLine | VScroll, 8},
    {"Text2", Kind::TextBox, "Text1", 4200, 480, 3375, 2175, white, 0, defaultFont,
     MultiLine | VScroll, 28},
    {"Label9", Kind::Label, "www.morvane.fr", 2280, 2640, 1575, 255, yellow, blue, defaultFont,
     Centred, 30},
    {"Label1", Kind::Label, "Semaine ", 120, 2880, 735, 255, yellow, 0, sansBold825, None, 7},
    {"semaine", Kind::TextBox, "Text1", 960, 2880, 375, 285, yellow, 0, sansBold825,
     MultiLine | NoBorder, 3},
    {"date_semaine", Kind::TextBox, "Text3", 1320, 2880, 975, 285, yellow, 0, sansBold825,
     NoBorder, 33},
    {"commentaire", Kind::TextBox, "Text1", 120, 3240, 2055, 1455, 0, 0, defaultFont,
     MultiLine | VScroll, 4},
    {"choix_semaine", Kind::ComboBox, "Combo1", 2280, 3240, 615, 315, 0, 0, defaultFont, None, 2},
    {"Précédent", Kind::Button, "<", 2280, 3720, 615, 255, 0, 0, defaultFont, None, 6},
    {"suivant", Kind::Button, ">", 2280, 4080, 615, 255, 0, 0, defaultFont, None, 5},
    {"sup_mémo", Kind::Button, "-", 2280, 4440, 615, 255, 0, 0, arialBold975, None, 29},
    {"grand", Kind::Button, ">>", 3360, 3240, 375, 255, 0, 0, defaultFont, None, 27},
    {"Réduction", Kind::Button, "<<", 3360, 3720, 375, 255, 0, 0, defaultFont, None, 26},
    {"Label8", Kind::Label, " Dorva", 3240, 4080, 615, 615, red, white, arialBold825, None, 24},
    {"Line1", Kind::Line, "", 4200, 2880, 3360, 0, 0, red, defaultFont, None, -1},
    {"Line2", Kind::Line, "", 4200, 2880, 0, 1800, 0, red, defaultFont, None, -1},
    {"Line3", Kind::Line, "", 7560, 2880, 0, 1800, 0, red, defaultFont, None, -1},
    {"Line4", Kind::Line, "", 4200, 4680, 3360, 0, 0, red, defaultFont, None, -1},
    {"Label6", Kind::Label, "Choix du nom", 4320, 3000, 1095, 255, yellow, 0, defaultFont, None,
     22},
    {"choix_nom", Kind::ComboBox, "", 5520, 3000, 1335, 315, brightYellow, 0, defaultFont, None,
     15},
    {"nouveau", Kind::Button, "+", 6960, 3000, 375, 300, 0, 0, sansBold12, None, 16},
    {"Label3", Kind::Label, "Nom", 4320, 3360, 495, 255, yellow, 0, defaultFont, None, 18},
    {"Nom_pers", Kind::TextBox, "", 5160, 3360, 1695, 285, white, 0, defaultFont, None, 10},
    {"sup", Kind::Button, "-", 6960, 3360, 375, 255, 0, 0, arialBold975, None, 21},
    {"Label4", Kind::Label, "Téléphone", 4320, 3600, 855, 255, yellow, 0, defaultFont, None, 19},
    {"Tph", Kind::TextBox, "Text1", 5160, 3600, 1695, 285, white, 0, defaultFont, MultiLine, 11},
    {"Label5", Kind::Label, "E Mail", 4320, 3840, 615, 255, yellow, 0, defaultFont, None, 20},
    {"Text1", Kind::TextBox, "Text1", 5160, 3840, 1695, 285, white, 0, defaultFont, None, 12},
    {"précédent_nom", Kind::Button, "<", 6960, 3960, 375, 255, 0, 0, defaultFont, None, 17},
    {"Label7", Kind::Label, "Fax", 4320, 4080, 615, 255, yellow, 0, defaultFont, None, 23},
    {"Fax", Kind::TextBox, "Text1", 5160, 4080, 1695, 285, white, 0, defaultFont, None, 13},
    {"Label11", Kind::Label, "Portable", 4320, 4320, 735, 255, yellow, 0, defaultFont, None, 35},
    {"Portable", Kind::TextBox, "Text1", 5160, 4320, 1695, 285, white, 0, defaultFont, None, 34},
    {"Suivant_nom", Kind::Button, ">", 6960, 4320, 375, 255, 0, 0, defaultFont, None, 14},
    {"Timer1", Kind::Timer, "", 0, 0, 0, 0, 0, 0, defaultFont, None, -1},
    {"Data1", Kind::DataSource, "", 0, 0, 0, 0, 0, 0, defaultFont, None, -1},
    {"Data2", Kind::DataSource, "", 0, 0, 0, 0, 0, 0, defaultFont, None, -1},
    {"Data3", Kind::DataSource, "", 0, 0, 0, 0, 0, 0, defaultFont, None, -1},
};

void applyFont(QWidget *widget, const FontSpec &spec)
{
    if (!spec.face)
        return;
    QFont font(QString::fromLatin1(spec.face));
    // Neither face is on a Linux desktop as a rule: the closest sans-serif stands in.
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(spec.points);
    font.setBold(spec.bold);
    widget->setFont(font);
}

void applyColours(QWidget *widget, const ControlSpec &spec, QPalette::ColorRole backRole)
{
    QPalette palette = widget->palette();
    if (spec.back)
        palette.setColor(backRole, QColor::fromRgb(spec.back));
    if (spec.fore)
        palette.setColor(backRole == QPalette::Window ? QPalette::WindowText : QPalette::Text,
                         QColor::fromRgb(spec.fore));
    widget->setPalette(palette);
}

QWidget *makeWidget(const ControlSpec &spec, QWidget *window)
{
    const QString text = QString::fromUtf8(spec.text);
    switch (spec.kind) {
    case Kind::Label: {
        auto *label = new QLabel(text, window);
        label->setAutoFillBackground(true);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignTop
                            | ((spec.options & Centred) ? Qt::AlignHCenter : Qt::AlignLeft));
        applyColours(label, spec, QPalette::Window);
        return label;
    }
    case Kind::TextBox:
        if (spec.options & MultiLine) {
            auto *box = new QPlainTextEdit(window);
            box->setPlainText(text);
            box->setTabChangesFocus(true);
            box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
            box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            box->setVerticalScrollBarPolicy((spec.options & VScroll) ? Qt::ScrollBarAlwaysOn
                                                                      : Qt::ScrollBarAlwaysOff);
            if (spec.options & NoBorder)
                box->setFrameShape(QFrame::NoFrame);
            applyColours(box, spec, QPalette::Base);
            return box;
        } else {
            auto *box = new QLineEdit(text, window);
            box->setFrame(!(spec.options & NoBorder));
            if (spec.options & Centred)
                box->setAlignment(Qt::AlignCenter);
            applyColours(box, spec, QPalette::Base);
            return box;
        }
    case Kind::ComboBox: {
        auto *combo = new QComboBox(window);
        combo->setEditable(true);
        // The list changes only when a handler fills it; Enter in the edit text adds nothing.
        combo->setInsertPolicy(QComboBox::NoInsert);
        // Only a pick from the list is a choice: Qt would also report Enter, leaving the field
        // or a completion on a text that matches an entry.
        combo->setCompleter(nullptr);
        QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
        combo->setEditText(text);
        applyColours(combo, spec, QPalette::Base);
        return combo;
    }
    case Kind::Button: {
        auto *button = new QPushButton(text, window);
        button->setAutoDefault(false);
        return button;
    }
    case Kind::CheckBox: {
        auto *check = new QCheckBox(window);
        check->setAutoFillBackground(true);
        applyColours(check, spec, QPalette::Window);
        return check;
    }
    case Kind::Line: {
        auto *line = new QWidget(window);
        line->setAutoFillBackground(true);
        QPalette palette = line->palette();
        palette.setColor(QPalette::Window, QColor::fromRgb(spec.fore));
        line->setPalette(palette);
        return line;
    }
    case Kind::Timer:
    case Kind::DataSource:
        break;
    }
    return nullptr;
}

bool takesFocus(Kind kind)
{
    return kind == Kind::TextBox || kind == Kind::ComboBox || kind == Kind::Button
           || kind == Kind::CheckBox;
}

} // namespace

int pixels(int twips)
{
    return int(std::lround(double(twips) / twipsPerPixel));
}

QRect pixelRect(const ControlSpec &spec)
{
    // A line is one pixel wide across its span.
    const int width = spec.kind == Kind::Line && spec.width == 0 ? 1 : pixels(spec.width);
    const int height = spec.kind == Kind::Line && spec.height == 0 ? 1 : pixels(spec.height);
    return {pixels(spec.left), pixels(spec.top), width, height};
}

std::span<const ControlSpec> controls()
{
    return table;
}

const ControlSpec *find(const QString &name)
{
    for (const ControlSpec &spec : table) {
        if (name == QString::fromUtf8(spec.name))
            return &spec;
    }
    return nullptr;
}

QHash<QString, QObject *> build(QWidget *window)
{
    QHash<QString, QObject *> objects;
    std::vector<std::pair<int, QWidget *>> tabOrder;
    std::vector<QWidget *> above;
    for (const ControlSpec &spec : table) {
        const QString name = QString::fromUtf8(spec.name);
        if (spec.kind == Kind::Timer) {
            auto *timer = new QTimer(window);
            timer->setObjectName(name);
            timer->setInterval(1000);
            objects.insert(name, timer);
            continue;
        }
        QWidget *widget = makeWidget(spec, window);
        if (!widget)
            continue;
        widget->setObjectName(name);
        widget->setGeometry(pixelRect(spec));
        applyFont(widget, spec.font);
        if (takesFocus(spec.kind)) {
            tabOrder.emplace_back(spec.tabIndex, widget);
            above.push_back(widget);
        } else {
            widget->setFocusPolicy(Qt::NoFocus);
        }
        objects.insert(name, widget);
    }
    for (QWidget *widget : above)
        widget->raise();
    std::sort(tabOrder.begin(), tabOrder.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (std::size_t i = 1; i < tabOrder.size(); ++i)
        QWidget::setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);
    return objects;
}

} // namespace morvane::form
