/*
 * Plays table rows against the real window and a test database. scenario_data() describes each row
 * as a Scenario, addScenario() spreads it over the columns, and scenario() stores the memos, sets
 * the clock, starts the window and hands the script to runStep() one step at a time. The database,
 * the clock and the scripted dialogs come from the WindowTest base and are shared by these
 * methods. Order matters: memos and clock are set before the window exists, the boxes are read
 * while it is open, and the stored memos and collected messages after it has closed.
 */
#include "tests/support/typing.h"
#include "tests/support/windowtest.h"
#include "window/morvane.h"

#include <QtTest>

using namespace morvane;

// The weekly memo book in the real window, offscreen: each scenario starts the window on a
// small book on a given day, plays a few clicks, picks and keys, then checks what the boxes,
// the week selection and "-" show, and what the file holds once the window has closed.
//
// Memos are written "44 'réunion'" (week, then text), "12 ''" (an empty text) and "12 null"
// (a Null text), in the fixture and in the file alike.
//
// Script steps: "pick 12" picks an entry of the week list; "down" steps to the next entry
// with the keyboard; "type x" types x into the memo box; "week 4,5" types 4,5 over the text of
// the week box; "edit 60" types 60 into the edit text of the week list; "<", ">" click those buttons; "-=o" clicks "-" and answers o to the
// prompt, "-" clicks it and cancels the prompt; "clock 1998-01-01" moves the clock; "pause"
// waits until the typing has been stored in place.
class TestWeeklyMemoBook : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void scenario_data();
    void scenario();

private:
    // Plays one step of a script. A failed check returns from this method only, so the caller has
    // to ask QTest::currentTestFailed() after each call.
    void runStep(window::Morvane &window, const QString &step);
};

namespace {

const QString prompt = QStringLiteral("Etes vous sûr O/N?");

void insertMemo(const test::TestDatabase &db, const QString &memo)
{
    // Only the first blank separates, so a text may contain others. "44 'réunion'" gives week 44
    // and, with the quotes cut off, réunion.
    const qsizetype space = memo.indexOf(QLatin1Char(' '));
    const int week = memo.left(space).toInt();
    const QString text = memo.mid(space + 1);
    // A non-null empty text, so that the file holds '' and not Null.
    const QVariant comment = text == QLatin1String("null")
                                 ? QVariant()
                                 : QVariant(QStringLiteral("") + text.mid(1, text.size() - 2));
    // Numéro is left to the database. storedMemos() sorts by it, and scenario() expects the memos
    // back in the order they were inserted.
    db.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
            {week, comment});
}

QStringList storedMemos(const test::TestDatabase &db)
{
    // The order is that of storage, not of the weeks: a memo begun during a scenario comes last,
    // as in "40 'avant'", "12 null".
    QStringList memos;
    const auto rows = db.rows(
        QStringLiteral("SELECT Semaine, Commentaire FROM mémo ORDER BY Numéro"));
    for (const QVariantList &row : rows) {
        // Null has to be tested first, because toString() gives an empty string for it as well and
        // it would then read as ''.
        const QString text = row.at(1).isNull()
                                 ? QStringLiteral("null")
                                 : QLatin1Char('\'') + row.at(1).toString() + QLatin1Char('\'');
        memos << row.at(0).toString() + QLatin1Char(' ') + text;
    }
    return memos;
}

QString shortDate(QDate date)
{
    // Uses the system locale, whose name initTestCase() requires to be fr_FR.
    return QLocale::system().toString(date, QLocale::ShortFormat);
}

} // namespace

