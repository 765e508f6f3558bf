#include "tests/support/onlyfonts.h"
#include "window/form.h"
#include "window/qtdialogs.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>

using namespace morvane;
using namespace morvane::window;

// The form's fonts on a machine with only one family of fonts installed: the family each face
// of the form stands in for, and whether every caption then fits its control. Each set of fonts
// is tried in a process of its own, since fontconfig reads its configuration once.
class TestFonts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyTheseFonts_data();
    void onlyTheseFonts();
    void dialogsWithOnlyTheseFonts_data();
    void dialogsWithOnlyTheseFonts();
};

namespace {

// What this program writes with `mode` in a process that sees only the fonts `fonts` gives;
// a null array (the test skipped) when one of its folders is not installed.
QByteArray withOnlyTheseFonts(const test::OnlyFonts &fonts, const char *mode)
{
    if (const QStringList missing = fonts.missing(); !missing.isEmpty()) {
        QTest::qSkip(qPrintable(missing.join(u' ') + QStringLiteral(" is not installed")),
                     __FILE__,
                     __LINE__);
        return {};
    }
    QTemporaryDir config;
    const QString file = config.filePath(QStringLiteral("fonts.conf"));
    if (!fonts.write(file)) {
        QTest::qFail("cannot write fonts.conf", __FILE__, __LINE__);
        return {};
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), file);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode)});
    if (!child.waitForFinished(30000) || child.exitCode() != 0) {
        QTest::qFail("the child process failed", __FILE__, __LINE__);
        return {};
    }
    return child.readAllStandardOutput();
}

const QString liberation = QStringLiteral("/usr/share/fonts/truetype/liberation2");
const QString dejaVu = QStringLiteral("/usr/share/fonts/truetype/dejavu");

} // namespace

void TestFonts::onlyTheseFonts_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("renamed"); // "family=new name", as the fonts are read
    // The family drawn where the form asks for MS Sans Serif (the window's own face), and where
    // it asks for Arial.
    QTest::addColumn<QString>("sansSerif");
    QTest::addColumn<QString>("arial");
    QTest::addColumn<bool>("captionsFit");

    // The package depends on the Liberation fonts, whose measures are those the form was
    // drawn for.
    QTest::newRow("Liberation, the package's fonts")
        << QStringList{liberation} << QStringList() << "Liberation Sans"
        << "Liberation Sans" << true;
    // fontconfig's own first sans-serif is DejaVu Sans: the face made to Arial's measures
    // comes first all the same.
    QTest::newRow("Liberation and DejaVu")
        << QStringList{liberation, dejaVu} << QStringList() << "Liberation Sans"
        << "Liberation Sans" << true;
    // Each face of the form where the machine has it, here two faces of other names read
    // under those: each control is drawn in the face it asks for.
    QTest::newRow("both faces of the form")
        << QStringList{liberation, dejaVu}
        << QStringList{QStringLiteral("DejaVu Sans=MS Sans Serif"),
                       QStringLiteral("Liberation Sans=Arial")}
        << "MS Sans Serif"
        << "Arial" << false;
    // MS Sans Serif missing: Arial, where it is, stands in for it.
    QTest::newRow("Arial alone of the form's faces")
        << QStringList{liberation, dejaVu} << QStringList{QStringLiteral("Liberation Sans=Arial")}
        << "Arial"
        << "Arial" << true;
    // Two foundries make "Nimbus Sans" there, which Qt names with the foundry.
    QTest::newRow("URW only") << QStringList{QStringLiteral("/usr/share/fonts/opentype/urw-base35"),
                                             QStringLiteral("/usr/share/fonts/type1/urw-base35")}
                              << QStringList() << "Nimbus Sans"
                              << "Nimbus Sans" << false;
    // The OpenType faces alone: their italics name the foundry "URW ", the upright ones
    // another. A foundry bound into the request drew the whole form in italics.
    QTest::newRow("URW OpenType faces only")
        << QStringList{QStringLiteral("/usr/share/fonts/opentype/urw-base35")} << QStringList()
        << "Nimbus Sans"
        << "Nimbus Sans" << false;
    // Wider than the form's faces: captions may clip, but the face stays a sans-serif.
    QTest::newRow("DejaVu only") << QStringList{dejaVu} << QStringList() << "DejaVu Sans"
                                 << "DejaVu Sans" << false;
}

void TestFonts::onlyTheseFonts()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, renamed);
    QFETCH(QString, sansSerif);
    QFETCH(QString, arial);
    QFETCH(bool, captionsFit);

    test::OnlyFonts fonts{folders, {}};
    for (const QString &rename : std::as_const(renamed))
        fonts.renamed.append({rename.section(u'=', 0, 0), rename.section(u'=', 1)});
    const QByteArray output = withOnlyTheseFonts(fonts, "--report");
    if (output.isNull())
        return;

    // One line a control: its name, the face it asks for, the family it is drawn in, "fits" or
    // "clipped", and the style of the face (no control of the form is drawn in italics).
    const QList<QByteArray> lines = output.split('\n');
    QSet<QByteArray> asked;
    int captions = 0;
    QStringList clipped;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 5)
            continue;
        ++captions;
        asked << fields.at(1);
        QVERIFY2(!fields.at(4).toLower().contains("italic")
                     && !fields.at(4).toLower().contains("oblique"),
                 line.constData());
        // Qt adds the foundry where two make a family of that name: "Nimbus Sans [urw]".
        QCOMPARE(QString::fromUtf8(fields.at(2)).section(QLatin1String(" ["), 0, 0),
                 fields.at(1) == "Arial" ? arial : sansSerif);
        if (fields.at(3) != "fits")
            clipped << QString::fromUtf8(fields.at(0));
    }
    QVERIFY(captions >= 11 + 9); // the form's labels and buttons
    // They ask for each of the form's faces, or for the window's.
    QCOMPARE(asked, (QSet<QByteArray>{"MS Sans Serif", "Arial", "window"}));
    if (captionsFit)
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u", ")));
    else if (!clipped.isEmpty())
        qInfo("clipped: %s", qPrintable(clipped.join(u", ")));
}

