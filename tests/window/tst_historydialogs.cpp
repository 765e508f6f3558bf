#include "tests/support/windowtest.h"
#include "window/historydialogs.h"
#include "window/qtdialogs.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace morvane;
using namespace morvane::window;

// The history's dialogs as a keyboard uses them: the text boxes' menu entries by their letter,
// what Enter, Escape and a double click give back, and what the dialog shows where the history
// keeps nothing.
class TestHistoryDialogs : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void keys_data();
    void keys();
    void emptyHistoryShowsNoEmptyBoxes();
    void deletedRecordsNamedByTheirKind();
    void menuEntriesTakeTheirLetter_data();
    void menuEntriesTakeTheirLetter();
};

namespace {

const QString older = QStringLiteral("la liste des courses\ndu samedi");
const QString newer = QStringLiteral("tout autre chose");

QList<history::Version> twoVersions()
{
    history::Version first;
    first.at = QDateTime(QDate(2027, 1, 3), QTime(10, 14));
    first.origin = history::Origin::Typed;
    first.text = newer;
    history::Version second = first;
    second.at = QDateTime(QDate(2027, 1, 2), QTime(9, 0));
    second.text = older;
    return {first, second};
}

// Runs `act` on the dialog once it shows, then returns what chooseVersion() gave back.
std::optional<QString> answered(const QList<history::Version> &versions,
                                bool editable,
                                const std::function<void(QDialog *)> &act)
{
    QTimer::singleShot(0, [act] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        act(dialog);
        // Whatever `act` did, the dialog ends: a test never hangs on it.
        QTimer::singleShot(0, dialog, &QDialog::reject);
    });
    return chooseVersion(nullptr, QStringLiteral("du Mémo 1"), versions, editable);
}

void press(QDialog *dialog, Qt::Key key)
{
    QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, key);
}

} // namespace

void TestHistoryDialogs::keys_data()
{
    QTest::addColumn<QList<Qt::Key>>("keys");
    QTest::addColumn<bool>("editable");
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<QString>("expected"); // a null text: nothing restored
    QTest::newRow("Enter restores the newest") << QList{Qt::Key_Return} << true << false << newer;
    QTest::newRow("Down, Enter restores the older")
        << QList{Qt::Key_Down, Qt::Key_Enter} << true << false << older;
    QTest::newRow("Escape restores nothing")
        << QList{Qt::Key_Down, Qt::Key_Escape} << true << false << QString();
    QTest::newRow("Tab to the text, Enter restores")
        << QList{Qt::Key_Down, Qt::Key_Tab, Qt::Key_Return} << true << false << older;
    QTest::newRow("a read-only box: Enter restores nothing")
        << QList{Qt::Key_Return} << false << false << QString();
    QTest::newRow("double click restores") << QList<Qt::Key>() << true << true << newer;
    QTest::newRow("a read-only box: double click restores nothing")
        << QList<Qt::Key>() << false << true << QString();
}

void TestHistoryDialogs::keys()
{
    QFETCH(QList<Qt::Key>, keys);
    QFETCH(bool, editable);
    QFETCH(bool, doubleClick);
    QFETCH(QString, expected);
    QString shown;
    const std::optional<QString> chosen = answered(twoVersions(), editable, [&](QDialog *dialog) {
        for (Qt::Key key : keys)
            press(dialog, key);
        if (doubleClick) {
            auto *list = dialog->findChild<QListWidget *>();
            const QRect first = list->visualItemRect(list->item(0));
            // A view takes a double click only on the item its first press was on.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, first.center());
        }
        shown = dialog->findChild<QPlainTextEdit *>()->toPlainText();
    });
    QCOMPARE(chosen.value_or(QString()), expected);
    QCOMPARE(chosen.has_value(), !expected.isNull());
    // The whole text of the entry chosen shows, line ends and all.
    if (!expected.isNull())
        QCOMPARE(shown, expected);
}

void TestHistoryDialogs::emptyHistoryShowsNoEmptyBoxes()
{
    bool listShown = true, textShown = true, restoreShown = true;
    int headingLines = 0;
    QString enterTakes;
    const std::optional<QString> chosen = answered({}, true, [&](QDialog *dialog) {
        const auto *heading = dialog->findChild<QLabel *>();
        headingLines = heading->heightForWidth(heading->width())
                       / heading->fontMetrics().lineSpacing();
        listShown = dialog->findChild<QListWidget *>()->isVisible();
        textShown = dialog->findChild<QPlainTextEdit *>()->isVisible();
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            if (button->text() == QStringLiteral("Rétablir"))
                restoreShown = button->isVisible();
            if (button->isDefault())
                enterTakes = button->text();
        }
        press(dialog, Qt::Key_Return);
    });
    QVERIFY(!chosen);
    QVERIFY(!listShown);
    QVERIFY(!textShown);
    QVERIFY(!restoreShown);
    QCOMPARE(enterTakes, QStringLiteral("Fermer"));
    // « Aucune version précédente n'est gardée du Mémo 1. » fits a line of the list's width.
    QCOMPARE(headingLines, 1);
}

void TestHistoryDialogs::deletedRecordsNamedByTheirKind()
{
    for (const auto &[kind, name] : {std::pair{history::Kind::Person, "Personnes supprimées"},
                                     std::pair{history::Kind::Weekly, "Mémos supprimés"}}) {
        QString listName;
        QTimer::singleShot(0, [&listName] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            listName = dialog->findChild<QListWidget *>()->accessibleName();
            dialog->reject();
        });
        QVERIFY(!chooseDeleted(nullptr, kind, {}));
        QCOMPARE(listName, QString::fromUtf8(name));
    }
}

void TestHistoryDialogs::menuEntriesTakeTheirLetter_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<char>("letter");
    QTest::addColumn<QString>("heading");
    QTest::newRow("V in the memo pad") << "Mémo1" << 'v' << "Aucune version précédente";
    QTest::newRow("V in the directory") << "Tph" << 'v' << "Aucune version précédente";
    QTest::newRow("P in the directory") << "Tph" << 'p' << "Aucune personne supprimée";
    QTest::newRow("M in the weekly memo") << "commentaire" << 'm' << "Aucun mémo supprimé";
}

// Opened from the keyboard, the menu takes its entries by their underlined letter, as it takes
// Qt's own (« Annuler », « Couper »...).
void TestHistoryDialogs::menuEntriesTakeTheirLetter()
{
    QFETCH(QString, box);
    QFETCH(char, letter);
    QFETCH(QString, heading);
    // The letters are those left free by Qt's French entries, which the program installs.
    QVERIFY(installQtFrench());
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    auto *target = window.findChild<QPlainTextEdit *>(box);
    QVERIFY(target);
    bool menuShown = false;
    QString shown;
    QTimer::singleShot(0, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        menuShown = menu != nullptr;
        if (!menu)
            return;
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (QLabel *label : dialog->findChildren<QLabel *>())
                shown += label->text();
            dialog->reject();
        });
        QTest::keyClick(menu, letter);
        // Whatever the letter did, the menu ends: a test never hangs on it.
        if (QApplication::activePopupWidget() == menu)
            menu->close();
    });
    Q_EMIT target->customContextMenuRequested(QPoint(5, 5));
    QVERIFY(menuShown);
    QVERIFY2(shown.startsWith(heading), qPrintable(shown + m_dialogs.messages.join(u'\n')));
}

QTEST_MAIN(TestHistoryDialogs)
#include "tst_historydialogs.moc"
