#pragma once

#include "window/clock.h"
#include "window/controls.h"
#include "window/dialogs.h"

// The weekly memo book: one memo per week number in table mémo, reached through Data2. Its
// start-up share runs in the window's Load handler, its activation share in the Activate
// handler; the four Click handlers belong to choix_semaine, Précédent, suivant and sup_mémo.
namespace morvane::weekly {

class WeeklyMemoBook
{
public:
    WeeklyMemoBook(const Controls &controls, Dialogs &dialogs, const Clock &clock);

    // Throws on failure; the Load handler's catch-all answers it.
    void startupShare();
    // Throws data::DataError on failure; the Activate handler goes on with the directory.
    void activationShare();

    void choixSemaineClick();
    void precedentClick();
    void suivantClick();
    void supMemoClick();

private:
    const Controls &m_controls;
    Dialogs &m_dialogs;
    const Clock &m_clock;
};

} // namespace morvane::weekly
