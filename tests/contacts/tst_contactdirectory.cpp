/*
 * Runs a contact window against a small personne table and checks what a user would see and what
 * remains stored. Most cases are rows: a Scenario lists the fixture, the steps and the expected
 * state, addScenario() flattens it into Qt Test's data table, and scenarios() fetches it back and
 * replays it through play(). Three further tests cover a closed record set, a locked file and a
 * scrolled box. They share the database, scripted dialogs and clock inherited from the fixture.
 * Persons go in before the window starts up, and stored names are read after it has closed,
 * because closing can still write a pending edit.
 */
#include "tests/support/locker.h"
#include "tests/support/typing.h"
#include "tests/support/windowtest.h"
#include "window/morvane.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QScrollBar>
#include <QtTest>

using namespace morvane;

// The contact directory in the real window, offscreen: each scenario starts the window on a
// small directory, plays a few clicks, picks and keystrokes, then compares what the window
// shows and, once it has closed, what the file holds.
class TestContactDirectory : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test ties a slot to the one of the same name ending in _data: the data slot runs first
    // and fills the table, then the test slot runs once for each row.
    void scenarios_data();
    void scenarios();
    void withoutRecordSet_data();
    void withoutRecordSet();
    void deleteWhileFileLocked();
    void shortBoxShowsEachPersonFromItsStart();

private:
    // Kept out of the slots so that Qt Test doesn't run it as a test. A failure inside it ends
    // this method alone, so a caller that must stop has to ask QTest::currentTestFailed().
    void play(window::Morvane &window, const QString &step);
};

namespace {

// A name stored as Null, in the fixture and in what the file holds afterwards.
const QString null = QStringLiteral("(Null)");
// Compared as a whole with the prompts the dialogs recorded, so a change of wording in the window
// must be made here too.
const QString prompt = QStringLiteral("Etes vous sûr O/N?");

// Person n of a fixture (1 = first in the table) has these other fields, so that the boxes tell
// which person is shown; 0 stands for none, every box empty.
QStringList otherFields(int n)
{
    // Four entries rather than an empty list: the comparison in scenarios() is between lists, and
    // lists of different lengths are never equal.
    if (n == 0)
        return {QString(), QString(), QString(), QString()};
    // The order is shared with the INSERT in addPersons() and with the boxes read in scenarios().
    // Person 2, for example, has "tph 2", "mail 2", "fax 2" and "port 2".
    return {QStringLiteral("tph %1").arg(n),
            QStringLiteral("mail %1").arg(n),
            QStringLiteral("fax %1").arg(n),
            QStringLiteral("port %1").arg(n)};
}

// Inserts in list order, so that the position in the list, counted from 1, is the person's number
// in the fixtures and also the order storedNames() reads back. This assumes the table starts
// empty.
void addPersons(const test::TestDatabase &db, const QStringList &names)
{
    for (int n = 1; n <= names.size(); ++n) {
        const QString &name = names.at(n - 1);
        // An invalid QVariant stands for SQL Null. The marker text itself therefore can't serve as
        // a real name in a fixture.
        QVariantList values{name == null ? QVariant() : QVariant(name)};
        for (const QString &field : otherFields(n))
            values << field;
        // The five placeholders take the name first, then the four values of otherFields() in
        // their order.
        db.exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph, E_mail, Fax, Portable) "
                               "VALUES (?, ?, ?, ?, ?)"),
                values);
    }
}

// Reads the names in rowid order, not name order, so that an expected list can be written as the
// fixture with persons removed, changed or appended. Null comes back as the marker, which keeps it
// apart from an empty string: a name stored as "" would fail against an expected null.
QStringList storedNames(const test::TestDatabase &db)
{
    QStringList names;
    const auto rows = db.rows(QStringLiteral("SELECT Nom_pers FROM personne ORDER BY rowid"));
    for (const QVariantList &row : rows)
        names << (row.value(0).isNull() ? null : row.value(0).toString());
    return names;
}

