#include "weekly/weeklymemobook.h"

namespace morvane::weekly {

WeeklyMemoBook::WeeklyMemoBook(const Controls &controls, Dialogs &dialogs, const Clock &clock)
    : m_controls(controls)
    , m_dialogs(dialogs)
    , m_clock(clock)
{}

void WeeklyMemoBook::startupShare() {}

void WeeklyMemoBook::activationShare() {}

void WeeklyMemoBook::choixSemaineClick() {}

void WeeklyMemoBook::precedentClick() {}

void WeeklyMemoBook::suivantClick() {}

void WeeklyMemoBook::supMemoClick() {}

} // namespace morvane::weekly
