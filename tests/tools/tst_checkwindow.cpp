/*
 * Applies SQL statements to a test database, then puts the same file before the command-line check
 * and before the window. Both verdicts are compared with the one the row expects, and so with each
 * other. On a refusal the window's message, caught by the test dialogs, has to turn up word for
 * word in the check's error output, so the two cannot drift apart in their reasons. The database,
 * the dialogs and the clock come from the base class.
 */
#include "tests/support/windowtest.h"
#include "tests/tools/toolstest.h"

#include <QtTest>

using namespace morvane;

// `morvane-db check` and the window judge a file alike: what one accepts the other opens, what
// one refuses the other refuses for the same reason.
class TestCheckWindow : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void agreeOnTheSchema_data();
    void agreeOnTheSchema();
};

// "reason" is a part of the refusal and serves the rows that do not open; "note" serves those that
// do.
void TestCheckWindow::agreeOnTheSchema_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("note"); // what the check adds of an accepted file

    const QString dropPerson = QStringLiteral("DROP TABLE personne");
    // Has the five fields a view or table named personne must offer. A view over it lacks no
    // field, so its being a view is the only ground for refusal.
    const QString keptPersons = QStringLiteral(
        "CREATE TABLE gardé (Nom_pers TEXT, Tph TEXT, E_mail TEXT, Fax TEXT, "
        "Portable TEXT)");
    QTest::newRow("the program's own schema") << QStringList{} << true << QString() << QString();
    // SQLite compares table names without regard to ASCII case, so a direct rename to PERSONNE
    // would meet the table's own name. The step through another name avoids that.
    QTest::newRow("names in another case")
        << QStringList{QStringLiteral(R"(ALTER TABLE personne RENAME TO autre)"),
                       QStringLiteral(R"(ALTER TABLE autre RENAME TO "PERSONNE")"),
                       QStringLiteral(R"(ALTER TABLE "mémo" RENAME COLUMN Semaine TO SEMAINE)")}
        << true << QString() << QString();
    // The trigger would empty mémo at each new person if it ran. Such objects do not stop the file
    // from opening, but the check has to count and name them.
    QTest::newRow("a trigger and a view beside the tables")
        << QStringList{QStringLiteral("CREATE TRIGGER t AFTER INSERT ON personne BEGIN "
                                      "DELETE FROM \"mémo\"; END"),
                       QStringLiteral("CREATE VIEW noms AS SELECT Nom_pers FROM personne")}
        << true << QString()
        << QStringLiteral("Le fichier contient 1 déclencheur (trigger) et 1 vue, que Morvane "
                          "n'exécute jamais : « t », « noms ».");
    QTest::newRow("personne a view")
        << QStringList{dropPerson,
                       keptPersons,
                       QStringLiteral("CREATE VIEW personne AS SELECT * FROM gardé")}
        << false << QStringLiteral("« personne » est une vue") << QString();
    // SQLite demands a primary key of a table WITHOUT ROWID, hence the one on Nom_pers.
    QTest::newRow("personne without rowid")
        << QStringList{dropPerson,
                       QStringLiteral("CREATE TABLE personne (Nom_pers TEXT PRIMARY KEY, Tph TEXT, "
                                      "E_mail TEXT, Fax TEXT, Portable TEXT) WITHOUT ROWID")}
        << false << QStringLiteral("« personne » est une table sans rowid") << QString();
    // The fts5 columns bear the names of the expected fields, so only the kind of table can be at
    // fault.
    QTest::newRow("personne a virtual table")
        << QStringList{dropPerson,
                       QStringLiteral("CREATE VIRTUAL TABLE personne USING fts5(Nom_pers, Tph, "
                                      "E_mail, Fax, Portable)")}
        << false << QStringLiteral("« personne » est une table virtuelle") << QString();
    // Renamed rather than dropped: the view that takes its name still has a table to read.
    QTest::newRow("the memo pad a view")
        << QStringList{QStringLiteral(R"(ALTER TABLE "Tableau_Mémo" RENAME TO pad)"),
                       QStringLiteral(R"(CREATE VIEW "Tableau_Mémo" AS SELECT * FROM pad)")}
        << false << QStringLiteral("« Tableau_Mémo » est une vue") << QString();
    QTest::newRow("a field missing")
        << QStringList{QStringLiteral("ALTER TABLE personne DROP COLUMN Fax")} << false
        << QStringLiteral("Il manque le champ « Fax » dans la table « personne »") << QString();
    QTest::newRow("a table missing") << QStringList{QStringLiteral(R"(DROP TABLE "mémo")")} << false
                                     << QStringLiteral("Il manque la table « mémo »") << QString();
}

void TestCheckWindow::agreeOnTheSchema()
{
    QFETCH(QStringList, statements);
    QFETCH(bool, opens);
    QFETCH(QString, reason);
    QFETCH(QString, note);
    // All changes are made before either side looks, so both judge the same schema.
    for (const QString &statement : statements)
        m_db->exec(statement);

    test::Console console;
    const int status = test::runTool({QStringLiteral("check"), m_db->dir()}, console);
    window::Morvane window(m_dialogs, m_clock);
    window.load();
    const bool opened = window.openDataSources();

    // Comparing each side with the expected verdict also catches the case where both agree but are
    // wrong.
    QCOMPARE(status == 0, opens);
    QCOMPARE(opened, opens);
    const QString checkSays = console.errText();
    if (opens) {
        QVERIFY2(console.outText().contains(QStringLiteral("Morvane peut ouvrir ce fichier")),
                 qPrintable(console.outText()));
        QCOMPARE(checkSays, QString());
        // The word must be there exactly when the row has a note: a plain file must not be said to
        // hold triggers.
        QCOMPARE(console.outText().contains(QStringLiteral("déclencheur")), !note.isEmpty());
        QVERIFY2(console.outText().contains(note), qPrintable(console.outText()));
        QVERIFY(m_dialogs.messages.isEmpty());
        return;
    }
    // One refusal, one dialog: a second message for the same file would fail here.
    QCOMPARE(m_dialogs.messages.size(), 1);
    // Drops the dialog's first line and keeps the rest: "A\nB\nC" becomes "B\nC".
    const QString windowSays = m_dialogs.messages.first().section(u'\n', 1).trimmed();
    QVERIFY2(windowSays.contains(reason), qPrintable(windowSays));
    // The window's text must follow the check's own sentence directly, with nothing between them.
    // On failure both texts are printed, one under the other.
    QVERIFY2(checkSays.contains(QStringLiteral("Morvane refuserait ce fichier.\n") + windowSays),
             qPrintable(checkSays + QStringLiteral("\n--- window:\n") + windowSays));
}

// A window needs the GUI application object, which the guiless main of the other command-line
// tests does not create.
QTEST_MAIN(TestCheckWindow)
#include "tst_checkwindow.moc"