// The entries in display order, empty ones included. The text in the combo's edit line is not part
// of this and is compared separately.
QStringList entries(const QComboBox *combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// Picks an entry as the user does: opens the drop-down and clicks the entry.
void pickEntry(QComboBox *combo, int index)
{
    // Also catches the -1 that findText() gives for a name not in the list. The macro returns from
    // this function only, so the failure reaches the scenario through currentTestFailed().
    QVERIFY2(index >= 0 && index < combo->count(), "no such entry");
    combo->showPopup();
    QAbstractItemView *view = combo->view();
    // The popup may need a few turns of the event loop to appear, hence a waiting check rather
    // than a plain one.
    QTRY_VERIFY(view->isVisible());
    const QModelIndex item = view->model()->index(index, 0);
    // An entry below the visible part of the list has its rectangle outside the viewport, and the
    // click would miss it. Scroll first, then ask for the rectangle.
    view->scrollTo(item);
    const QPoint at = view->visualRect(item).center();
    // visualRect() is in viewport coordinates, so the mouse events go to the viewport and not to
    // the view.
    QTest::mouseMove(view->viewport(), at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    // The pick is finished once the popup has gone; going on earlier would let the next step meet
    // a popup still open.
    QTRY_VERIFY(!view->isVisible());
}

// Object name of the widget with the focus, or an empty string when nothing has it, so that a lost
// focus shows up as a failed comparison and not as a crash.
QString focusName()
{
    const QWidget *focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QString();
}

} // namespace

// A step of a scenario: "<", ">", "+", "-" click that button; "pick NAME" picks the first
// entry NAME, "pick #i" the entry at i; "down" is the arrow key in choix_nom; "type BOX TEXT"
// and "erase BOX" type into or empty a box of that name; "enter BOX" presses Return there and
// "focus BOX" moves the focus to it; "pause" waits until the typing has been stored in place.
void TestContactDirectory::play(window::Morvane &window, const QString &step)
{
    const view::Controls &c = window.controls();
    // A step is split at its spaces. "type Nom_pers Zoé" gives the verb "type", the rest "Nom_pers
    // Zoé" and the box name "Nom_pers"; names and texts that contain spaces stay whole in the
    // rest.
    const QString verb = step.section(QLatin1Char(' '), 0, 0);
    const QString rest = step.section(QLatin1Char(' '), 1);
    const QString boxName = rest.section(QLatin1Char(' '), 0, 0);
    // Looked up for every step, but used only by the four verbs that take a box. If the box
    // doesn't exist, their conditions fail and the step ends in the "unknown step" failure below.
    QWidget *box = window.findChild<QWidget *>(boxName);

    if (step == QLatin1String("<")) {
        QTest::mouseClick(c.precedentNom, Qt::LeftButton);
    } else if (step == QLatin1String(">")) {
        QTest::mouseClick(c.suivantNom, Qt::LeftButton);
    } else if (step == QLatin1String("+")) {
        QTest::mouseClick(c.nouveau, Qt::LeftButton);
    } else if (step == QLatin1String("-")) {
        // The click is sent whether or not the button is enabled. A disabled button ignores it,
        // which is what the scenario with "-" after "+" relies on.
        QTest::mouseClick(c.sup, Qt::LeftButton);
    } else if (verb == QLatin1String("pick")) {
        // "#" gives a position counted from 0, the way to reach the second of two equal names:
        // "pick #2" on Arnaud, Dupont, Dupont takes the last. A plain name gives the first match,
        // or -1 if there is none, which pickEntry() rejects.
        const int index = rest.startsWith(QLatin1Char('#')) ? rest.mid(1).toInt()
                                                            : c.choixNom->findText(rest);
        pickEntry(c.choixNom, index);
    } else if (step == QLatin1String("down")) {
        c.choixNom->setFocus();
        QTest::keyClick(c.choixNom, Qt::Key_Down);
    } else if (verb == QLatin1String("type") && box) {
        box->setFocus();
        // From the second field to the end, so the typed text may itself contain spaces.
        test::type(box, rest.section(QLatin1Char(' '), 1));
    } else if (verb == QLatin1String("erase") && box) {
        box->setFocus();
        // Select all, then Backspace: the box is emptied by keystrokes, as a user would do it,
        // rather than by setting its text from the program.
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Backspace);
    } else if (verb == QLatin1String("enter") && box) {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Return);
    } else if (verb == QLatin1String("focus") && box) {
        box->setFocus();
    } else if (step == QLatin1String("pause")) {
        // The delay follows the data source's own constant; the extra 500 ms leaves room for the
        // store to happen after its timer is due.
        QTest::qWait(data::DataSource::inPlaceStoreMs + 500);
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
    }
}

