#include "data/lockwait.h"
#include "tests/support/locker.h"
#include "tests/support/typing.h"
#include "tests/support/windowtest.h"
#include "window/qtdialogs.h"

#include <QMessageBox>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace morvane;
using namespace morvane::window;

// The window while a handler waits for another program's lock on the file, offscreen: it goes
// on taking what is typed into a text box, keeps the clicks for after the wait, in order, and
// says what it waits for, as long as it waits.
class TestLockWait : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void windowGoesOnWhileAMoveWaits();
    void noticeGoesOnlyWhenItsOwnIsWithdrawn();
};

namespace {

QStringList noticesShown()
{
    QStringList shown;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            shown << box->text();
    }
    return shown;
}

} // namespace

void TestLockWait::windowGoesOnWhileAMoveWaits()
{
    for (const auto &[week, text] : {std::pair{2, "deux"}, {10, "dix"}, {44, "Toussaint"}})
        m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
                   {week, QString::fromUtf8(text)});
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    auto *semaine = window.findChild<QPlainTextEdit *>(QStringLiteral("semaine"));
    auto *commentaire = window.findChild<QPlainTextEdit *>(QStringLiteral("commentaire"));
    auto *memo = window.findChild<QPlainTextEdit *>(QStringLiteral("Mémo1"));
    auto *next = window.findChild<QPushButton *>(QStringLiteral("suivant"));
    QVERIFY(semaine && commentaire && memo && next);
    QCOMPARE(semaine->toPlainText(), QStringLiteral("2"));
    commentaire->moveCursor(QTextCursor::End);
    test::type(commentaire, QStringLiteral(", revu"));

    test::Locker locker(m_db->path());
    QVERIFY(locker.isLocked());
    // Meanwhile, as the click's store waits: a key into the memo pad, a second click, and the
    // lock let go once the notice is told.
    bool waitedWhileTyped = false;
    QString echoed;
    QTimer::singleShot(200, &window, [&] {
        waitedWhileTyped = data::LockWait::active();
        test::type(memo, QStringLiteral("x"));
        echoed = memo->toPlainText();
        QTest::mouseClick(next, Qt::LeftButton);
    });
    QTimer::singleShot(800, &window, [&] { locker.release(); });
    next->click();
    QVERIFY(waitedWhileTyped);
    QCOMPARE(echoed, QStringLiteral("x"));
    QTRY_COMPARE(semaine->toPlainText(), QStringLiteral("44"));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Commentaire FROM mémo WHERE Semaine = 2")),
             QVariant(QStringLiteral("deux, revu")));
    QCOMPARE(m_dialogs.notices.size(), 1);
    QVERIFY2(m_dialogs.notices.first().contains(
                 QStringLiteral("verrouillé par un autre programme")),
             qPrintable(m_dialogs.notices.first()));
    // The wait is over: its notice goes, once and only then.
    QTRY_COMPARE(m_dialogs.withdrawn, m_dialogs.notices);
}

void TestLockWait::noticeGoesOnlyWhenItsOwnIsWithdrawn()
{
    QtDialogs dialogs;
    const QString waiting = QStringLiteral("« Morvane.mdb » est verrouillé ; morvane-db attend.");
    const QString failing = QStringLiteral("Les modifications ne peuvent pas être enregistrées.");
    dialogs.notify(waiting);
    QCOMPARE(noticesShown(), QStringList{boxText(waiting)});
    dialogs.withdraw(failing);
    QCOMPARE(noticesShown(), QStringList{boxText(waiting)});
    dialogs.withdraw(waiting);
    QTRY_VERIFY(noticesShown().isEmpty());

    // A notice that replaced the one withdrawn says something else, which stays.
    dialogs.notify(waiting);
    dialogs.notify(failing);
    QTRY_COMPARE(noticesShown(), QStringList{failing});
    dialogs.withdraw(waiting);
    QCOMPARE(noticesShown(), QStringList{failing});
}

QTEST_MAIN(TestLockWait)
#include "tst_lockwait.moc"
