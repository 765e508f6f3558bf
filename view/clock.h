#pragma once

#include <QDateTime>

// Today and the time of day, read afresh each time they are needed, from one object that
// tests replace: a program left running over New Year computes with the new year.
namespace morvane::view {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    QDate today() const { return now().date(); }
};

} // namespace morvane::view
