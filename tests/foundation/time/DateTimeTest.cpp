/*
 * Checks Date, Time and DateTime against fixed values, the C library and a Python oracle. Date
 * counts days by Julian day number. It uses the Julian calendar before the 1582 reform and the
 * Gregorian calendar from 15 October 1582 on, has no year 0, and gives 0 for the skipped days 5 to
 * 14 October. Time holds hours down to microseconds, allows 24:00 as the end of the day, and
 * converts to and from seconds after midnight. Errors are checked by code and exact text: 6005 for
 * values out of range, 6008 for ISO text of the wrong shape.
 */
#include "foundation/time/DateTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>

#include "foundation/base/Error.h"
#include "tests/support/PythonOracle.h"

namespace {

using Kolm::Date;
using Kolm::DateTime;
using Kolm::Error;
using Kolm::String;
using Kolm::Time;

// The code and the exact text of the error that `f` throws.
void expectError(const std::function<void()>& f, int code, const std::string& text, const std::string& what) {
    // Fails the case if f returns; otherwise the thrown Error's code and text must both match, and
    // what names the case in any failure message.
    try {
        f();
        ADD_FAILURE() << what << ": no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code) << what;
        EXPECT_EQ(e.text().toStdString(), text) << what;
    }
}

// Every range error from the Time constructor and from fromSecFromMidnight carries this one text,
// whichever field is wrong.
const std::string BadTime = "Bad argument value for Time(int h, int m, int s, int microSec)";
const std::string FormatText = "String has bad format";
// Range errors from setters, fromJulianDay and asString end in the name of the function that
// refused the value.
std::string setterText(const char* setter) { return std::string("Invalid argument value : ") + setter; }

std::string fields(const Date& d) {
    char buf[64];
    // The year is unpadded and may be negative, and month and day take two digits, so the last day
    // of 1 BC prints as -1-12-31 and an empty Date as 0-00-00.
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d", d.year(), int(d.month()), d.day());
    return buf;
}

std::string fields(const Time& t) {
    char buf[64];
    // Always six microsecond digits, so rounding in fromSecFromMidnight shows in the last place.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", t.hour(), t.minute(), t.second(), t.microSec());
    return buf;
}

TEST(Date, CalendarReformAndReferenceDays) {
    // 2451545 and 2440588 are the day numbers of 1 January 2000 and of 1 January 1970.
    EXPECT_EQ(Date(2000, 1, 1).asJulianDay(), 2451545);
    EXPECT_EQ(Date(1970, Date::January, 1).asJulianDay(), 2440588);
    // The Julian 4 October 1582 and the Gregorian 15 October 1582 are consecutive days, 2299160
    // and 2299161.
    EXPECT_EQ(Date(1582, 10, 4).asJulianDay(), 2299160);
    EXPECT_EQ(Date(1582, 10, 15).asJulianDay(), 2299161);
    // The ten days skipped by the reform have no day number, and asJulianDay gives 0 for them.
    for (int day = 5; day <= 14; ++day) EXPECT_EQ(Date(1582, 10, day).asJulianDay(), 0) << day;
    EXPECT_EQ(fields(Date::fromJulianDay(2299160)), "1582-10-04");
    EXPECT_EQ(fields(Date::fromJulianDay(2299161)), "1582-10-15");
    // No year 0: the day before 1 January 1 AD is 31 December 1 BC (-1).
    EXPECT_EQ(fields(Date::fromJulianDay(1721424)), "1-01-01");
    EXPECT_EQ(fields(Date::fromJulianDay(1721423)), "-1-12-31");
    EXPECT_EQ(Date::fromJulianDay(1721423).asJulianDay(), 1721423);
    // Day 0 is 1 January 4713 BC in the Julian calendar, year -4713 here.
    EXPECT_EQ(fields(Date::fromJulianDay(0)), "-4713-01-01");

    // weekDay counts Monday as 0: 1 January 2024 was a Monday, and 13 December 2026 gives 6, a
    // Sunday.
    EXPECT_EQ(Date(2024, 1, 1).weekDay(), 0);
    EXPECT_EQ(Date(2026, 12, 13).weekDay(), 6);
    // Thursday 4 October 1582 (Julian) was followed by Friday 15 October.
    EXPECT_EQ(Date(1582, 10, 4).weekDay(), 3);
    EXPECT_EQ(Date(1582, 10, 15).weekDay(), 4);

    // A negative day number is refused with the setter-style text naming fromJulianDay.
    expectError([] { Date::fromJulianDay(-1); }, 6005, setterText("fromJulianDay"), "negative day number");
}

// Day numbers against Python: the proleptic Gregorian calendar of datetime
// from the reform on, convertdate's Julian calendar before it.
TEST(Date, JulianDayNumbersAgainstPython) {
    // Days before 2299161 come from convertdate's Julian calendar, with years at or below 0
    // shifted down one to match Date's numbering without a year 0. Later days come from datetime,
    // whose ordinal 1 is day 1721426. The fixed extras cover the reform, the turn from 1 BC to 1
    // AD and both ends of the random range.
    const char* script = R"PY(
import random, datetime
from convertdate import julian
rnd = random.Random(83)
days = [rnd.randrange(0, 5373484) for _ in range(6000)]
days += list(range(2299150, 2299175)) + list(range(1721400, 1721450)) + [0, 1, 5373483]
for jd in days:
    if jd < 2299161:
        y, m, d = julian.from_jd(jd)
        if y <= 0: y -= 1
    else:
        g = datetime.date.fromordinal(jd - 1721425)
        y, m, d = g.year, g.month, g.day
    # the weekday of a day is the same in either calendar; datetime's
    # proleptic Gregorian days start at day 1721426
    wd = datetime.date.fromordinal(jd - 1721425).weekday() if jd >= 1721426 else -1
    print(jd, y, m, d, wd)
)PY";
    std::vector<std::string> lines = PythonOracle::run(script);
    // More than 6000 lines, the random days plus the fixed extras, shows the script ran to the
    // end.
    ASSERT_GT(lines.size(), 6000u);
    int failures = 0;
    for (const std::string& line : lines) {
        int jd, y, m, d, wd;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d", &jd, &y, &m, &d, &wd), 5) << line;
        Date got = Date::fromJulianDay(jd);
        bool same = got.year() == y && got.month() == m && got.day() == d && got.asJulianDay() == jd;
        // Rebuilding the Date from its fields is checked only from year 100, the lowest year the
        // constructor accepts.
        if (y >= 100) same = same && Date(y, m, d).asJulianDay() == jd;
        // Days before datetime's first day carry weekday -1 and skip the weekday check.
        if (wd >= 0) same = same && got.weekDay() == wd;
        // Only the first 10 mismatches are reported; the final count still covers all of them.
        if (!same && ++failures <= 10)
            ADD_FAILURE() << "day " << jd << ": expected " << y << "-" << m << "-" << d << " weekday " << wd << ", got "
                          << fields(got) << " weekday " << got.weekDay() << " back " << got.asJulianDay();
    }
    EXPECT_EQ(failures, 0);
}

