/*
 * Pins down a week numbering that gives 1 to 1 January and one more from each later Sunday,
 * together with the "week date" that turns a number and a year back into a day. The expected dates
 * fit one sum, 1 January + 7 × week − 9 days, so the weekday of a week date depends on the year
 * and not on the week. Fixed examples come first, then two sweeps over 1990 to 2040 that check the
 * numbering against a plain count and the two directions against each other. The remaining tests
 * cover text in and out by locale, and the limits beyond which no date is given.
 */
#include "calendar/weekcalendar.h"

#include <QTest>

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

using namespace morvane::calendar;

class TestWeekCalendar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other slots, so the time zone is in place for all of them.
    void initTestCase();
    void workedExamples_data();
    void workedExamples();
    void weekNumberCountsSundays();
    void weekdayOfWeekDate_data();
    void weekdayOfWeekDate();
    void weekDateText_data();
    void weekDateText();
    void weekNumberFromText_data();
    void weekNumberFromText();
    void weekList();
    void outOfRange_data();
    void outOfRange();
};

// Sao Paulo kept daylight saving time that began at midnight, on Sundays: a week date taken
// through local time would come out an hour off there.
void TestWeekCalendar::initTestCase()
{
    qputenv("TZ", "America/Sao_Paulo");
    // Changing the environment is not enough for the C library, which may have read the zone
    // already; tzset() makes it read TZ again.
    tzset();
}

void TestWeekCalendar::workedExamples_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("weekday");
    QTest::addColumn<int>("week");
    QTest::addColumn<QDate>("weekDate");
    QTest::addColumn<int>("weekDateWeekday");

    // The columns are declared as int, and a value must have its column's exact type, so the
    // weekdays are cast here once instead of in each row.
    const auto row = [](const char *name,
                        QDate date,
                        Qt::DayOfWeek weekday,
                        int week,
                        QDate weekDate,
                        Qt::DayOfWeek weekDateWeekday) {
        QTest::newRow(name) << date << int(weekday) << week << weekDate << int(weekDateWeekday);
    };
    row("1 January 1997", {1997, 1, 1}, Qt::Wednesday, 1, {1996, 12, 30}, Qt::Monday);
    row("4 January 1997", {1997, 1, 4}, Qt::Saturday, 1, {1996, 12, 30}, Qt::Monday);
    // The first Sunday after 1 January opens week 2, after a week 1 of only four days. The week
    // date is 1 January + 14 − 9 = 5 days, the 6th.
    row("5 January 1997", {1997, 1, 5}, Qt::Sunday, 2, {1997, 1, 6}, Qt::Monday);
    row("27 October 1997", {1997, 10, 27}, Qt::Monday, 44, {1997, 10, 27}, Qt::Monday);
    row("31 December 1997", {1997, 12, 31}, Qt::Wednesday, 53, {1997, 12, 29}, Qt::Monday);
    row("1 January 2000", {2000, 1, 1}, Qt::Saturday, 1, {1999, 12, 30}, Qt::Thursday);
    row("2 January 2000", {2000, 1, 2}, Qt::Sunday, 2, {2000, 1, 6}, Qt::Thursday);
    // Day 366 of a year begun on a Saturday is the 53rd Sunday after 1 January, hence week 54. Its
    // week date, 378 − 9 = 369 days after 1 January, falls in the next year.
    row("31 December 2000", {2000, 12, 31}, Qt::Sunday, 54, {2001, 1, 4}, Qt::Thursday);
    // A 1 January that is itself a Sunday does not start week 2; that waits for the 8th.
    row("1 January 2023", {2023, 1, 1}, Qt::Sunday, 1, {2022, 12, 30}, Qt::Friday);
    row("31 December 2023", {2023, 12, 31}, Qt::Sunday, 53, {2023, 12, 29}, Qt::Friday);
    row("1 January 2024", {2024, 1, 1}, Qt::Monday, 1, {2023, 12, 30}, Qt::Saturday);
    // The week date can lie outside the week it stands for: 77 − 9 = 68 days after 1 January is
    // Saturday 9 March, the eve of the Sunday that opens week 11.
    row("15 March 2024", {2024, 3, 15}, Qt::Friday, 11, {2024, 3, 9}, Qt::Saturday);
    row("28 December 2024", {2024, 12, 28}, Qt::Saturday, 52, {2024, 12, 21}, Qt::Saturday);
    row("29 December 2024", {2024, 12, 29}, Qt::Sunday, 53, {2024, 12, 28}, Qt::Saturday);
    row("14 July 2026", {2026, 7, 14}, Qt::Tuesday, 29, {2026, 7, 14}, Qt::Tuesday);
    row("31 December 2028", {2028, 12, 31}, Qt::Sunday, 54, {2029, 1, 4}, Qt::Thursday);
}

