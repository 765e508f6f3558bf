#include "weekly/weeklymemobook.h"

#include "calendar/weekcalendar.h"
#include "data/dataerror.h"
#include "view/confirmation.h"
#include "view/logging.h"

#include <QLocale>
#include <QTime>

#include <cmath>

namespace morvane::weekly {

namespace {

const QString weekField = QStringLiteral("semaine");
const QString commentField = QStringLiteral("Commentaire");

// An empty book has no first or last memo to go to, and that is no failure. The move stores
// the pending changes before it looks for a record, so a memo begun and not yet stored is
// stored and gone to.
void moveUnlessEmpty(data::DataSource *memos, void (data::DataSource::*move)())
{
    try {
        (memos->*move)();
    } catch (const data::DataError &error) {
        if (error.kind() != data::DataError::Kind::NoRecords)
            throw;
        data::traceDropped(view::lcWindow(), "moving in an empty memo book", error);
    }
}

// The edit text set by a handler selects the entry it names, as the platform's combo box does,
// so that the arrow keys and the wheel step from the week shown, not from an entry picked
// before or from the top of the list.
void setEditText(QComboBox *combo, const QString &text)
{
    combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Set again, the same text would put the caret at its end.
    if (combo->currentText() != text)
        combo->setEditText(text);
}

} // namespace

WeeklyMemoBook::WeeklyMemoBook(const view::Controls &controls,
                               view::Dialogs &dialogs,
                               const view::Clock &clock)
    : m_controls(controls)
    , m_dialogs(dialogs)
    , m_clock(clock)
{}

void WeeklyMemoBook::startupShare()
{
    m_controls.choixSemaine->addItems(calendar::weekList());
    // One reading of the clock for the number and the year, so that a start at midnight on
    // New Year's Eve cannot mix two years.
    const QDate today = m_clock.today();
    const int week = calendar::weekNumber(today);
    setEditText(m_controls.choixSemaine, QString::number(week));
    showWeekDate(QDateTime(calendar::weekDate(week, today.year()), QTime(0, 0), Qt::UTC));
}

void WeeklyMemoBook::activationShare()
{
    // The boxes are drawn once, for the memo the share ends on.
    auto hold = m_controls.data2->holdDisplay();
    purgeNullMemos();
    moveFirstUnlessEmpty();
    // NoMatch is not consulted: without a memo for the week the first memo stays shown, and
    // the edit text keeps naming the current week.
    findSelectedWeek();
}

void WeeklyMemoBook::purgeNullMemos()
{
    data::DataSource *memos = m_controls.data2;
    auto hold = memos->holdDisplay();
    // From the record the freshly opened set stands on, its first, to the end.
    while (!memos->eof()) {
        if (memos->value(commentField).isNull())
            memos->deleteCurrent();
        memos->moveNext();
    }
}

void WeeklyMemoBook::choixSemaineClick()
{
    data::DataSource *memos = m_controls.data2;
    // In an empty book this move finds no memo and the pick goes on to begin the week's memo;
    // otherwise no first memo could ever be begun.
    moveFirstUnlessEmpty();
    if (!findSelectedWeek())
        return;
    if (memos->noMatch()) {
        memos->addNew();
        // The week number written into the bound box is the begun memo's change: left without
        // a text, the memo is stored as a Null memo at the next move and purged at next start.
        m_controls.semaine->setPlainText(m_controls.choixSemaine->currentText());
        m_controls.supMemo->setEnabled(false);
    } else {
        m_controls.supMemo->setEnabled(true);
    }
    m_controls.commentaire->setFocus();
    showWeekDateOfSelection();
}

void WeeklyMemoBook::precedentClick()
{
    if (!previousMemoSteps())
        moveFirstUnlessEmpty();
}

bool WeeklyMemoBook::previousMemoSteps()
{
    data::DataSource *memos = m_controls.data2;
    try {
        memos->movePrevious();
        // The box, not the stored value: a memo with an empty or a Null text, and the place
        // before the first memo, all show an empty box and send the user to the first memo.
        if (view::textOf(m_controls.commentaire).isEmpty())
            memos->moveFirst();
        copyShownWeekToSelection();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "previous memo", error);
        return false;
    }
    return showWeekDateOfSelection();
}

void WeeklyMemoBook::suivantClick()
{
    if (!nextMemoSteps())
        moveLastUnlessEmpty();
}