void TestFonts::dialogsWithOnlyTheseFonts_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("family");

    // Liberation alone, as the package's dependencies leave it: the desktop's default names
    // no installed family, and fontconfig answers with Liberation Mono. The dialogs take the
    // form's stand-in instead.
    QTest::newRow("Liberation, the package's fonts")
        << QStringList{liberation} << "Liberation Sans";
    // A desktop default that is a sans-serif stays the dialogs' face.
    QTest::newRow("DejaVu only") << QStringList{dejaVu} << "DejaVu Sans";
}

// Every box the program shows, in the face its text is drawn in: never a monospaced one.
void TestFonts::dialogsWithOnlyTheseFonts()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, family);

    const QByteArray output = withOnlyTheseFonts(test::OnlyFonts{folders, {}}, "--dialogs");
    if (output.isNull())
        return;
    QStringList boxes;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3)
            continue;
        boxes << QString::fromUtf8(fields.at(0));
        QVERIFY2(fields.at(2) == "proportional", line.constData());
        QCOMPARE(QString::fromUtf8(fields.at(1)), family);
    }
    QCOMPARE(boxes,
             QStringList({QStringLiteral("message"),
                          QStringLiteral("input"),
                          QStringLiteral("offerNewFile"),
                          QStringLiteral("retryOrClose"),
                          QStringLiteral("recoveryFailed"),
                          QStringLiteral("confirmLoss"),
                          QStringLiteral("notify")}));
}

namespace {

bool wordsFit(const QFontMetrics &metrics, const QString &caption, int width)
{
    for (const QString &word : caption.split(u' ', Qt::SkipEmptyParts)) {
        if (metrics.horizontalAdvance(word) > width)
            return false;
    }
    return true;
}

// The child's side: the form made, each label's and button's caption measured in its font.
int report(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    QHash<QString, QObject *> objects;
    form::buildInView(&window, objects);
    form::buildOutOfView(&window, objects);
    for (const form::ControlSpec &row : form::controls()) {
        auto *widget = qobject_cast<QWidget *>(objects.value(QString::fromUtf8(row.name)));
        if (!widget || (row.kind != form::Kind::Label && row.kind != form::Kind::Button))
            continue;
        const QFontMetrics metrics(widget->font());
        bool fits = false;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            // Broken at blanks within the width, cut off at the bottom.
            fits = label->heightForWidth(label->width()) <= label->height()
                   && wordsFit(metrics, label->text(), label->width());
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            // Centred: the glyphs' own box within the button's, inside its frame.
            const QRect ink = metrics.tightBoundingRect(button->text());
            fits = ink.width() <= button->width() - 4 && ink.height() <= button->height() - 4;
        }
        // Qt tells the style of the face it found by its name alone: italic() tells the one asked
        // for.
        const QFontInfo drawn(widget->font());
        std::printf("%s\t%s\t%s\t%s\t%s\n",
                    row.name,
                    row.font.face ? row.font.face : "window",
                    qPrintable(drawn.family()),
                    fits ? "fits" : "clipped",
                    qPrintable(drawn.styleName()));
    }
    return 0;
}

// One line a box: its kind, the family its text is drawn in, and whether that face is
// monospaced.
void describeText(const char *kind, QWidget *box)
{
    const auto *label = box->findChild<QLabel *>();
    const QFontInfo drawn(label ? label->font() : box->font());
    std::printf("%s\t%s\t%s\n",
                kind,
                qPrintable(drawn.family()),
                drawn.fixedPitch() ? "monospaced" : "proportional");
}

// The child's side: each of the program's boxes opened, read and dismissed.
int dialogs(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTimer poll;
    const char *kind = nullptr;
    QObject::connect(&poll, &QTimer::timeout, [&kind] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            describeText(kind, box);
            dismissDialog(box);
        }
    });
    poll.start(10);
    QtDialogs boxes;
    const QString text = QStringLiteral("Le fichier « Morvane.mdb » est verrouillé.");
    kind = "message";
    boxes.message(text);
    kind = "input";
    boxes.input(text);
    kind = "offerNewFile";
    boxes.offerNewFile(text);
    kind = "retryOrClose";
    boxes.retryOrClose(text);
    kind = "recoveryFailed";
    boxes.recoveryFailed(text);
    kind = "confirmLoss";
    boxes.confirmLoss(text);
    poll.stop();
    boxes.notify(text);
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox *>(widget) && widget->isVisible())
            describeText("notify", widget);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--report") == 0)
        return report(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--dialogs") == 0)
        return dialogs(argc, argv);
    QCoreApplication app(argc, argv);
    TestFonts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fonts.moc"