void TestWeekCalendar::workedExamples()
{
    QFETCH(QDate, date);
    QFETCH(int, weekday);
    QFETCH(int, week);
    QFETCH(QDate, weekDate);
    QFETCH(int, weekDateWeekday);

    // Checks the table's own weekday, so that a mistyped date is not blamed on weekNumber().
    QCOMPARE(date.dayOfWeek(), weekday);
    QCOMPARE(weekNumber(date), week);

    // The double overload gives a QDateTime and the int one below a bare QDate; both must name the
    // same day. The full qualification is needed because the local variable weekDate hides the
    // function.
    const QDateTime handlerDate = morvane::calendar::weekDate(double(week), date.year());
    QCOMPARE(handlerDate.date(), weekDate);
    QCOMPARE(handlerDate.time(), QTime(0, 0));
    QCOMPARE(morvane::calendar::weekDate(week, date.year()), weekDate);
    QCOMPARE(weekDate.dayOfWeek(), weekDateWeekday);
}

// The week number counted the long way: 1 on 1 January, one more on every later Sunday.
void TestWeekCalendar::weekNumberCountsSundays()
{
    // An invalid date gets 0, a number no valid day has, since counting starts at 1.
    QCOMPARE(weekNumber(QDate()), 0);

    int count = 0;
    for (QDate day(1990, 1, 1); day <= QDate(2040, 12, 31); day = day.addDays(1)) {
        // Tested before the Sunday case, so that a 1 January falling on a Sunday gives 1 and is
        // not counted twice.
        if (day.dayOfYear() == 1)
            count = 1;
        else if (day.dayOfWeek() == Qt::Sunday)
            ++count;
        // The day is paired with the number so that a failure shows which day went wrong.
        QCOMPARE(std::pair(day, weekNumber(day)), std::pair(day, count));

        if (day.month() == 12 && day.day() == 31) {
            // A year reaches week 54 only when 31 December is a 53rd later Sunday, which takes 366
            // days and a Saturday start, as in 2000 and 2028. In other years the last day is in
            // week 53.
            const bool sundayAlone = QDate::isLeapYear(day.year())
                                     && QDate(day.year(), 1, 1).dayOfWeek() == Qt::Saturday;
            QCOMPARE(std::pair(day, count), std::pair(day, sundayAlone ? 54 : 53));
        }
    }
}

// Every week date of every year from 1990 to 2040, grouped by the weekday of 1 January.
void TestWeekCalendar::weekdayOfWeekDate_data()
{
    QTest::addColumn<int>("firstOfJanuary");
    QTest::addColumn<int>("weekDateWeekday");
    // How far the week date lies after the Sunday that opens its week; negative when it comes
    // before that Sunday.
    QTest::addColumn<int>("daysFromSunday");

    // Nine days back is two weekdays back, modulo 7: a Sunday start gives Fridays, a Monday start
    // Saturdays, and so on down the table.
    QTest::newRow("1 January a Sunday") << int(Qt::Sunday) << int(Qt::Friday) << -2;
    QTest::newRow("1 January a Monday") << int(Qt::Monday) << int(Qt::Saturday) << -1;
    QTest::newRow("1 January a Tuesday") << int(Qt::Tuesday) << int(Qt::Sunday) << 0;
    QTest::newRow("1 January a Wednesday") << int(Qt::Wednesday) << int(Qt::Monday) << 1;
    QTest::newRow("1 January a Thursday") << int(Qt::Thursday) << int(Qt::Tuesday) << 2;
    QTest::newRow("1 January a Friday") << int(Qt::Friday) << int(Qt::Wednesday) << 3;
    QTest::newRow("1 January a Saturday") << int(Qt::Saturday) << int(Qt::Thursday) << 4;
}