bool WeeklyMemoBook::nextMemoSteps()
{
    data::DataSource *memos = m_controls.data2;
    try {
        memos->moveNext();
        // The stored value, not the box: an empty text has length 0, a Null one has no length
        // and does not meet the test, so a Null memo is shown like any other. Past the last
        // memo no record is current and the read fails: the failure path brings back the last.
        const QVariant comment = memos->value(commentField);
        if (!comment.isNull() && comment.toString().isEmpty())
            memos->moveLast();
        copyShownWeekToSelection();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "next memo", error);
        return false;
    }
    return showWeekDateOfSelection();
}

void WeeklyMemoBook::supMemoClick()
{
    if (!view::confirm(m_dialogs))
        return;
    if (!deleteShownMemo())
        return;
    // The edit text and the week date keep naming the week of the memo deleted.
    moveFirstUnlessEmpty();
}

void WeeklyMemoBook::memoDeletedElsewhere()
{
    moveFirstUnlessEmpty();
}

void WeeklyMemoBook::memoBegunByTyping()
{
    // As a pick of the week shown would have begun it, so that the pick shows it again;
    // unless it is its week number the user is typing.
    if (!view::textOf(m_controls.semaine).isEmpty())
        return;
    const QString selected = m_controls.choixSemaine->currentText();
    if (const std::optional<qint64> week = wholeWeekNumber(selected)) {
        m_controls.semaine->setPlainText(QString::number(*week));
        return;
    }
    // No week to file it under: today's, which the book showed at start-up, rather than none,
    // where no pick would find it. The user hears of it without a box that would take the keys.
    const QDate today = m_clock.today();
    const int week = calendar::weekNumber(today);
    m_controls.semaine->setPlainText(QString::number(week));
    setEditText(m_controls.choixSemaine, QString::number(week));
    showWeekDate(QDateTime(calendar::weekDate(week, today.year()), QTime(0, 0), Qt::UTC));
    const QString filed = QStringLiteral("le mémo que vous tapez est classé sous la semaine %1, "
                                         "celle d'aujourd'hui.")
                              .arg(week);
    m_dialogs.notify(
        selected.trimmed().isEmpty()
            ? QStringLiteral("Aucune semaine n'est choisie : ") + filed
            : QStringLiteral("« %1 » n'est pas un numéro de semaine : %2").arg(selected, filed));
}

bool WeeklyMemoBook::deleteShownMemo()
{
    try {
        m_controls.data2->deleteCurrent();
    } catch (const data::DataError &error) {
        // With no memo shown there is nothing to delete, and nothing else changes.
        if (error.kind() != data::DataError::Kind::NoCurrentRecord)
            throw;
        data::traceDropped(view::lcWindow(), "deleting the memo shown", error);
        return false;
    }
    return true;
}

void WeeklyMemoBook::moveFirstUnlessEmpty()
{
    moveUnlessEmpty(m_controls.data2, &data::DataSource::moveFirst);
}

void WeeklyMemoBook::moveLastUnlessEmpty()
{
    moveUnlessEmpty(m_controls.data2, &data::DataSource::moveLast);
}

bool WeeklyMemoBook::findSelectedWeek()
{
    const std::optional<double> week = selectedWeek();
    if (!week)
        return false;
    // The number goes to the search as a bound value, never as text of a criterion.
    m_controls.data2->findFirst(weekField, QVariant(*week));
    return true;
}

void WeeklyMemoBook::copyShownWeekToSelection()
{
    setEditText(m_controls.choixSemaine, view::textOf(m_controls.semaine));
}

std::optional<qint64> WeeklyMemoBook::wholeWeekNumber(const QString &text)
{
    // What the week box would take: a week number that is not whole is no week's.
    const std::optional<double> week = calendar::weekNumberFromText(text, QLocale::system());
    if (!week || std::floor(*week) != *week || std::abs(*week) > calendar::maxWeekMagnitude)
        return std::nullopt;
    return qint64(*week);
}

std::optional<double> WeeklyMemoBook::selectedWeek() const
{
    return calendar::weekNumberFromText(m_controls.choixSemaine->currentText(), QLocale::system());
}

bool WeeklyMemoBook::showWeekDateOfSelection()
{
    const std::optional<double> week = selectedWeek();
    if (!week)
        return false;
    // Today is read again here: a program left running over New Year shows the new year's.
    const QDateTime date = calendar::weekDate(*week, m_clock.today().year());
    if (!date.isValid())
        return false;
    showWeekDate(date);
    return true;
}

void WeeklyMemoBook::showWeekDate(const QDateTime &date)
{
    m_controls.dateSemaine->setText(calendar::weekDateText(date, QLocale::system()));
}

} // namespace morvane::weekly
