#pragma once

// The week calendar of the weekly memo book: pure functions of a date, no clock, no window.
//
// Calendar rules
//   * Dates are proleptic Gregorian calendar dates, as QDate holds them, with no time zone.
//   * Weeks begin on Sunday and week 1 is the week that holds 1 January, so it may begin in
//     December of the year before. With D the day of the year (1 for 1 January) and J the weekday
//     of 1 January (0 Sunday, 1 Monday .. 6 Saturday):
//         week number = floor((D - 1 + J) / 7) + 1
//     that is, 1 plus the number of Sundays from 2 January up to and including the date. The
//     locale's first day of the week and its rule for the first week of the year play no part.
//   * Week numbers run from 1 to 54. Week 53 holds 31 December, except in a leap year that begins
//     on a Saturday (2000, 2028), where 31 December is a Sunday alone in week 54.
//   * The week list offers only "1" to "52".
//   * The week date of week n in year Y is 1 January of Y + 7 * (n - 1) days - 2 days, in double
//     precision for a fractional n. Week 1's week date is 30 December of Y - 1 in every year.
//
// Valid ranges
//   * weekNumber: every valid QDate.
//   * weekDate: years 1 to 9999 and finite week numbers from -1,000,000 to 1,000,000; in use the
//     numbers are 1 to 54. Times are whole milliseconds, in UTC, so that no daylight saving change
//     can move a week date by an hour.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

namespace morvane::calendar {

inline constexpr int firstYear = 1;
inline constexpr int lastYear = 9999;
inline constexpr double maxWeekMagnitude = 1'000'000.0;

// Returns the week number of `date`, from 1 to 54; 0 when `date` is not valid.
int weekNumber(QDate date);

// Returns the texts of the week list, "1" to "52" in ascending order, in plain decimal digits.
QStringList weekList();

// Returns the edit text `text` read as a number under `locale`'s number settings, or std::nullopt
// when it is not a number, the empty text and a blank text included. Nothing is rounded.
// Accepted beyond plain digits: white space before and after, one leading "+" or "-", the
// locale's decimal separator and group separators, an exponent ("2e1"). A text the locale does
// not read is read again in the C locale's form ("1.5"), so plain digits always give their value
// whatever the locale's digits; where both would read a text the locale's reading wins ("1.000"
// is 1000 under de_DE). Infinities and NaN are not week numbers and give std::nullopt.
std::optional<double> weekNumberFromText(const QString &text, const QLocale &locale);

// Returns the week date of week `week` in `year`, in UTC: midnight when `week` is whole, else
// midnight plus the fraction of a day, rounded to the millisecond. Returns an invalid QDateTime
// when `year` or `week` is outside the valid ranges, NaN and infinities included.
QDateTime weekDate(double week, int year);

// Returns the week date of the whole week number `week` in `year`; an invalid QDate when `year`
// or `week` is outside the valid ranges.
QDate weekDate(int week, int year);

// Returns `weekDate` as shown in the week date box: the date alone in `locale`'s short date
// format when its time is midnight, else the date and time in the locale's short formats.
// Returns an empty text for an invalid QDateTime.
QString weekDateText(const QDateTime &weekDate, const QLocale &locale);

} // namespace morvane::calendar