TEST(Date, SettersAndConstructorCheckRanges) {
    struct Case {
        std::function<void()> f;
        const char* setter;
    };
    const Case cases[] = {
        {[] { Date(2024, 1, 0); }, "setDay"},
        {[] { Date(2024, 1, 32); }, "setDay"},
        {[] { Date(2024, 0, 1); }, "setMonth"},
        {[] { Date(2024, 13, 1); }, "setMonth"},
        {[] { Date(99, 1, 1); }, "setYear"},
        {[] { Date d; d.setDay(-1); }, "setDay"},
    };
    // Each value is refused with 6005 and the name of the setter that checked it; the constructor
    // goes through the same setters, as Date(99, 1, 1) failing in setYear shows.
    for (const Case& c : cases) expectError(c.f, 6005, setterText(c.setter), c.setter);
    Date d(100, 12, 31);
    EXPECT_EQ(fields(d), "100-12-31");
    // A default Date has every field zero.
    EXPECT_EQ(fields(Date()), "0-00-00");
}

TEST(Date, IsoTexts) {
    struct Good {
        const char* text;
        const char* expected;
    };
    const Good good[] = {
        {"20240305", "2024-03-05"},
        {"2024-03-05", "2024-03-05"},
        {"2024/03/05", "2024-03-05"},     // separators are not checked
        {"2024\u00e403\u00e405", "2024-03-05"},  // and are counted as characters
        {"0100-01-01", "100-01-01"},
    };
    // A ten-character text is read by position whatever stands between the fields; with ä as
    // separator the String has ten characters, though its UTF-8 form has more bytes.
    for (const Good& g : good) EXPECT_EQ(fields(Date::fromISOStr(String(g.text))), g.expected) << g.text;
    EXPECT_EQ(Date(2024, 3, 5).dateISOString().toStdString(), "2024-03-05");
    // dateISOString pads the year to four digits, while fields prints it as it is.
    EXPECT_EQ(Date(987, 11, 9).dateISOString().toStdString(), "0987-11-09");

    struct Bad {
        const char* text;
        int code;
        std::string message;
    };
    // Shape errors, such as a wrong length, a non-digit or a sign, give 6008 before any range
    // check. A well-shaped text with a bad year, month or day gives 6005 from the matching setter,
    // and so does day 00 in the compact form.
    const Bad bad[] = {
        {"2024-3-5", 6008, FormatText},     {"202403051", 6008, FormatText}, {"", 6008, FormatText},
        {"2024-03-0x", 6008, FormatText},   {"+024-03-05", 6008, FormatText}, {"2024 03 -5", 6008, FormatText},
        {"0099-01-01", 6005, setterText("setYear")}, {"2024-13-01", 6005, setterText("setMonth")},
        {"2024-00-10", 6005, setterText("setMonth")}, {"2024-02-32", 6005, setterText("setDay")},
        {"20240300", 6005, setterText("setDay")},
    };
    for (const Bad& b : bad) expectError([&] { Date::fromISOStr(String(b.text)); }, b.code, b.message, b.text);
}