void TestWeeklyMemoBook::runStep(window::Morvane &window, const QString &step)
{
    const view::Controls &c = window.controls();
    // All that follows the first blank, further blanks included: "week  12 " gives " 12 ", and
    // "edit " gives an empty text.
    const QString argument = step.section(QLatin1Char(' '), 1);
    if (step.startsWith(QLatin1String("pick "))) {
        const int index = c.choixSemaine->findText(argument);
        QVERIFY2(index >= 0, qPrintable(step));
        // Setting the index from code does not send activated(), which Qt keeps for a choice made
        // by the user, so it is emitted by hand. This also makes a second pick of the same entry
        // count, though the index does not change.
        c.choixSemaine->setCurrentIndex(index);
        Q_EMIT c.choixSemaine->activated(index);
    } else if (step == QLatin1String("down")) {
        QTest::keyClick(c.choixSemaine, Qt::Key_Down);
    } else if (step.startsWith(QLatin1String("type "))) {
        test::type(c.commentaire, argument);
    } else if (step.startsWith(QLatin1String("week "))) {
        // With the old number selected, the first key typed replaces it instead of adding to it.
        c.semaine->selectAll();
        test::type(c.semaine, argument);
    } else if (step.startsWith(QLatin1String("edit "))) {
        // An empty argument leaves the edit text empty. The comparison afterwards makes sure that
        // the list took the keys as typed, without completing or refusing them.
        c.choixSemaine->lineEdit()->clear();
        QTest::keyClicks(c.choixSemaine->lineEdit(), argument);
        QCOMPARE(c.choixSemaine->currentText(), argument);
    } else if (step == QLatin1String("<")) {
        QTest::mouseClick(c.precedent, Qt::LeftButton);
    } else if (step == QLatin1String(">")) {
        QTest::mouseClick(c.suivant, Qt::LeftButton);
    } else if (step.startsWith(QLatin1Char('-'))) {
        // A disabled button would ignore the click, and the missing prompt would then be harder to
        // explain.
        QVERIFY(c.supMemo->isEnabled());
        // The answer has to be queued before the click, since the prompt is answered while the
        // click is handled. "-=" with nothing after it queues an empty answer, while "-" queues
        // none, which cancels.
        if (step.startsWith(QLatin1String("-=")))
            m_dialogs.answers << step.mid(2);
        // Counted before and after, so each click must ask exactly once even if earlier steps have
        // already asked.
        const qsizetype asked = m_dialogs.prompts.size();
        QTest::mouseClick(c.supMemo, Qt::LeftButton);
        QCOMPARE(m_dialogs.prompts.size(), asked + 1);
        QCOMPARE(m_dialogs.prompts.last(), prompt);
    } else if (step == QLatin1String("pause")) {
        // Half a second more than the delay after which typing is stored, so that the timer has
        // run out when the next step begins.
        QTest::qWait(data::DataSource::inPlaceStoreMs + 500);
    } else if (step.startsWith(QLatin1String("clock "))) {
        // Five seconds past midnight on the new day, with the window left open: what follows must
        // take the new date without a restart.
        m_clock.set(QDateTime(QDate::fromString(argument, Qt::ISODate), QTime(0, 0, 5)));
    } else {
        // A misspelled step fails the row; passed over, it would leave a scenario that checks less
        // than its name says.
        QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
    }
}

namespace {

// A row of the scenario table, its columns by name. What a row leaves out is the common case:
// no memo stored, no step, empty boxes, the delete button enabled, the focus not looked at.
struct Scenario
{
    // Rows fill these fields by name, and C++ wants designated initialisers in the order of
    // declaration: moving a field here means moving it in the rows.
    QDate today{};
    QStringList memos{};
    QStringList script{};
    QString semaine{};
    QString commentaire{};
    // Compared with the week list's edit text, whereas semaine is compared with the memo's own
    // week box. The two can differ: without a memo for week 44 the first shows 44 and the second
    // 40.
    QString editText{};
    QDate weekDate{};
    bool supEnabled = true;
    // The control that has the window's focus; empty: not checked (a click gives it a button).
    QString focus{};
    // What the table must hold after the window has closed, in order of storage; left out, it
    // means that no memo may remain.
    QStringList stored{};
    QStringList messages{}; // in boxes, the close's included
    QStringList notices{};  // that leave the window usable
};

void addScenario(const QByteArray &name, const Scenario &s)
{
    // The values go in by position and must follow the addColumn() calls of scenario_data().
    // Neighbours such as semaine, commentaire and editText have the same type, so a swap would
    // raise no complaint about types.
    QTest::newRow(name.constData())
        << s.today << s.memos << s.script << s.semaine << s.commentaire << s.editText << s.weekDate
        << s.supEnabled << s.focus << s.stored << s.messages << s.notices;
}

} // namespace

