/*
 * Runs view::confirm() once per row on scripted dialogs and checks the answer it returns, the
 * prompt it shows and that no message appears.
 */
#include "tests/support/scripteddialogs.h"
#include "view/confirmation.h"

#include <QTest>

using namespace morvane;

// The question before a deletion: only the one letter "O", in either case, confirms it.
class TestConfirmation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void confirmation_data();
    void confirmation();
};

void TestConfirmation::confirmation_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("o") << QStringList{"o"} << true;
    QTest::newRow("O") << QStringList{"O"} << true;
    QTest::newRow("oui") << QStringList{"oui"} << false;
    // Blanks are not trimmed: "o" with one on either side is a refusal.
    QTest::newRow("blank before") << QStringList{" o"} << false;
    QTest::newRow("blank after") << QStringList{"o "} << false;
    QTest::newRow("digit zero") << QStringList{"0"} << false;
    QTest::newRow("N") << QStringList{"N"} << false;
    QTest::newRow("empty") << QStringList{""} << false;
    // An empty list leaves the prompt without an answer, which stands for Cancel; the row above
    // answers with an empty text.
    QTest::newRow("Cancel") << QStringList{} << false;
}

void TestConfirmation::confirmation()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, confirmed);
    test::ScriptedDialogs dialogs;
    dialogs.answers = answers;
    QCOMPARE(view::confirm(dialogs), confirmed);
    // Exactly one prompt: a refused answer is not asked again.
    QCOMPARE(dialogs.prompts, QStringList{QStringLiteral("Etes vous sûr O/N?")});
    QCOMPARE(dialogs.messages, QStringList());
}

QTEST_GUILESS_MAIN(TestConfirmation)
#include "tst_confirmation.moc"