TEST(Date, Ordering) {
    const Date ordered[] = {Date(999, 12, 31), Date(2023, 12, 31), Date(2024, 1, 1), Date(2024, 2, 1), Date(2024, 2, 2)};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j) {
            // Every pair is compared both ways, so < must be a strict order matching the listed
            // order, and == must hold only for an entry with itself.
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
            EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
        }
}

TEST(Time, ConstructionAndSpecialTimes) {
    // Hour 24 is taken as the end of the day: the constructor drops its 30 minutes, yet still
    // refuses a microsecond count that is out of range.
    EXPECT_EQ(fields(Time(24, 30, 0, 0)), "24:00:00.000000");
    EXPECT_EQ(fields(Time(23, 59, 59, 999999)), "23:59:59.999999");
    EXPECT_EQ(fields(Time(Time::Midnight)), "00:00:00.000000");
    EXPECT_EQ(fields(Time(Time::Noon)), "12:00:00.000000");
    EXPECT_EQ(fields(Time(Time::LastMoment)), "23:59:59.999999");
    EXPECT_EQ(fields(Time(Time::EndOfDay)), "24:00:00.000000");

    // Each field just outside its range, on either side, gets the same BadTime text.
    const int bad[][4] = {{23, 60, 0, 0}, {25, 0, 0, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0},
                          {0, 0, 60, 0},  {0, 0, 0, -1}, {0, 0, 0, 1000000}, {24, 0, 0, 1000000}};
    for (const auto& b : bad)
        expectError([&] { Time(b[0], b[1], b[2], b[3]); }, 6005, BadTime,
                    std::to_string(b[0]) + ":" + std::to_string(b[1]) + ":" + std::to_string(b[2]) + "." +
                        std::to_string(b[3]));

    // Unlike the constructor, setHour refuses 24.
    const std::pair<std::function<void()>, const char*> setters[] = {
        {[] { Time().setHour(24); }, "setHour"},          {[] { Time().setHour(-1); }, "setHour"},
        {[] { Time().setMinute(60); }, "setMinute"},      {[] { Time().setSecond(60); }, "setSecond"},
        {[] { Time().setMicroSec(1000000); }, "setMicroSec"}, {[] { Time().setMicroSec(-1); }, "setMicroSec"},
    };
    for (const auto& s : setters) expectError(s.first, 6005, setterText(s.second), s.second);
}

