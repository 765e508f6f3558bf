#include "data/database.h"
#include "window/qtdialogs.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

using namespace morvane;

// The text of the program's boxes as their labels lay it out: the commands it names stay whole
// at every width, and the words it says are the text itself.
class TestBoxText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameWords_data();
    void sameWords();
    void commandsStayWhole_data();
    void commandsStayWhole();
};

namespace {

// The lines of `html` laid out as a label does, `width` pixels wide.
QStringList laidOut(const QString &html, int width)
{
    QTextDocument document;
    document.setDefaultFont(QApplication::font());
    document.setHtml(html);
    document.setTextWidth(width);
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i)
            lines << block.text().mid(layout->lineAt(i).textStart(), layout->lineAt(i).textLength());
    }
    return lines;
}

QString accessFileText()
{
    data::OpenProblem problem;
    problem.kind = data::OpenProblem::Kind::AccessFile;
    problem.path = QStringLiteral("/home/jeanne/Documents/Morvane.mdb");
    return data::problemHeadline(problem) + QStringLiteral("\n\n") + data::describeProblem(problem);
}

} // namespace

void TestBoxText::sameWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("lines and an empty one") << QStringLiteral("Première ligne.\n\nTroisième.");
    QTest::newRow("signs of markup") << QStringLiteral("a < b && c > d, « <b>gras</b> »");
    QTest::newRow("the Access file") << accessFileText();
}

// What a screen reader reads of the box, and what a copy takes: the text, line for line.
void TestBoxText::sameWords()
{
    QFETCH(QString, text);
    QTextDocument document;
    document.setHtml(boxText(text));
    QCOMPARE(document.toPlainText(), text);
}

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
    const QString html = boxText(text);
    for (int width = 40; width <= 600; ++width) {
        for (const QString &line : laidOut(html, width)) {
            QVERIFY2(!line.trimmed().endsWith(QLatin1String("morvane-"))
                         && !line.startsWith(QLatin1String("db ")),
                     qPrintable(QStringLiteral("%1 px: « %2 »").arg(width).arg(line)));
        }
    }
}

QTEST_MAIN(TestBoxText)
#include "tst_boxtext.moc"
