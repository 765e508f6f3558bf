#pragma once

#include "view/clock.h"

// A clock that shows whatever moment the test sets.
namespace morvane::test {

class FixedClock final : public view::Clock
{
public:
    explicit FixedClock(QDateTime moment = QDateTime(QDate(2024, 3, 15), QTime(14, 5, 9)))
        : m_now(std::move(moment))
    {}

    QDateTime now() const override { return m_now; }
    void set(const QDateTime &moment) { m_now = moment; }

private:
    QDateTime m_now;
};

} // namespace morvane::test