TEST(Time, SecondsOfTheDay) {
    struct Case {
        double seconds;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "00:00:00.000000"},
        {45296.789, "12:34:56.789000"},
        {3600.0 - 1e-9, "01:00:00.000000"},  // a sum that fell just short of the hour
        {3600.0 - 1e-6, "00:59:59.999999"},
        {59.9999999999, "00:01:00.000000"},
        {86399.999999, "23:59:59.999999"},
        {86399.9999999, "23:59:59.999999"},   // never rounds into the next day
        {86400.0, "24:00:00.000000"},
        {0.0000004, "00:00:00.000000"},
        {0.0000006, "00:00:00.000001"},
    };
    // Seconds are rounded to the nearest microsecond: 0.0000004 gives 0 and 0.0000006 gives 1,
    // 3600 - 1e-9 rounds up to 01:00:00, and 59.9999999999 carries into the next minute. Only
    // exactly 86400 gives 24:00; 86399.9999999, which would round to 86400, stays at the last
    // microsecond.
    for (const Case& c : cases) EXPECT_EQ(fields(Time::fromSecFromMidnight(c.seconds)), c.expected) << c.seconds;
    // Values below 0, above 86400, far too large, or NaN are refused with BadTime.
    for (double badValue : {-0.001, 86400.001, 1e300, std::nan("")})
        expectError([&] { Time::fromSecFromMidnight(badValue); }, 6005, BadTime, std::to_string(badValue));

    // Every millisecond of a few hours goes there and back unchanged.
    std::mt19937 rnd(7);
    // The seed is fixed, so every run tries the same 20000 times; hours stay in 0 to 23.
    for (int i = 0; i < 20000; ++i) {
        Time t(int(rnd() % 24), int(rnd() % 60), int(rnd() % 60), int(rnd() % 1000000));
        ASSERT_EQ(Time::fromSecFromMidnight(t.asSecFromMidnight()), t) << fields(t);
    }
    // The end of the day converts to exactly 86400 seconds.
    EXPECT_EQ(Time(24, 0, 0, 0).asSecFromMidnight(), 86400.0);
}

TEST(Time, IsoTexts) {
    struct Good {
        const char* text;
        const char* expected;
    };
    const Good good[] = {
        {"10:11", "10:11:00.000000"},
        {"10:11:12", "10:11:12.000000"},
        {"10:11:12.5", "10:11:12.500000"},
        {"10:11:12.123456", "10:11:12.123456"},
        {"10:11:12.000007", "10:11:12.000007"},
        {"1011", "10:11:00.000000"},
        {"101112", "10:11:12.000000"},
        {"10:11:12+02:00", "10:11:12.000000"},  // the offset is dropped, not applied
        {"10:11:12-05:30", "10:11:12.000000"},
        {"23:59:59.999999", "23:59:59.999999"},
    };
    // A fraction of one to six digits is read as a decimal fraction, so .5 is 500000 microseconds.
    // hh:mm and hhmm are accepted without seconds, and a +hh:mm or -hh:mm offset is parsed but not
    // applied.
    for (const Good& g : good) EXPECT_EQ(fields(Time::fromISOStr(String(g.text))), g.expected) << g.text;

    struct Bad {
        const char* text;
        int code;
        std::string message;
    };
    const Bad bad[] = {
        {"101", 6008, FormatText},          {"10:1", 6008, FormatText},     {"10111", 6008, FormatText},
        {"10:11:12.1234567", 6008, FormatText}, {"10:11:12.", 6008, FormatText}, {"10:11:12Z", 6008, FormatText},
        {"1a:11", 6008, FormatText},        {"10.11.12", 6008, FormatText}, {"10:11:1x", 6008, FormatText},
        {"24:00", 6005, setterText("setHour")}, {"10:60", 6005, setterText("setMinute")},
        {"10:11:60", 6005, setterText("setSecond")},
    };
    // Hour 24, minute 60 and second 60 pass the shape check and are refused by their setters, so
    // parsing accepts less than the constructor, which takes hour 24.
    for (const Bad& b : bad) expectError([&] { Time::fromISOStr(String(b.text)); }, b.code, b.message, b.text);

    EXPECT_EQ(Time(10, 11, 12, 345678).timeISOString(false).toStdString(), "10:11:12");
    // With milliseconds shown, the microseconds are cut, not rounded: 345678 gives .345 and 999
    // gives .000.
    EXPECT_EQ(Time(10, 11, 12, 345678).timeISOString(true).toStdString(), "10:11:12.345");
    EXPECT_EQ(Time(0, 0, 0, 999).timeISOString(true).toStdString(), "00:00:00.000");
}