namespace {

// A row of the scenario table, its columns by name. What a row leaves out is the common case:
// no person, no step and no answer, empty boxes and list, the delete button enabled, no prompt.
struct Scenario
{
    // Designated initialisers must follow the order of declaration, so moving a field here breaks
    // the rows that name it. The order is also that of the columns in scenarios_data().
    QStringList persons{}; // in table order
    QStringList script{};
    QStringList answers{}; // to the prompts; none left is a Cancel
    QStringList list{};
    // Kept apart from nomPers because the two can differ: at start-up the edit line is empty while
    // the name box already shows "dupont".
    QString editText{};
    QString nomPers{};
    // Independent of nomPers too: a name just typed after "+" shows in its box while the other
    // boxes are still those of nobody, 0.
    int shown = 0; // the person whose other fields the boxes show
    bool supEnabled = true;
    QString focus{};
    QStringList stored{}; // names in the file after close, in table order
    int prompts = 0;
};

// Streams the fields in the order of the addColumn() calls. Qt Test checks the type of each value
// but not its meaning, so swapping two neighbours of the same type, such as editText and nomPers,
// would pass unnoticed here and compare the wrong things.
void addScenario(const QByteArray &name, const Scenario &s)
{
    QTest::newRow(name.constData())
        << s.persons << s.script << s.answers << s.list << s.editText << s.nomPers << s.shown
        << s.supEnabled << s.focus << s.stored << s.prompts;
}

} // namespace