void TestWeeklyMemoBook::initTestCase()
{
    // Rows in the French notation ("4,5") need the French locale, which CTest gives the test.
    QCOMPARE(QLocale::system().name(), QStringLiteral("fr_FR"));
}

void TestWeeklyMemoBook::scenario_data()
{
    // Same order as in addScenario(), and same names as the QFETCH lines in scenario().
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QStringList>("memos");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("semaine");
    QTest::addColumn<QString>("commentaire");
    QTest::addColumn<QString>("editText");
    QTest::addColumn<QDate>("weekDate");
    QTest::addColumn<bool>("supEnabled");
    // The control that has the window's focus; empty: not checked (a click gives it a button).
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("notices");

    using L = QStringList;
    // 27 October 1997 is in week 44, whose week date is that day. In 1997 week dates are
    // Mondays: week 2 is 6 January, 10 is 3 March, 12 is 17 March, 20 is 12 May.
    const QDate week44Day(1997, 10, 27);
    // Equal to week44Day but used for another thing: this is the date expected beside the week
    // list, the other is the day on which the window starts.
    const QDate week44(1997, 10, 27);
    const QDate week10(1997, 3, 3);
    const L dixReunion{"10 'dix'", "44 'réunion'"};

    // The memo of the current week is shown, not the first of the book.
    addScenario("week 44 with its memo",
                {.today = week44Day,
                 .memos = {"40 'avant'", "44 'réunion'", "48 'après'"},
                 .semaine = "44",
                 .commentaire = "réunion",
                 .editText = "44",
                 .weekDate = week44,
                 .focus = "Mémo1",
                 .stored = {"40 'avant'", "44 'réunion'", "48 'après'"}});
    // The boxes fall back on week 40, but the edit text and the week date stay with the current
    // week.
    addScenario("week 44 without its memo: first memo shown",
                {.today = week44Day,
                 .memos = {"40 'avant'", "48 'après'"},
                 .semaine = "40",
                 .commentaire = "avant",
                 .editText = "44",
                 .weekDate = week44,
                 .focus = "Mémo1",
                 .stored = {"40 'avant'", "48 'après'"}});
    // The list ends at 52, so 53 can only stand in the edit text and matches no entry. Nine weeks
    // after 27 October is 29 December.
    addScenario("week 53 at start-up",
                {.today = QDate(1997, 12, 31),
                 .memos = {"40 'avant'", "52 'fin'"},
                 .semaine = "40",
                 .commentaire = "avant",
                 .editText = "53",
                 .weekDate = QDate(1997, 12, 29),
                 .focus = "Mémo1",
                 .stored = {"40 'avant'", "52 'fin'"}});
    // 31 December 2000 is a Sunday; with weeks starting on Sunday and 1 January in week 1, it
    // falls in week 54. The dates in these rows fit 1 January plus 7 × week - 9 days: here 378 - 9
    // = 369 days, hence 4 January 2001.
    addScenario("week 54 at start-up: a week date in the next year",
                {.today = QDate(2000, 12, 31),
                 .memos = {"1 'premier'"},
                 .semaine = "1",
                 .commentaire = "premier",
                 .editText = "54",
                 .weekDate = QDate(2001, 1, 4),
                 .focus = "Mémo1",
                 .stored = {"1 'premier'"}});
    // The delete button is enabled even though there is nothing to delete; the rows that begin a
    // new memo are those that find it disabled.
    addScenario("no memo stored",
                {.today = week44Day, .editText = "44", .weekDate = week44, .focus = "Mémo1"});
    addScenario("only Null memos at activation",
                {.today = week44Day,
                 .memos = {"3 null", "44 null"},
                 .editText = "44",
                 .weekDate = week44,
                 .focus = "Mémo1"});
    // Week 44 is stored twice, the Null memo first. A search made before the purge would stop at
    // that one and leave the box empty. The '' of week 45 is not Null and stays.
    addScenario("Null memos purged before the search, empty memo kept",
                {.today = week44Day,
                 .memos = {"3 null", "44 null", "44 'gardé'", "45 ''"},
                 .semaine = "44",
                 .commentaire = "gardé",
                 .editText = "44",
                 .weekDate = week44,
                 .focus = "Mémo1",
                 .stored = {"44 'gardé'", "45 ''"}});

    // The step starts from the edit text's 44, although no entry has been picked yet; from the top
    // of the list it would not reach 45.
    addScenario("keyboard down after start-up steps from the week shown",
                {.today = week44Day,
                 .memos = {"1 'premier'", "44 'réunion'", "45 'suite'"},
                 .script = {"down"},
                 .semaine = "45",
                 .commentaire = "suite",
                 .editText = "45",
                 .weekDate = week44.addDays(7),
                 .focus = "commentaire",
                 .stored = {"1 'premier'", "44 'réunion'", "45 'suite'"}});
    // After the pick of 2, ">" shows week 20, and the key then goes to 21. Had the list stayed on
    // the entry picked, it would go to 3. Week 21 has no memo, so one is begun.
    addScenario("keyboard down after > steps from the week > showed",
                {.today = week44Day,
                 .memos = {"2 'deux'", "20 'vingt'"},
                 .script = {"pick 2", ">", "down"},
                 .semaine = "21",
                 .editText = "21",
                 .weekDate = QDate(1997, 5, 19),
                 .supEnabled = false,
                 .focus = "commentaire",
                 .stored = {"2 'deux'", "20 'vingt'", "21 null"}});
    // Picking a week without a memo begins one at once. Left without text, each is stored as Null:
    // two picks, two rows.
    addScenario("pick of an empty week, then the next by keyboard",
                {.today = week44Day,
                 .memos = {"40 'avant'"},
                 .script = {"pick 12", "down"},
                 .semaine = "13",
                 .editText = "13",
                 .weekDate = QDate(1997, 3, 24),
                 .supEnabled = false,
                 .focus = "commentaire",
                 .stored = {"40 'avant'", "12 null", "13 null"}});
    // The second pick finds the memo begun by the first and adds no other. It is now an existing
    // memo, so the delete button is enabled again.
    addScenario("same empty week picked twice",
                {.today = week44Day,
                 .memos = {"40 'avant'"},
                 .script = {"pick 12", "pick 12"},
                 .semaine = "12",
                 .editText = "12",
                 .weekDate = QDate(1997, 3, 17),
                 .focus = "commentaire",
                 .stored = {"40 'avant'", "12 null"}});
    // Steps follow the weeks and not the storage: "<" goes from 12 to 10, though 40 was stored
    // just before. It also stores the typed text. The delete button stays disabled after the move.
    addScenario("empty week picked, text typed, then <",
                {.today = week44Day,
                 .memos = {"10 'dix'", "40 'avant'"},
                 .script = {"pick 12", "type note", "<"},
                 .semaine = "10",
                 .commentaire = "dix",
                 .editText = "10",
                 .weekDate = week10,
                 .supEnabled = false,
                 .stored = {"10 'dix'", "40 'avant'", "12 'note'"}});

    // No memo comes before the first, so the boxes do not change, but the edit text and the week
    // date leave 44 for the memo shown.
    addScenario("< on the first memo",
                {.today = week44Day,
                 .memos = {"10 'dix'", "50 'cinquante'"},
                 .script = {"<"},
                 .semaine = "10",
                 .commentaire = "dix",
                 .editText = "10",
                 .weekDate = week10,
                 .stored = {"10 'dix'", "50 'cinquante'"}});
    // The contrast to "<": here nothing moves, and even a 60 typed by hand stays in the edit text.
    addScenario("> on the last memo: edit text and week date untouched",
                {.today = week44Day,
                 .memos = dixReunion,
                 .script = {"edit 60", ">"},
                 .semaine = "44",
                 .commentaire = "réunion",
                 .editText = "60",
                 .weekDate = week44,
                 .stored = dixReunion});
    // An empty memo is not shown on the way back; from 44 the step passes over 20 and ends at 10.
    addScenario("< landing on an empty memo goes to the first",
                {.today = week44Day,
                 .memos = {"10 'dix'", "20 ''", "44 'réunion'"},
                 .script = {"<"},
                 .semaine = "10",
                 .commentaire = "dix",
                 .editText = "10",
                 .weekDate = week10,
                 .stored = {"10 'dix'", "20 ''", "44 'réunion'"}});
    // The pick of 20 begins a memo that stays Null, and the pick of 44 leaves it behind, so "<"
    // meets it. Added last, it is also listed last.
    addScenario("< landing on a Null memo goes to the first",
                {.today = week44Day,
                 .memos = dixReunion,
                 .script = {"pick 20", "pick 44", "<"},
                 .semaine = "10",
                 .commentaire = "dix",
                 .editText = "10",
                 .weekDate = week10,
                 .stored = {"10 'dix'", "44 'réunion'", "20 null"}});
    // Week 44 has no memo, so the window starts on 10. The next one, 20, is empty and the step
    // ends on the last, 50.
    addScenario("> landing on an empty memo goes to the last",
                {.today = week44Day,
                 .memos = {"10 'dix'", "20 ''", "50 'cinquante'"},
                 .script = {">"},
                 .semaine = "50",
                 .commentaire = "cinquante",
                 .editText = "50",
                 .weekDate = QDate(1997, 12, 8),
                 .stored = {"10 'dix'", "20 ''", "50 'cinquante'"}});
    // Unlike the empty text of the row before, a Null memo is shown: going forward, '' and Null
    // are two different cases.
    addScenario("> landing on a Null memo shows it",
                {.today = week44Day,
                 .memos = dixReunion,
                 .script = {"pick 20", "pick 10", ">"},
                 .semaine = "20",
                 .editText = "20",
                 .weekDate = QDate(1997, 5, 12),
                 .stored = {"10 'dix'", "44 'réunion'", "20 null"}});

    // After the deletion the boxes show the first memo, 10, while the edit text and the week date
    // stay at 44.
    for (const char *answer : {"o", "O"}) {
        addScenario(QString::asprintf("- answered \"%s\": deleted, first memo shown", answer)
                        .toUtf8(),
                    {.today = week44Day,
                     .memos = dixReunion,
                     .script = {QStringLiteral("-=") + QLatin1String(answer)},
                     .semaine = "10",
                     .commentaire = "dix",
                     .editText = "44",
                     .weekDate = week44,
                     .stored = {"10 'dix'"}});
    }
    // The same refusals as in the test of the question itself, seen from the window: the memo
    // stays, both in the boxes and in the file.
    for (const char *answer : {"oui", " o", "o ", "0", ""}) {
        addScenario(QString::asprintf("- answered \"%s\": nothing changes", answer).toUtf8(),
                    {.today = week44Day,
                     .memos = dixReunion,
                     .script = {QStringLiteral("-=") + QLatin1String(answer)},
                     .semaine = "44",
                     .commentaire = "réunion",
                     .editText = "44",
                     .weekDate = week44,
                     .stored = dixReunion});
    }
    addScenario("- cancelled: nothing changes",
                {.today = week44Day,
                 .memos = dixReunion,
                 .script = {"-"},
                 .semaine = "44",
                 .commentaire = "réunion",
                 .editText = "44",
                 .weekDate = week44,
                 .stored = dixReunion});
    // With no memo left to show, the boxes are empty, the edit text keeps its week and the button
    // stays enabled.
    addScenario("- on the last remaining memo",
                {.today = week44Day,
                 .memos = {"44 'réunion'"},
                 .script = {"-=o"},
                 .editText = "44",
                 .weekDate = week44});
    // The question is asked even without a memo, since runStep() requires a prompt for each click,
    // and saying yes to it changes nothing.
    addScenario("- with no memo shown",
                {.today = week44Day, .script = {"-=o"}, .editText = "44", .weekDate = week44});

    // A memo just begun leaves the delete button disabled and takes the focus to the memo box.
    addScenario("pick on an empty book begins the memo",
                {.today = week44Day,
                 .script = {"pick 12"},
                 .semaine = "12",
                 .editText = "12",
                 .weekDate = QDate(1997, 3, 17),
                 .supEnabled = false,
                 .focus = "commentaire",
                 .stored = {"12 null"}});
    // The second pick has to store the text under 12 before it begins 14; otherwise the note would
    // be lost or filed under the wrong week.
    addScenario("pick on an empty book, text typed, another pick",
                {.today = week44Day,
                 .script = {"pick 12", "type note", "pick 14"},
                 .semaine = "14",
                 .editText = "14",
                 .weekDate = QDate(1997, 3, 31),
                 .supEnabled = false,
                 .focus = "commentaire",
                 .stored = {"12 'note'", "14 null"}});
    // Typing where no memo is shown begins one, filed under the week shown.
    addScenario("typing into an empty book files the memo under the week shown",
                {.today = week44Day,
                 .script = {"type note"},
                 .semaine = "44",
                 .commentaire = "note",
                 .editText = "44",
                 .weekDate = week44,
                 .stored = {"44 'note'"}});
    // The pause stores the memo while it is still being typed in. The pick must then find that
    // same memo: one row at the end, not two.
    addScenario("typed into an empty book, stored after a pause, the week picked",
                {.today = week44Day,
                 .script = {"type note", "pause", "pick 44"},
                 .semaine = "44",
                 .commentaire = "note",
                 .editText = "44",
                 .weekDate = week44,
                 .focus = "commentaire",
                 .stored = {"44 'note'"}});
    // The deletion leaves 10 in the edit text, so the new memo goes there and not to today's week,
    // 44. The last pick shows that it is found under that number.
    addScenario("typed after the last memo was deleted: under the week shown",
                {.today = week44Day,
                 .memos = {"10 'dix'"},
                 .script = {"pick 10", "-=o", "type note", "pick 10"},
                 .semaine = "10",
                 .commentaire = "note",
                 .editText = "10",
                 .weekDate = week10,
                 .focus = "commentaire",
                 .stored = {"10 'note'"}});
    addScenario("< on an empty book",
                {.today = week44Day, .script = {"<"}, .editText = "44", .weekDate = week44});
    addScenario("> on an empty book",
                {.today = week44Day, .script = {">"}, .editText = "44", .weekDate = week44});

    // What is typed as a week number is a whole number, in the user's notation or in digits.
    const auto refusedWeek = [](const char *typed) {
        return QStringLiteral("Le champ « Semaine » n'accepte qu'un nombre entier : « %1 » n'a "
                              "pas été enregistré, le champ garde sa valeur précédente.")
            .arg(QString::fromUtf8(typed));
    };
    // In French notation 4,5 is a number but not a whole one. The ">" after it makes the window
    // store the box, which is when the refusal comes; the memo then shows 44 again.
    for (const char *typed : {"4,5", "4.5", "douze"}) {
        addScenario(QString::asprintf("\"%s\" typed as a memo's week: refused, told", typed).toUtf8(),
                    {.today = week44Day,
                     .memos = dixReunion,
                     .script = {QStringLiteral("week ") + QString::fromUtf8(typed), ">"},
                     .semaine = "44",
                     .commentaire = "réunion",
                     .editText = "44",
                     .weekDate = week44,
                     .stored = dixReunion,
                     .messages = {refusedWeek(typed)}});
    }
    // The comma is the decimal sign in French, so "1,000" is one and not a thousand, and "4,0" is
    // a whole number. Blanks around the digits do not matter. The edit text keeps 44, as the memo
    // is still the last.
    for (const auto &[typed, week] : {std::pair{"4,0", "4"}, {"1,000", "1"}, {" 12 ", "12"}}) {
        addScenario(QString::asprintf("\"%s\" typed as a memo's week: stored as %s", typed, week)
                        .toUtf8(),
                    {.today = week44Day,
                     .memos = dixReunion,
                     .script = {QStringLiteral("week ") + QString::fromUtf8(typed), ">"},
                     .semaine = QString::fromUtf8(week),
                     .commentaire = "réunion",
                     .editText = "44",
                     .weekDate = week44,
                     .stored = {QStringLiteral("10 'dix'"),
                                QString::fromUtf8(week) + QStringLiteral(" 'réunion'")}});
    }
    // Typing into an empty book where the edit text names no week: the memo goes to today's
    // week, and the notice names what stood in the edit text.
    const QString filedToday = QStringLiteral(
        "le mémo que vous tapez est classé sous la semaine 44, celle d'aujourd'hui.");
    // "1e400" is shaped like a number but exceeds the range of a double. In all three cases the
    // edit text is replaced by today's week.
    for (const char *edited : {"abc", "4,5", "1e400"}) {
        addScenario(QString::asprintf("\"%s\" in the edit text, typed into an empty book", edited)
                        .toUtf8(),
                    {.today = week44Day,
                     .script = {QStringLiteral("edit ") + QString::fromUtf8(edited), "type note"},
                     .semaine = "44",
                     .commentaire = "note",
                     .editText = "44",
                     .weekDate = week44,
                     .stored = {"44 'note'"},
                     .notices = {QStringLiteral("« %1 » n'est pas un numéro de semaine : %2")
                                     .arg(QString::fromUtf8(edited), filedToday)}});
    }
    // An empty edit text has nothing to quote, so the notice has its own wording; the memo is
    // filed in the same way.
    addScenario("empty edit text, typed into an empty book",
                {.today = week44Day,
                 .script = {"edit ", "type note"},
                 .semaine = "44",
                 .commentaire = "note",
                 .editText = "44",
                 .weekDate = week44,
                 .stored = {"44 'note'"},
                 .notices = {QStringLiteral("Aucune semaine n'est choisie : ") + filedToday}});

    // The same pick made again after midnight of the New Year: 6 January 1997 the first time, then
    // 6 January 1998. A year remembered from start-up would keep the old date.
    addScenario("New Year between two picks: the new year's week date",
                {.today = QDate(1997, 12, 30),
                 .memos = {"2 'deux'"},
                 .script = {"pick 2", "clock 1998-01-01", "pick 2"},
                 .semaine = "2",
                 .commentaire = "deux",
                 .editText = "2",
                 .weekDate = QDate(1998, 1, 6),
                 .focus = "commentaire",
                 .stored = {"2 'deux'"}});
}