TEST(Time, Ordering) {
    EXPECT_TRUE(Time(10, 30, 0, 0) < Time(11, 20, 0, 0));
    EXPECT_FALSE(Time(11, 20, 0, 0) < Time(10, 30, 0, 0));
    // Time() equals midnight and sorts first; EndOfDay sorts after the last moment of the day.
    const Time ordered[] = {Time(), Time(0, 0, 0, 1), Time(0, 0, 1, 0), Time(0, 1, 0, 0), Time(1, 0, 0, 0),
                            Time(23, 59, 59, 999999), Time(Time::EndOfDay)};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j) {
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
            EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
        }
}

TEST(DateTime, FormatsAndOrdering) {
    DateTime dt(Date(2024, 3, 5), Time(10, 11, 12, 345678));
    const std::pair<Kolm::TimeFormat, const char*> formats[] = {
        {Kolm::TimeDate, "10:11:12 05.03.2024"},
        {Kolm::ISODateTime, "2024-03-05T10:11:12"},
        {Kolm::ISODateTimeMillis, "2024-03-05T10:11:12.345"},
        {Kolm::ISODate, "2024-03-05"},
        {Kolm::ISOTime, "10:11:12"},
        {Kolm::ISOTimeMillis, "10:11:12.345"},
        {Kolm::FileNameDateTime, "2024-03-05_10.11.12"},
        {Kolm::AscTime, "Tue Mar  5 10:11:12 2024"},
        {Kolm::InternetTime, "Tue, 5 Mar 2024 10:11:12 GMT"},
    };
    // The expected texts fix each layout: AscTime pads the day to two places, InternetTime does
    // not, and both name the weekday and the month in English.
    for (const auto& f : formats) EXPECT_EQ(dt.asString(f.first).toStdString(), f.second) << int(f.first);
    EXPECT_EQ(DateTime(Date(2024, 12, 25), Time()).asString(Kolm::AscTime).toStdString(), "Wed Dec 25 00:00:00 2024");

    // Both weekday forms need a real calendar day, so an empty Date and a day skipped by the
    // reform give 6005 "Wrong time".
    for (Kolm::TimeFormat f : {Kolm::AscTime, Kolm::InternetTime}) {
        expectError([&] { DateTime().asString(f); }, 6005, "Wrong time", "empty date");
        expectError([&] { DateTime(Date(1582, 10, 10), Time()).asString(f); }, 6005, "Wrong time", "skipped day");
    }
    // Format value 9 is refused with the asString name.
    expectError([&] { dt.asString(static_cast<Kolm::TimeFormat>(9)); }, 6005, setterText("DateTime::asString"),
                "format 9");

    // A DateTime converts back to its Date and Time parts unchanged.
    EXPECT_EQ(Date(dt), Date(2024, 3, 5));
    EXPECT_EQ(Time(dt), Time(10, 11, 12, 345678));
    const DateTime ordered[] = {DateTime(Date(2024, 3, 4), Time(23, 0, 0, 0)), DateTime(Date(2024, 3, 5), Time()), dt,
                                DateTime(Date(2024, 3, 5), Time(10, 11, 12, 345679))};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j) {
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
            EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
        }

    // The struct tm follows the C convention: years since 1900, months from 0, and tm_isdst -1 for
    // unknown daylight saving; tm_wday and tm_yday are not checked here.
    tm t = Kolm::toUncompleteTM(dt);
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 5);
    EXPECT_EQ(t.tm_hour, 10);
    EXPECT_EQ(t.tm_min, 11);
    EXPECT_EQ(t.tm_sec, 12);
    EXPECT_EQ(t.tm_isdst, -1);
}