// The column names must match the QFETCH names in scenarios(). Rows are grouped by subject:
// moving, equal names, special characters, Null names, adding, deleting, then edits that leave the
// list out of date.
void TestContactDirectory::scenarios_data()
{
    QTest::addColumn<QStringList>("persons"); // in table order
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("answers"); // to the prompts; none left is a Cancel
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("editText");
    QTest::addColumn<QString>("nomPers");
    QTest::addColumn<int>("shown"); // the person whose other fields the boxes show
    QTest::addColumn<bool>("supEnabled");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QStringList>("stored"); // names in the file after close, in table order
    QTest::addColumn<int>("prompts");

    using L = QStringList;
    const QString none;
    // In name order: dupont (2), Émile (3), Martin (1).
    const L three{"Martin", "dupont", "Émile"};
    // Not the order of character codes, which would give Martin, dupont, Émile, exactly the order
    // of insertion. A list that is unsorted or sorted by code therefore fails.
    const L threeSorted{"dupont", "Émile", "Martin"};

    addScenario("three persons at start-up",
                {.persons = three,
                 .list = threeSorted,
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "Mémo1",
                 .stored = three});
    // Nobody to show, yet the delete button is expected to be enabled: it is "+" that disables it,
    // not an empty table.
    addScenario("empty directory at start-up", {.shown = 0, .focus = "Mémo1"});
    // The focus stays where start-up put it; a pick from the drop-down is not expected to move it.
    addScenario("pick goes to the person",
                {.persons = three,
                 .script = {"pick Martin"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "Martin",
                 .shown = 1,
                 .focus = "Mémo1",
                 .stored = three});
    // Nothing is selected at start-up although dupont is shown, so the first press reaches dupont
    // and the second Émile.
    addScenario("arrow keys pick the entries in turn",
                {.persons = three,
                 .script = {"down", "down"},
                 .list = threeSorted,
                 .editText = "Émile",
                 .nomPers = "Émile",
                 .shown = 3,
                 .focus = "choix_nom",
                 .stored = three});
    // ">" goes from dupont to Émile and must take the combo's selection along. If it did not, the
    // arrow key would start from nothing and land on dupont instead of Martin.
    addScenario("arrow key after > steps from the person shown",
                {.persons = three,
                 .script = {">", "down"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "Martin",
                 .shown = 1,
                 .focus = "choix_nom",
                 .stored = three});
    addScenario("> pages in name order",
                {.persons = three,
                 .script = {">"},
                 .list = threeSorted,
                 .editText = "Émile",
                 .nomPers = "Émile",
                 .shown = 3,
                 .focus = "Suivant_nom",
                 .stored = three});
    addScenario("< pages back",
                {.persons = three,
                 .script = {"pick Martin", "<"},
                 .list = threeSorted,
                 .editText = "Émile",
                 .nomPers = "Émile",
                 .shown = 3,
                 .focus = "précédent_nom",
                 .stored = three});
    // There is no earlier person to go to, but the edit line, empty at start-up, now shows the
    // name.
    addScenario("< on the first stays on the first",
                {.persons = three,
                 .script = {"<"},
                 .list = threeSorted,
                 .editText = "dupont",
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "précédent_nom",
                 .stored = three});
    addScenario("> on the last stays on the last",
                {.persons = three,
                 .script = {"pick Martin", ">"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "Martin",
                 .shown = 1,
                 .focus = "Suivant_nom",
                 .stored = three});

    // Persons 1 and 3 have the same name, so only the other boxes, through .shown, tell which of
    // them is current.
    const L twins{"Dupont", "Arnaud", "Dupont"};
    const L twinsSorted{"Arnaud", "Dupont", "Dupont"};
    // Entry 2 is the second Dupont in the list, but a pick searches by name and so reaches person
    // 1.
    addScenario("equal names: either entry lands on the first",
                {.persons = twins,
                 .script = {"pick #2"},
                 .list = twinsSorted,
                 .editText = "Dupont",
                 .nomPers = "Dupont",
                 .shown = 1,
                 .focus = "Mémo1",
                 .stored = twins});
    // ">" steps from one record to the next without looking at names, and so gets to person 3.
    addScenario("equal names: the second only by >",
                {.persons = twins,
                 .script = {"pick #2", ">"},
                 .list = twinsSorted,
                 .editText = "Dupont",
                 .nomPers = "Dupont",
                 .shown = 3,
                 .focus = "Suivant_nom",
                 .stored = twins});
    addScenario("equal names: back to the first by <",
                {.persons = twins,
                 .script = {"pick #2", ">", "<"},
                 .list = twinsSorted,
                 .editText = "Dupont",
                 .nomPers = "Dupont",
                 .shown = 1,
                 .focus = "précédent_nom",
                 .stored = twins});

    // A name that reached the search as SQL text would be broken by these characters, or
    // match others: the search lands on the first person (Aaron) when it finds nothing.
    const L marks{"Aaron",
                  "O'Brien",
                  "Le \"Grand\"",
                  "Remise 10 %",
                  "Dossier C:\\Perso",
                  "Remise 10 X"};
    const L marksSorted{"Aaron",
                        "Dossier C:\\Perso",
                        "Le \"Grand\"",
                        "O'Brien",
                        "Remise 10 %",
                        "Remise 10 X"};
    // Person 1 is Aaron, where a failed search would land. The loop takes the names in table
    // order, so O'Brien is 2, Le "Grand" 3, Remise 10 % 4 and Dossier C:\Perso 5. Adding a name to
    // the loop means keeping that order.
    int n = 2;
    for (const char *name : {"O'Brien", "Le \"Grand\"", "Remise 10 %", "Dossier C:\\Perso"}) {
        const QString text = QString::fromUtf8(name);
        // The name is an argument and not the format, so its own "%" is copied as it stands.
        addScenario(QString::asprintf("pick finds %s", name).toUtf8(),
                    {.persons = marks,
                     .script = {"pick " + text},
                     .list = marksSorted,
                     .editText = text,
                     .nomPers = text,
                     .shown = n++,
                     .focus = "Mémo1",
                     .stored = marks});
    }

    // Emptying a name stores Null and leaves the person in its place, mid-list.
    addScenario("< landing on an emptied name goes on to the first",
                {.persons = three,
                 .script = {">", "erase Nom_pers", ">", "<"},
                 .list = threeSorted,
                 .editText = "dupont",
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "précédent_nom",
                 .stored = {"Martin", "dupont", null}});
    // The mirror case: ">" to Émile, the name erased, "<" back to dupont, then ">" meets the
    // nameless person 3 and ends on Martin. The list still shows Émile because none of these steps
    // rebuilds it.
    addScenario("> landing on an emptied name goes on to the last",
                {.persons = three,
                 .script = {">", "erase Nom_pers", "<", ">"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "Martin",
                 .shown = 1,
                 .focus = "Suivant_nom",
                 .stored = {"Martin", "dupont", null}});

    // Null comes first in name order.
    const L withNull{"Martin", null, "dupont"};
    // Person 2 has no name and sorts first, so it is current at start-up: the name box is empty
    // while the other boxes show its fields.
    addScenario("Null name listed as an empty entry",
                {.persons = withNull,
                 .list = {"", "dupont", "Martin"},
                 .shown = 2,
                 .focus = "Mémo1",
                 .stored = withNull});
    addScenario("Null name in the list that + rebuilds",
                {.persons = withNull,
                 .script = {"pick Martin", "+"},
                 .list = {"", "dupont", "Martin"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = withNull});
    addScenario("Null name in the list that - rebuilds",
                {.persons = withNull,
                 .script = {"pick Martin", "-"},
                 .answers = {"o"},
                 .list = {"", "dupont"},
                 .shown = 2,
                 .focus = "Nom_pers",
                 .stored = {null, "dupont"},
                 .prompts = 1});
    // One filled box is enough for the person to be kept: the second "+" stores it with a Null
    // name and rebuilds the list. A person left untouched is dropped instead, as a later row
    // shows.
    addScenario("person stored without a name joins the list as an empty entry",
                {.persons = three,
                 .script = {"+", "type Tph 06", "+"},
                 .list = {"", "dupont", "Émile", "Martin"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Martin", "dupont", "Émile", null}});

    // The pick comes first so that the edit line holds "Émile" and "+" can be seen to clear it.
    addScenario("+ begins a person and disables -",
                {.persons = three,
                 .script = {"pick Émile", "+"},
                 .list = threeSorted,
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = three});
    // "<" goes from the new person to Martin, the last, and ">" stays there. The final click then
    // finds the button disabled: no prompt, and the focus remains on ">".
    addScenario("- stays disabled through < and >",
                {.persons = three,
                 .script = {"+", "<", ">", "-"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "Martin",
                 .shown = 1,
                 .supEnabled = false,
                 .focus = "Suivant_nom",
                 .stored = three});
    addScenario("a pick after + enables - again",
                {.persons = three,
                 .script = {"+", "<", "pick Émile"},
                 .list = threeSorted,
                 .editText = "Émile",
                 .nomPers = "Émile",
                 .shown = 3,
                 .focus = "précédent_nom",
                 .stored = three});
    // The new person is stored fourth in the table, while the list keeps its three entries until
    // something rebuilds it.
    addScenario("name typed after + is stored by the next move, not listed",
                {.persons = three,
                 .script = {"+", "type Nom_pers Zoé", "<"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "Martin",
                 .shown = 1,
                 .supEnabled = false,
                 .focus = "précédent_nom",
                 .stored = {"Martin", "dupont", "Émile", "Zoé"}});
    addScenario("name typed after + joins the list at the next rebuild",
                {.persons = three,
                 .script = {"+", "type Nom_pers Zoé", "<", "+"},
                 .list = {"dupont", "Émile", "Martin", "Zoé"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Martin", "dupont", "Émile", "Zoé"}});
    // No step follows the typing, so the store can only come from closing the window; this is why
    // the names are read after close().
    addScenario("name typed after + is stored at close",
                {.persons = three,
                 .script = {"+", "type Nom_pers Zoé"},
                 .list = threeSorted,
                 .nomPers = "Zoé",
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Martin", "dupont", "Émile", "Zoé"}});
    // The walk of "+" ends past the last person: ">" fails at its first move.
    addScenario("> right after + ends at its move; the untouched person is dropped",
                {.persons = three,
                 .script = {"+", ">"},
                 .list = threeSorted,
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Suivant_nom",
                 .stored = three});
    // Stored in place after a pause, then erased: the move leaves what it alone would have.
    addScenario("+, a letter, a pause, the letter erased, then >: no blank person",
                {.persons = three,
                 .script = {"+", "type Nom_pers Z", "pause", "erase Nom_pers", ">"},
                 .list = threeSorted,
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Suivant_nom",
                 .stored = three});
    // The second "+" rebuilds the list, where a blank person left behind by the pause would show
    // as an empty first entry.
    addScenario("+, a letter, a pause, the letter erased, then +: no empty entry",
                {.persons = three,
                 .script = {"+", "type Nom_pers Z", "pause", "erase Nom_pers", "+"},
                 .list = threeSorted,
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = three});
    // The pause stores Zoé and the move must not store it again. The last "+" rebuilds the list,
    // so a double would show there as well as in the table.
    addScenario("+, a name, a pause, then <: stored once",
                {.persons = three,
                 .script = {"+", "type Nom_pers Zoé", "pause", "<", "+"},
                 .list = {"dupont", "Émile", "Martin", "Zoé"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Martin", "dupont", "Émile", "Zoé"}});
    // No "+" comes before the typing: in an empty directory the text entered is itself enough to
    // make a person.
    addScenario("name typed into an empty directory, a pause: listed at the next rebuild",
                {.script = {"type Nom_pers Zoé", "pause", "+"},
                 .list = {"Zoé"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Zoé"}});
    addScenario("+ on an empty directory begins a person",
                {.script = {"+"}, .shown = 0, .supEnabled = false, .focus = "Nom_pers"});
    addScenario("first person of an empty directory",
                {.script = {"+", "type Nom_pers Zoé", "+"},
                 .list = {"Zoé"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Zoé"}});

    // After the delete the first person in name order becomes current, the list is rebuilt, the
    // edit line is emptied and the focus goes to the name box.
    addScenario("- answered o deletes",
                {.persons = three,
                 .script = {"pick Émile", "-"},
                 .answers = {"o"},
                 .list = {"dupont", "Martin"},
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "Nom_pers",
                 .stored = {"Martin", "dupont"},
                 .prompts = 1});
    addScenario("- answered O deletes",
                {.persons = three,
                 .script = {"pick Martin", "-"},
                 .answers = {"O"},
                 .list = {"dupont", "Émile"},
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "Nom_pers",
                 .stored = {"dupont", "Émile"},
                 .prompts = 1});
    // Only "o" and "O" are seen to delete. With these answers the prompt still counts, but the
    // person, the edit line and the focus on the clicked button stay as they were.
    for (const char *answer : {"non", ""}) {
        addScenario(QString::asprintf("- answered \"%s\" changes nothing", answer).toUtf8(),
                    {.persons = three,
                     .script = {"pick Émile", "-"},
                     .answers = {QString::fromUtf8(answer)},
                     .list = threeSorted,
                     .editText = "Émile",
                     .nomPers = "Émile",
                     .shown = 3,
                     .focus = "sup",
                     .stored = three,
                     .prompts = 1});
    }
    addScenario("- cancelled changes nothing",
                {.persons = three,
                 .script = {"pick Émile", "-"},
                 .list = threeSorted,
                 .editText = "Émile",
                 .nomPers = "Émile",
                 .shown = 3,
                 .focus = "sup",
                 .stored = three,
                 .prompts = 1});
    // The button stays enabled with nobody left, unlike after "+".
    addScenario("- on the last remaining person",
                {.persons = {"Seul"},
                 .script = {"-"},
                 .answers = {"o"},
                 .shown = 0,
                 .focus = "Nom_pers",
                 .prompts = 1});
    // Autre sorts before Seul, so it goes first and Seul second, each delete using up one answer.
    // A person can then be added to the emptied table.
    addScenario("- twice down to an empty directory, then + and a name",
                {.persons = {"Seul", "Autre"},
                 .script = {"-", "-", "+", "type Nom_pers Zoé", "+"},
                 .answers = {"o", "o"},
                 .list = {"Zoé"},
                 .shown = 0,
                 .supEnabled = false,
                 .focus = "Nom_pers",
                 .stored = {"Zoé"},
                 .prompts = 2});

    // Martin is renamed Marcel while the list still offers Martin. The pick finds no such person
    // and lands on the first, dupont, with "Martin" left in the edit line; "-", disabled by the
    // "+", is enabled all the same.
    addScenario("picking a name edited since the list was built still enables -",
                {.persons = three,
                 .script = {"+", "<", "erase Nom_pers", "type Nom_pers Marcel", "pick Martin"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "Nom_pers",
                 .stored = {"Marcel", "dupont", "Émile"}});
    // Typing in the edit line is not a pick: the text changes but dupont remains current.
    addScenario("typing a listed name into the edit text goes nowhere",
                {.persons = three,
                 .script = {"type choix_nom Martin", "focus Tph"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "Tph",
                 .stored = three});
    addScenario("Return after typing a listed name goes nowhere",
                {.persons = three,
                 .script = {"type choix_nom Martin", "enter choix_nom"},
                 .list = threeSorted,
                 .editText = "Martin",
                 .nomPers = "dupont",
                 .shown = 2,
                 .focus = "choix_nom",
                 .stored = three});
}

void TestContactDirectory::scenarios()
{
    QFETCH(QStringList, persons);
    QFETCH(QStringList, script);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, list);
    QFETCH(QString, editText);
    QFETCH(QString, nomPers);
    QFETCH(int, shown);
    QFETCH(bool, supEnabled);
    QFETCH(QString, focus);
    QFETCH(QStringList, stored);
    QFETCH(int, prompts);

    // The rows and the answers have to be in place before the window starts up and the steps raise
    // their prompts.
    addPersons(*m_db, persons);
    m_dialogs.answers = answers;
    window::Morvane window(m_dialogs, m_clock);
    const view::Controls &c = window.controls();
    QVERIFY(startUp(window, true));
    for (const QString &step : std::as_const(script)) {
        play(window, step);
        // A failed check inside play() returns only from play(). Without this test the remaining
        // steps would run on a window in an unexpected state.
        if (QTest::currentTestFailed())
            return;
    }

    QCOMPARE(entries(c.choixNom), list);
    QCOMPARE(c.choixNom->currentText(), editText);
    QCOMPARE(c.nomPers->text(), nomPers);
    // Same order as otherFields(): telephone, mail, fax, portable. The mail is the box called
    // text1.
    const QStringList others{view::textOf(c.tph),
                             c.text1->text(),
                             c.fax->text(),
                             c.portable->text()};
    QCOMPARE(others, otherFields(shown));
    QCOMPARE(c.sup->isEnabled(), supEnabled);
    QCOMPARE(focusName(), focus);
    // Builds a list of that many copies of the prompt, so both the number of questions and their
    // wording are checked; 0 gives an empty list.
    QCOMPARE(m_dialogs.prompts, QStringList(prompts, prompt));
    QVERIFY2(m_dialogs.messages.isEmpty(), qPrintable(m_dialogs.messages.join(QLatin1Char('\n'))));

    // Closing comes after the checks of the window and before the read, since it stores an edit
    // still pending.
    window.close();
    QCOMPARE(storedNames(*m_db), stored);
}

void TestContactDirectory::withoutRecordSet_data()
{
    // The two ways of having no open record set: start-up never opened it, or it was opened,
    // filled the list and was then closed.
    QTest::addColumn<bool>("opened");
    QTest::newRow("never opened") << false;
    QTest::newRow("closed after start-up") << true;
}

// Every operation on Data3 fails: each handler must come to its end. Pick, "<", ">" and "+" end
// at their first step that touches Data3, leaving their later steps undone; "-" skips every
// failing step, so its focus move and the clearing of the list still happen.
void TestContactDirectory::withoutRecordSet()
{
    QFETCH(bool, opened);
    addPersons(*m_db, {QStringLiteral("Martin"), QStringLiteral("dupont")});
    m_dialogs.answers = {QStringLiteral("o")};
    window::Morvane window(m_dialogs, m_clock);
    const view::Controls &c = window.controls();
    QVERIFY(startUp(window, opened));
    if (opened) {
        QCOMPARE(entries(c.choixNom),
                 (QStringList{QStringLiteral("dupont"), QStringLiteral("Martin")}));
        // The entries loaded at start-up stay in the combo after this, so there is still a name to
        // pick.
        c.data3->discardAndClose();
    } else {
        QCOMPARE(c.choixNom->count(), 0);
        // Nothing was loaded in this case, so an entry is added by hand to give the pick something
        // to click.
        c.choixNom->addItem(QStringLiteral("Martin"));
    }
    QVERIFY(!c.data3->isOpen());
    // Taken after the record set has closed, to be compared at the end: the name box must not
    // change through any of the steps.
    const QString shown = c.nomPers->text();

    // Disabled beforehand because a successful pick enables it. If it is still disabled
    // afterwards, the handler stopped before that step.
    c.sup->setEnabled(false);
    play(window, QStringLiteral("pick Martin"));
    QCOMPARE(c.choixNom->currentText(), QStringLiteral("Martin"));
    QVERIFY(!c.sup->isEnabled());

    // Enabled again, otherwise the click on "-" would be ignored and no prompt would come.
    c.sup->setEnabled(true);
    play(window, QStringLiteral("-"));
    QCOMPARE(m_dialogs.prompts, QStringList{prompt});
    QCOMPARE(c.choixNom->count(), 0);
    QCOMPARE(c.choixNom->currentText(), QString());
    QCOMPARE(focusName(), QStringLiteral("Nom_pers"));

    // The "-" has just emptied both the list and the edit line, so they are filled again to make
    // the clearing done by "+" visible.
    c.choixNom->addItem(QStringLiteral("Martin"));
    c.choixNom->setEditText(QStringLiteral("avant"));
    play(window, QStringLiteral("+"));
    QCOMPARE(c.choixNom->count(), 0);
    QCOMPARE(c.choixNom->currentText(), QString());
    // A completed "+" disables this button and moves the focus to the name box. Neither has
    // happened, which shows where the handler ended.
    QVERIFY(c.sup->isEnabled());
    QCOMPARE(focusName(), QStringLiteral("nouveau"));

    // A text that no person has: either move would replace it with a name if it got as far as
    // writing the edit line.
    c.choixNom->setEditText(QStringLiteral("avant"));
    play(window, QStringLiteral("<"));
    play(window, QStringLiteral(">"));
    QCOMPARE(c.choixNom->currentText(), QStringLiteral("avant"));
    // No handler writes into a bound box: it keeps what it showed when Data3 went.
    QCOMPARE(c.nomPers->text(), shown);
    QVERIFY(m_dialogs.messages.isEmpty());
    window.close();
    QVERIFY(window.hasUnloaded());
}

// Another program keeps the file locked: the Delete fails, and the handler goes on with every
// other step, so the first person is current and the list rebuilt, with nobody deleted.
void TestContactDirectory::deleteWhileFileLocked()
{
    const QStringList three{QStringLiteral("Martin"),
                            QStringLiteral("dupont"),
                            QStringLiteral("Émile")};
    addPersons(*m_db, three);
    m_dialogs.answers = {QStringLiteral("o")};
    window::Morvane window(m_dialogs, m_clock);
    const view::Controls &c = window.controls();
    QVERIFY(startUp(window, true));
    play(window, QStringLiteral("pick Martin"));
    {
        // The block keeps the lock to the one click, so that closing the window and reading the
        // names back do not meet it.
        test::Locker locker(m_db->path());
        // If the lock were not held the delete would succeed, and the checks below would fail for
        // the wrong reason.
        QVERIFY(locker.isLocked());
        play(window, QStringLiteral("-"));
    }
    QCOMPARE(m_dialogs.prompts, QStringList{prompt});
    QCOMPARE(entries(c.choixNom),
             (QStringList{QStringLiteral("dupont"),
                          QStringLiteral("Émile"),
                          QStringLiteral("Martin")}));
    QCOMPARE(c.choixNom->currentText(), QString());
    // Martin was current before the click, so dupont here shows that the move to the first person
    // took place despite the failed delete.
    QCOMPARE(c.nomPers->text(), QStringLiteral("dupont"));
    QCOMPARE(focusName(), QStringLiteral("Nom_pers"));
    QVERIFY(m_dialogs.messages.isEmpty());
    window.close();
    QCOMPARE(storedNames(*m_db), three);
}

// The telephone's box is one line high and wraps: a number typed past its width scrolls it down
// to the second line, and the next person's number must show from its start, not that offset.
void TestContactDirectory::shortBoxShowsEachPersonFromItsStart()
{
    addPersons(*m_db, {QStringLiteral("Arnaud"), QStringLiteral("Dupont")});
    window::Morvane window(m_dialogs, m_clock);
    const view::Controls &c = window.controls();
    QVERIFY(startUp(window, true));
    play(window, QStringLiteral("pick Arnaud"));
    c.tph->setFocus();
    // The new text must follow the existing "tph 1"; typed elsewhere it would not give the number
    // compared at the end.
    c.tph->moveCursor(QTextCursor::End);
    test::type(c.tph, QStringLiteral(" poste 12, puis le standard"));
    // Checks the setup: in a box that never scrolled, the zeros expected below would prove
    // nothing.
    QVERIFY2(c.tph->verticalScrollBar()->value() > 0, "the number typed is wider than its box");
    // ">" shows Dupont's short number and "<" comes back to Arnaud's long one, so the offset is
    // checked both for a text that fits and for one that doesn't.
    for (const QString &step : {QStringLiteral(">"), QStringLiteral("<")}) {
        play(window, step);
        QCOMPARE(c.tph->verticalScrollBar()->value(), 0);
        QCOMPARE(c.tph->horizontalScrollBar()->value(), 0);
    }
    // Read after leaving the person and returning, so it also shows that the move kept the whole
    // typed number.
    QCOMPARE(c.tph->toPlainText(), QStringLiteral("tph 1 poste 12, puis le standard"));
}

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestContactDirectory)
#include "tst_contactdirectory.moc"