void TestWeekCalendar::weekdayOfWeekDate()
{
    QFETCH(int, firstOfJanuary);
    QFETCH(int, weekDateWeekday);
    QFETCH(int, daysFromSunday);

    int years = 0;
    for (int year = 1990; year <= 2040; ++year) {
        if (QDate(year, 1, 1).dayOfWeek() != firstOfJanuary)
            continue;
        ++years;
        // Goes up to 54, the highest number a day can have, though in most years that week has no
        // day of the year in it.
        for (int week = 1; week <= 54; ++week) {
            const QDateTime handlerDate = weekDate(double(week), year);
            QCOMPARE(handlerDate.time(), QTime(0, 0));
            const QDate date = handlerDate.date();
            QCOMPARE(weekDate(week, year), date);
            QCOMPARE(date.dayOfWeek(), weekDateWeekday);

            // Takes the week date back to the Sunday of its week. For week 44 of 1997, Monday 27
            // October less 1 day is Sunday 26 October, and the seven days from there must all be
            // numbered 44.
            const QDate sunday = date.addDays(-daysFromSunday);
            int daysInYear = 0;
            for (QDate day = sunday; day < sunday.addDays(7); day = day.addDays(1)) {
                // Days of a neighbouring year are numbered within that year. Week 1 of 1997 opens
                // on 29 December 1996, so three days are skipped and 1 to 4 January are checked.
                if (day.year() != year)
                    continue;
                ++daysInYear;
                QCOMPARE(std::pair(day, weekNumber(day)), std::pair(day, week));
            }
            // Week 54 is left out because it is empty unless the year is a leap year begun on a
            // Saturday.
            if (week <= 53)
                QVERIFY2(daysInYear > 0,
                         qPrintable(QStringLiteral("week %1 of %2 is empty").arg(week).arg(year)));
        }
    }
    // Without this, a row whose weekday matched no year would pass with nothing checked.
    QVERIFY(years > 0);
}

void TestWeekCalendar::weekDateText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("week");
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("text");

    // The time appears only when it is not midnight: whole weeks give a date alone, and the
    // fractional ones further down add hours and minutes.
    QTest::newRow("week 1 of 1997, day first") << "fr_FR" << 1.0 << 1997 << "30/12/1996";
    QTest::newRow("week 1 of 1997, month first") << "en_US" << 1.0 << 1997 << "12/30/96";
    QTest::newRow("week 44 of 1997, day first") << "fr_FR" << 44.0 << 1997 << "27/10/1997";
    QTest::newRow("week 44 of 1997, month first") << "en_US" << 44.0 << 1997 << "10/27/97";
    QTest::newRow("week 54 of 2000, day first") << "fr_FR" << 54.0 << 2000 << "04/01/2001";
    QTest::newRow("week 54 of 2000, month first") << "en_US" << 54.0 << 2000 << "1/4/01";
    // 7 × 1.5 − 9 = 1.5 days after 1 January, which is noon on the 2nd.
    QTest::newRow("half week, day first") << "fr_FR" << 1.5 << 1997 << "02/01/1997 12:00";
    QTest::newRow("half week, month first") << "en_US" << 1.5 << 1997 << "1/2/97 12:00 PM";
    // 7 * 0.4 days is a hair under 2.8 in binary: the time must still read 19:12, not 19:11.
    QTest::newRow("week 1.4 on a whole minute") << "fr_FR" << 1.4 << 1997 << "01/01/1997 19:12";
}

void TestWeekCalendar::weekDateText()
{
    QFETCH(QString, locale);
    QFETCH(double, week);
    QFETCH(int, year);
    QFETCH(QString, text);

    // Qualified because the test slot of the same name hides the function inside this class;
    // weekNumberFromText() and weekList() are called the same way for that reason.
    QCOMPARE(morvane::calendar::weekDateText(weekDate(week, year), QLocale(locale)), text);
}

void TestWeekCalendar::weekNumberFromText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isNumber");
    QTest::addColumn<double>("week");

    QTest::newRow("digits, fr_FR") << "fr_FR"
                                   << "12" << true << 12.0;
    QTest::newRow("digits, en_US") << "en_US"
                                   << "12" << true << 12.0;
    // weekList() stops at 52, but a number read from text is not held to that list.
    QTest::newRow("digits beyond the list") << "fr_FR"
                                            << "53" << true << 53.0;
    QTest::newRow("digits, Arabic locale") << "ar_EG"
                                           << "12" << true << 12.0;
    // Empty or blank text gives no number at all, so it cannot pass for week 0, which has a date
    // of its own.
    QTest::newRow("empty") << "fr_FR"
                           << "" << false << 0.0;
    QTest::newRow("blank") << "fr_FR"
                           << " " << false << 0.0;
    QTest::newRow("letters") << "fr_FR"
                             << "abc" << false << 0.0;
    QTest::newRow("digits then letters") << "fr_FR"
                                         << "12abc" << false << 0.0;
    QTest::newRow("hexadecimal") << "en_US"
                                 << "0x10" << false << 0.0;
    QTest::newRow("leading blank") << "fr_FR"
                                   << " 7" << true << 7.0;
    QTest::newRow("trailing blank") << "en_US"
                                    << "7 " << true << 7.0;
    // The sign is kept and no range is applied here; weekDate() is what sets the limits on the
    // week.
    QTest::newRow("minus sign") << "fr_FR"
                                << "-3" << true << -3.0;
    QTest::newRow("plus sign") << "en_US"
                               << "+3" << true << 3.0;
    QTest::newRow("decimal comma, fr_FR") << "fr_FR"
                                          << "1,5" << true << 1.5;
    QTest::newRow("decimal point, en_US") << "en_US"
                                          << "1.5" << true << 1.5;
    // Text that the locale's own form does not fit may still be read in the C form, with a decimal
    // point.
    QTest::newRow("decimal point, fr_FR, C form") << "fr_FR"
                                                  << "1.5" << true << 1.5;
    // The reverse does not hold: a comma is neither a decimal sign in en_US nor a well-placed
    // group separator, so the text is refused.
    QTest::newRow("decimal comma, en_US") << "en_US"
                                          << "1,5" << false << 0.0;
    // The locale's reading comes before the C form: in German the point groups thousands, so this
    // is 1000 and not 1.
    QTest::newRow("group separator, de_DE") << "de_DE"
                                            << "1.000" << true << 1000.0;
    QTest::newRow("exponent") << "en_US"
                              << "2e1" << true << 20.0;
    // Infinity and NaN are refused as words, and 1e400 below for exceeding the largest double,
    // about 1.8e308, so what comes out is finite.
    QTest::newRow("infinity") << "en_US"
                              << "inf" << false << 0.0;
    QTest::newRow("not a number") << "en_US"
                                  << "nan" << false << 0.0;
    QTest::newRow("overflow") << "en_US"
                              << "1e400" << false << 0.0;
}