// The asctime and internet forms need a day of the calendar: a day that its
// month does not have is refused rather than printed as a day of the next
// month. The texts of the days that exist come from Python, with the
// Julian calendar of convertdate before the reform (where 1300-02-29 is a
// day) and datetime's Gregorian calendar from it on.
TEST(DateTime, AscAndInternetTimeNeedADayOfTheMonth) {
    // Each of 11 years, 12 months and days 28 to 31 gives one line. The line holds either the
    // expected asctime and internet texts joined by |, or - for a day that does not exist. Before
    // the reform the weekday comes from converting the Julian date to Gregorian first, because
    // datetime knows only the Gregorian calendar.
    const char* script = R"PY(
import calendar, datetime
from convertdate import julian
WD = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MO = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
for y in (100, 1300, 1500, 1582, 1600, 1700, 1900, 2000, 2023, 2024, 2100):
    for m in range(1, 13):
        for d in range(28, 32):
            if (y, m, d) < (1582, 10, 5):
                ok = d <= julian.month_length(y, m)
                g = julian.to_gregorian(y, m, d) if ok else None
            elif (y, m, d) < (1582, 10, 15):
                ok = False
            else:
                ok = d <= calendar.monthrange(y, m)[1]
                g = (y, m, d)
            if ok:
                wd = WD[datetime.date(*g).weekday()]
                print(y, m, d, "%s %s %2d 06:07:08 %d|%s, %d %s %04d 06:07:08 GMT" % (wd, MO[m - 1], d, y, wd, d, MO[m - 1], y))
            else:
                print(y, m, d, "-")
)PY";
    std::vector<std::string> lines = PythonOracle::run(script);
    // 11 years times 12 months times 4 days gives 528 lines.
    ASSERT_EQ(lines.size(), 11u * 12 * 4);
    int failures = 0;
    for (const std::string& line : lines) {
        int y, m, d, used = 0;
        // %n records how many characters the three numbers and the spaces after them used, so the
        // rest of the line is the expected text.
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %n", &y, &m, &d, &used), 3) << line;
        std::string expected = line.substr(size_t(used));
        DateTime dt(Date(y, m, d), Time(6, 7, 8, 0));
        std::string got;
        for (Kolm::TimeFormat f : {Kolm::AscTime, Kolm::InternetTime}) {
            try {
                // Both texts are joined with | as in the script; the first error replaces them all
                // and ends the loop.
                got += (got.empty() ? "" : "|") + dt.asString(f).toStdString();
            } catch (const Error& e) {
                // The expected refusal becomes -, the script's mark; any other error keeps its
                // text so the mismatch shows it.
                got = e.code() == 6005 && e.text().toStdString() == "Wrong time" ? "-" : e.text().toStdString();
                break;
            }
        }
        if (got != expected && ++failures <= 10) ADD_FAILURE() << y << "-" << m << "-" << d << ": " << got << ", expected " << expected;
    }
    EXPECT_EQ(failures, 0);
}

// The asctime form against the C library's own asctime over many days.
TEST(DateTime, AscTimeMatchesTheCLibrary) {
    std::mt19937_64 rnd(11);
    for (int i = 0; i < 3000; ++i) {
        time_t t = static_cast<time_t>(rnd() % 253402300799ULL);  // 1970 .. 9999
        tm fieldsUtc{};
        // gmtime_r splits the time into UTC fields that feed both asctime_r and the DateTime, so
        // the time zone plays no part.
        ASSERT_NE(gmtime_r(&t, &fieldsUtc), nullptr);
        char buf[64];
        ASSERT_NE(asctime_r(&fieldsUtc, buf), nullptr);
        // asctime_r ends its text with a newline, which the DateTime form does not have.
        std::string expected(buf);
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        // tm_year counts from 1900 and tm_mon from 0, so both are shifted back to calendar
        // numbers; microseconds are 0 because asctime has none.
        DateTime dt(Date(fieldsUtc.tm_year + 1900, fieldsUtc.tm_mon + 1, fieldsUtc.tm_mday),
                    Time(fieldsUtc.tm_hour, fieldsUtc.tm_min, fieldsUtc.tm_sec, 0));
        ASSERT_EQ(dt.asString(Kolm::AscTime).toStdString(), expected) << t;
    }
}

}  // namespace
