#pragma once

#include "view/clock.h"
#include "view/controls.h"
#include "view/dialogs.h"

#include <QDateTime>

#include <optional>

// The weekly memo book: one memo per week number in table mémo, reached through Data2. Its
// start-up share runs in the window's Load handler, its activation share in the Activate
// handler; the four Click handlers belong to choix_semaine, Précédent, suivant and sup_mémo.
//
// Between handlers it keeps nothing of its own: the memo shown is Data2's current record, the
// selected week is the edit text of choix_semaine, and whether "-" may be pressed is the Enabled
// state of sup_mémo. Today is asked of the clock each time a week date is computed.
namespace morvane::weekly {

class WeeklyMemoBook
{
public:
    WeeklyMemoBook(const view::Controls &controls, view::Dialogs &dialogs, const view::Clock &clock);

    // Fills the week list, selects the current week and shows its week date. Touches no
    // record. Throws on failure; the Load handler's catch-all answers it.
    void startupShare();
    // Deletes the Null memos, then goes to the memo of the selected week. An empty book is no
    // failure; other failures of Data2 throw data::DataError.
    void activationShare();

    void choixSemaineClick();
    void precedentClick();
    void suivantClick();
    void supMemoClick();
    // The memo shown was deleted by another program (a sync pass) with nothing typed into it:
    // the book goes where "-" leaves it.
    void memoDeletedElsewhere();
    // Typing where no memo was shown has begun one: it is filed under the week shown.
    void memoBegunByTyping();

private:
    void purgeNullMemos();
    bool previousMemoSteps();
    bool nextMemoSteps();
    bool deleteShownMemo();

    void moveFirstUnlessEmpty();
    void moveLastUnlessEmpty();
    bool findSelectedWeek();
    void copyShownWeekToSelection();
    std::optional<double> selectedWeek() const;
    // The text read as a whole week number, or nullopt.
    static std::optional<qint64> wholeWeekNumber(const QString &text);
    bool showWeekDateOfSelection();
    void showWeekDate(const QDateTime &date);

    const view::Controls &m_controls;
    view::Dialogs &m_dialogs;
    const view::Clock &m_clock;
};

} // namespace morvane::weekly