void TestWeekCalendar::weekNumberFromText()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(bool, isNumber);
    QFETCH(double, week);

    const std::optional<double> number = morvane::calendar::weekNumberFromText(text,
                                                                               QLocale(locale));
    QCOMPARE(number.has_value(), isNumber);
    // The comparison above returns from the test on a mismatch, so the optional surely holds a
    // value when it is read here.
    if (isNumber)
        QCOMPARE(*number, week);
}

void TestWeekCalendar::weekList()
{
    const QStringList weeks = morvane::calendar::weekList();
    QCOMPARE(weeks.size(), 52);
    QCOMPARE(weeks.first(), QStringLiteral("1"));
    QCOMPARE(weeks.at(1), QStringLiteral("2"));
    // Entry i holds the number i + 1, written without padding.
    QCOMPARE(weeks.at(9), QStringLiteral("10"));
    QCOMPARE(weeks.last(), QStringLiteral("52"));
}

void TestWeekCalendar::outOfRange_data()
{
    QTest::addColumn<double>("week");
    QTest::addColumn<int>("year");
    QTest::addColumn<QDate>("date");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // 1 January of year 1 less 2 days; QDate has no year 0, so the year before 1 is -1.
    QTest::newRow("year 1") << 1.0 << 1 << QDate(-1, 12, 30);
    QTest::newRow("year 9999") << 54.0 << 9999 << QDate(10000, 1, 5);
    // The year given must lie between 1 and 9999, although the resulting date may fall just
    // outside, as in the two rows above.
    QTest::newRow("year 0") << 1.0 << 0 << QDate();
    QTest::newRow("year 10000") << 1.0 << 10000 << QDate();
    QTest::newRow("week 0") << 0.0 << 2024 << QDate(2023, 12, 23);
    // The lowest week is still accepted: 7 × −1,000,000 − 9 = −7,000,009 days. One week lower
    // gives no date.
    QTest::newRow("lowest week") << -1e6 << 2024 << QDate(2024, 1, 1).addDays(-7'000'009);
    QTest::newRow("week below the lowest") << -1e6 - 1 << 2024 << QDate();
    QTest::newRow("week above the highest") << 1e6 + 1 << 2024 << QDate();
    QTest::newRow("NaN week") << nan << 2024 << QDate();
    QTest::newRow("infinite week") << infinity << 2024 << QDate();
}

void TestWeekCalendar::outOfRange()
{
    QFETCH(double, week);
    QFETCH(int, year);
    QFETCH(QDate, date);

    const QDateTime handlerDate = weekDate(week, year);
    QCOMPARE(handlerDate.isValid(), date.isValid());
    QCOMPARE(handlerDate.date(), date);
    // Converting NaN, an infinity or a value beyond int's range to int is undefined, so the int
    // overload is tried only below 2e9, which is under the int maximum of 2,147,483,647. The weeks
    // just past the limits still go through it.
    if (std::isfinite(week) && std::fabs(week) < 2e9)
        QCOMPARE(weekDate(int(week), year), date);
    // A week with no date must give an empty text, not the text of some default day.
    if (!date.isValid())
        QCOMPARE(morvane::calendar::weekDateText(handlerDate, QLocale(QStringLiteral("fr_FR"))),
                 QString());
}

QTEST_GUILESS_MAIN(TestWeekCalendar)
#include "tst_weekcalendar.moc"
