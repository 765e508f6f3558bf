#pragma once

#include "view/clock.h"

namespace morvane::window {

// The computer's own clock, which the program reads.
class SystemClock final : public view::Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

} // namespace morvane::window
