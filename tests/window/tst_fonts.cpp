#include "window/form.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

using namespace morvane;

// The form's fonts on a machine with only one family of fonts installed: the family each face
// of the form stands in for, and whether every caption then fits its control. Each set of fonts
// is tried in a process of its own, since fontconfig reads its configuration once.
class TestFonts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyTheseFonts_data();
    void onlyTheseFonts();
};

void TestFonts::onlyTheseFonts_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("captionsFit");

    // The package depends on the Liberation fonts, whose measures are those the form was
    // drawn for.
    QTest::newRow("Liberation, the package's fonts")
        << QStringList{QStringLiteral("/usr/share/fonts/truetype/liberation2")} << "Liberation Sans"
        << true;
    // Two foundries make "Nimbus Sans" there, which Qt names with the foundry.
    QTest::newRow("URW only") << QStringList{QStringLiteral("/usr/share/fonts/opentype/urw-base35"),
                                             QStringLiteral("/usr/share/fonts/type1/urw-base35")}
                              << "Nimbus Sans" << false;
    // The OpenType faces alone: their italics name the foundry "URW ", the upright ones
    // another. A foundry bound into the request drew the whole form in italics.
    QTest::newRow("URW OpenType faces only")
        << QStringList{QStringLiteral("/usr/share/fonts/opentype/urw-base35")} << "Nimbus Sans"
        << false;
    // Wider than the form's faces: captions may clip, but the face stays a sans-serif.
    QTest::newRow("DejaVu only") << QStringList{QStringLiteral("/usr/share/fonts/truetype/dejavu")}
                                 << "DejaVu Sans" << false;
}

void TestFonts::onlyTheseFonts()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, family);
    QFETCH(bool, captionsFit);

    for (const QString &folder : folders) {
        if (!QFileInfo(folder).isDir())
            QSKIP(qPrintable(folder + QStringLiteral(" is not installed")));
    }
    QTemporaryDir config;
    QFile file(config.filePath(QStringLiteral("fonts.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray text = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                      "<fontconfig>\n";
    for (const QString &folder : folders)
        text += "  <dir>" + folder.toUtf8() + "</dir>\n";
    text += "  <cachedir>" + config.filePath(QStringLiteral("cache")).toUtf8()
            + "</cachedir>\n"
              "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n</fontconfig>\n";
    file.write(text);
    file.close();

    QProcess report;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), file.fileName());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    report.setProcessEnvironment(env);
    report.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--report")});
    QVERIFY(report.waitForFinished(30000));
    QCOMPARE(report.exitCode(), 0);

    // One line a control: its name, the family it is drawn in, "fits" or "clipped", and the
    // style of the face (no control of the form is drawn in italics).
    const QList<QByteArray> lines = report.readAllStandardOutput().split('\n');
    int captions = 0;
    QStringList clipped;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 4)
            continue;
        ++captions;
        QVERIFY2(!fields.at(3).toLower().contains("italic")
                     && !fields.at(3).toLower().contains("oblique"),
                 line.constData());
        // Qt adds the foundry where two make a family of that name: "Nimbus Sans [urw]".
        QCOMPARE(QString::fromUtf8(fields.at(1)).section(QLatin1String(" ["), 0, 0), family);
        if (fields.at(2) != "fits")
            clipped << QString::fromUtf8(fields.at(0));
    }
    QVERIFY(captions >= 11 + 9); // the form's labels and buttons
    if (captionsFit)
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u", ")));
    else if (!clipped.isEmpty())
        qInfo("clipped: %s", qPrintable(clipped.join(u", ")));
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
        std::printf("%s\t%s\t%s\t%s\n",
                    row.name,
                    qPrintable(drawn.family()),
                    fits ? "fits" : "clipped",
                    qPrintable(drawn.styleName()));
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--report") == 0)
        return report(argc, argv);
    QCoreApplication app(argc, argv);
    TestFonts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fonts.moc"
