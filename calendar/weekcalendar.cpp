#include "calendar/weekcalendar.h"

#include <QTime>

#include <cmath>

namespace morvane::calendar {

namespace {

constexpr int weekListLength = 52;
constexpr double msecsPerDay = 86'400'000.0;

// Built from day, month and year numbers, never from a text, so that no date order of a locale
// can make it anything but 1 January.
QDate firstOfJanuary(int year)
{
    return QDate(year, 1, 1);
}

bool inRange(double week, int year)
{
    return year >= firstYear && year <= lastYear && std::isfinite(week)
           && std::fabs(week) <= maxWeekMagnitude;
}

// A fixed two days, not the weekday of 1 January: that is the week date the program has always
// shown, so its weekday changes with the year (a Monday in 1997, a Thursday in 2000).
constexpr int weekDateShiftDays = 2;

} // namespace

int weekNumber(QDate date)
{
    if (!date.isValid())
        return 0;
    const int firstWeekday = firstOfJanuary(date.year()).dayOfWeek() % 7; // Qt counts Sunday as 7
    return (date.dayOfYear() - 1 + firstWeekday) / 7 + 1;
}

QStringList weekList()
{
    QStringList weeks;
    weeks.reserve(weekListLength);
    for (int week = 1; week <= weekListLength; ++week)
        weeks.append(QString::number(week));
    return weeks;
}

std::optional<double> weekNumberFromText(const QString &text, const QLocale &locale)
{
    bool ok = false;
    double value = locale.toDouble(text, &ok);
    if (!ok)
        value = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QDateTime weekDate(double week, int year)
{
    if (!inRange(week, year))
        return {};
    const QDateTime base(firstOfJanuary(year), QTime(0, 0), Qt::UTC);
    return base.addMSecs(std::llround((7.0 * (week - 1.0) - weekDateShiftDays) * msecsPerDay));
}

QDate weekDate(int week, int year)
{
    if (!inRange(week, year))
        return {};
    return firstOfJanuary(year).addDays(7 * (static_cast<qint64>(week) - 1) - weekDateShiftDays);
}

QString weekDateText(const QDateTime &weekDate, const QLocale &locale)
{
    if (!weekDate.isValid())
        return {};
    if (weekDate.time() == QTime(0, 0))
        return locale.toString(weekDate.date(), QLocale::ShortFormat);
    return locale.toString(weekDate, QLocale::ShortFormat);
}

} // namespace morvane::calendar
