#include "tests/support/typing.h"
#include "tests/support/windowtest.h"
#include "window/livesync.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace morvane;
using namespace morvane::window;

// The window's part in a pass that another program makes, offscreen: the test's own connection
// stands for the pass between begin() and end(). A pass never moves the user nor loses what is
// typed, and leaves no record stuck.
class TestLiveSync : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void caretStaysWhereItWas_data();
    void caretStaysWhereItWas();
    void nameListKeepsThePersonShown();
    void conflictCopiesNumberedAsTheSyncDoes();
    void padAreaDeletedElsewhereKeepsTheTypingAlone();
    void personDeletedWhileTypedIntoComesBack();

private:
    template<typename T>
    T *child(const char *name) const
    {
        auto *found = m_window->findChild<T *>(QString::fromUtf8(name));
        Q_ASSERT(found);
        return found;
    }
    bool open()
    {
        m_window = std::make_unique<Morvane>(m_dialogs, m_clock);
        return startUp(*m_window);
    }

    std::unique_ptr<Morvane> m_window;
};

void TestLiveSync::caretStaysWhereItWas_data()
{
    QTest::addColumn<int>("caret"); // in "À faire :\nlait", before the pass
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown"); // once the pass wrote "À faire :\nlait, œufs"
    QTest::newRow("at the end") << 14 << "XYZ"
                                << "À faire :\nlait, œufsXYZ";
    QTest::newRow("at the start") << 0 << "XYZ"
                                  << "XYZÀ faire :\nlait, œufs";
    QTest::newRow("after the first line") << 9 << " !"
                                          << "À faire : !\nlait, œufs";
}

// The pass changes the memo area the caret is in, with nothing typed: what is typed next goes
// where the caret was, not at the start of the area.
void TestLiveSync::caretStaysWhereItWas()
{
    QFETCH(int, caret);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = ?"),
               {QStringLiteral("À faire :\nlait")});
    QVERIFY(open());
    auto *memo = child<QPlainTextEdit>("Mémo1");
    memo->setFocus();
    QTextCursor cursor = memo->textCursor();
    cursor.setPosition(caret);
    memo->setTextCursor(cursor);
    QVERIFY(m_window->passPartner().begin().isEmpty());
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = ?"),
               {QStringLiteral("À faire :\nlait, œufs")});
    m_window->passPartner().end();
    test::type(memo, typed);
    QCOMPARE(memo->toPlainText(), shown);
}

// A pass, even one that changes nothing, leaves the name list showing the person shown.
void TestLiveSync::nameListKeepsThePersonShown()
{
    for (const char *name : {"Ana", "Bruno", "Chloé"})
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES (?)"),
                   {QString::fromUtf8(name)});
    QVERIFY(open());
    m_window->findChild<QPushButton *>(QStringLiteral("grand"))->click();
    auto *list = child<QComboBox>("choix_nom");
    list->setCurrentIndex(1);
    Q_EMIT list->activated(1);
    QCOMPARE(child<QLineEdit>("Nom_pers")->text(), QStringLiteral("Bruno"));
    const QString edited = list->currentText();
    const int picked = list->currentIndex();
    QVERIFY(m_window->passPartner().begin().isEmpty());
    m_window->passPartner().end();
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->currentText(), edited);
    QCOMPARE(list->currentIndex(), picked);
    QCOMPARE(child<QLineEdit>("Nom_pers")->text(), QStringLiteral("Bruno"));
}

// The window's own copy of a person changed on both sides is named as the sync names its own:
// a second one of the same person is "(conflit 2)".
void TestLiveSync::conflictCopiesNumberedAsTheSyncDoes()
{
    m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Paul', '01')"));
    m_db->exec(
        QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Paul (conflit)', '02')"));
    QVERIFY(open());
    QCOMPARE(child<QLineEdit>("Nom_pers")->text(), QStringLiteral("Paul"));
    QVERIFY(m_window->passPartner().begin().isEmpty());
    auto *phone = child<QPlainTextEdit>("Tph");
    phone->moveCursor(QTextCursor::End);
    test::type(phone, QStringLiteral("7"));
    m_db->exec(QStringLiteral("UPDATE personne SET Tph = '99' WHERE Nom_pers = 'Paul'"));
    m_window->passPartner().end();
    QCOMPARE(phone->toPlainText(), QStringLiteral("017"));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers, Tph FROM personne ORDER BY Nom_pers")),
             (QList<QVariantList>{{QStringLiteral("Paul"), QStringLiteral("017")},
                                  {QStringLiteral("Paul (conflit 2)"), QStringLiteral("99")},
                                  {QStringLiteral("Paul (conflit)"), QStringLiteral("02")}}));
}

// A pad area another device emptied while it was typed into keeps the typing alone: no merge
// line with nothing after it.
void TestLiveSync::padAreaDeletedElsewhereKeepsTheTypingAlone()
{
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = 'texte'"));
    QVERIFY(open());
    QVERIFY(m_window->passPartner().begin().isEmpty());
    auto *memo = child<QPlainTextEdit>("Mémo2");
    memo->moveCursor(QTextCursor::End);
    test::type(memo, QStringLiteral(" tapé"));
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo2 = NULL"));
    m_window->passPartner().end();
    QCOMPARE(memo->toPlainText(), QStringLiteral("texte tapé"));
}

// The person shown is deleted by the pass while typed into: it comes back with the typing, the
// user can still leave it, and the next pass is not refused.
void TestLiveSync::personDeletedWhileTypedIntoComesBack()
{
    for (const char *name : {"Ana", "Bruno"})
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES (?, '01')"),
                   {QString::fromUtf8(name)});
    QVERIFY(open());
    m_window->findChild<QPushButton *>(QStringLiteral("grand"))->click();
    QVERIFY(m_window->passPartner().begin().isEmpty());
    auto *phone = child<QPlainTextEdit>("Tph");
    phone->moveCursor(QTextCursor::End);
    test::type(phone, QStringLiteral("7"));
    m_db->exec(QStringLiteral("DELETE FROM personne WHERE Nom_pers = 'Ana'"));
    m_window->passPartner().end();
    QCOMPARE(child<QLineEdit>("Nom_pers")->text(), QStringLiteral("Ana"));
    QCOMPARE(phone->toPlainText(), QStringLiteral("017"));
    QCOMPARE(child<QComboBox>("choix_nom")->count(), 2);
    child<QPushButton>("Suivant_nom")->click();
    QCOMPARE(child<QLineEdit>("Nom_pers")->text(), QStringLiteral("Bruno"));
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Nom_pers, Tph FROM personne ORDER BY Nom_pers")),
             (QList<QVariantList>{{QStringLiteral("Ana"), QStringLiteral("017")},
                                  {QStringLiteral("Bruno"), QStringLiteral("01")}}));
    QCOMPARE(m_window->passPartner().begin(), QString());
    m_window->passPartner().end();
}

QTEST_MAIN(TestLiveSync)
#include "tst_livesync.moc"
