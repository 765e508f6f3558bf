#include "data/database.h"
#include "window/qtdialogs.h"

#include <QApplication>
#include <QTextLayout>
#include <QtTest>

using namespace morvane;
using namespace morvane::window;

// The text of the program's boxes as their labels lay it out: the commands it names stay whole
// and each guillemet stays with what it quotes at every width, and the box says nothing else
// than the text.
class TestBoxText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commandsStayWhole_data();
    void commandsStayWhole();
};

namespace {

// The lines of `text` broken at words as a label breaks them, `width` pixels wide.
QStringList laidOut(const QString &text, int width)
{
    QTextLayout layout(text, QApplication::font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

QString accessFileText()
{
    data::OpenProblem problem;
    problem.kind = data::OpenProblem::Kind::AccessFile;
    problem.path = QStringLiteral("/home/jeanne/Documents/Morvane.mdb");
    return data::describeProblem(problem);
}

} // namespace

void TestBoxText::commandsStayWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("the Access file") << accessFileText();
    QTest::newRow("twice in a line")
        << QStringLiteral("Lancez « morvane-db check », puis « morvane-db backup copie.mdb ».");
}

void TestBoxText::commandsStayWhole()
{
    QFETCH(QString, text);
    const QString shown = boxText(text);
    QCOMPARE(QString(shown).replace(QChar(0x2011), u'-').replace(QChar(0xa0), u' '), text);
    for (int width = 20; width <= 600; ++width) {
        for (const QString &line : laidOut(shown, width)) {
            const QString trimmed = line.trimmed();
            QVERIFY2(!trimmed.endsWith(QStringLiteral("morvane\u2011"))
                         && !trimmed.endsWith(QLatin1String("morvane-")) && !trimmed.endsWith(u'«')
                         && !trimmed.startsWith(u'»'),
                     qPrintable(QStringLiteral("%1 px: « %2 »").arg(width).arg(line)));
        }
    }
}

QTEST_MAIN(TestBoxText)
#include "tst_boxtext.moc"