void TestWeeklyMemoBook::scenario()
{
    QFETCH(QDate, today);
    QFETCH(QStringList, memos);
    QFETCH(QStringList, script);
    QFETCH(QString, semaine);
    QFETCH(QString, commentaire);
    QFETCH(QString, editText);
    QFETCH(QDate, weekDate);
    QFETCH(bool, supEnabled);
    QFETCH(QString, focus);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, notices);

    for (const QString &memo : std::as_const(memos))
        insertMemo(*m_db, memo);
    // Reading the memos back before the window opens shows that insertMemo() and storedMemos()
    // agree on the notation, so a later difference comes from the window.
    QCOMPARE(storedMemos(*m_db), memos);
    // Set before the window is built, because the week it shows at start-up depends on the day.
    m_clock.set(QDateTime(today, QTime(9, 30)));

    {
        // The window lives in a block of its own: it is closed and destroyed before the memos are
        // read from the file below.
        window::Morvane window(m_dialogs, m_clock);
        const view::Controls &c = window.controls();
        QVERIFY(startUp(window));

        QCOMPARE(c.choixSemaine->count(), 52);
        QCOMPARE(c.choixSemaine->itemText(0), QStringLiteral("1"));
        QCOMPARE(c.choixSemaine->itemText(51), QStringLiteral("52"));

        for (const QString &step : std::as_const(script)) {
            runStep(window, step);
            // Leaves the scenario at the first failed step; the checks below would only report its
            // consequences.
            if (QTest::currentTestFailed())
                return;
        }

        QCOMPARE(view::textOf(c.semaine), semaine);
        QCOMPARE(view::textOf(c.commentaire), commentaire);
        QCOMPARE(c.choixSemaine->currentText(), editText);
        QCOMPARE(c.dateSemaine->text(), shortDate(weekDate));
        QCOMPARE(c.supMemo->isEnabled(), supEnabled);
        if (!focus.isEmpty()) {
            // focusWidget() is null when no child has the focus, so it is checked before its name
            // is asked for.
            QVERIFY(window.focusWidget());
            QCOMPARE(window.focusWidget()->objectName(), focus);
        }
        // Closing is part of the scenario: what is still pending in the boxes may be stored now,
        // and a message may come of it.
        window.close();
    }
    QCOMPARE(storedMemos(*m_db), stored);
    // Compared only after the close, as the expected messages include those that the close gives
    // rise to.
    QCOMPARE(m_dialogs.messages, messages);
    QCOMPARE(m_dialogs.notices, notices);
}

// Real widgets need an application object with a GUI, hence QTEST_MAIN and not the guiless one.
QTEST_MAIN(TestWeeklyMemoBook)
#include "tst_weeklymemobook.moc"
