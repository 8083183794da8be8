#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

class DateTime;

// Text forms of DateTime::asString.
enum TimeFormat : int32_t {
    TimeDate = 0,           // 10:11:12 05.03.2024
    ISODateTime = 1,        // 2024-03-05T10:11:12
    ISODateTimeMillis = 2,  // 2024-03-05T10:11:12.345
    ISODate = 3,            // 2024-03-05
    ISOTime = 4,            // 10:11:12
    ISOTimeMillis = 5,      // 10:11:12.345
    FileNameDateTime = 6,   // 2024-03-05_10.11.12
    AscTime = 7,            // Tue Mar  5 10:11:12 2024
    InternetTime = 8,       // Tue, 5 Mar 2024 10:11:12 GMT
};

// A calendar day. Dates from 1582-10-15 on are Gregorian, earlier ones
// Julian; the ten days between do not exist. The setters check the ranges
// (day 1-31, month 1-12, year >= 100) but not the length of the month, so
// a Date may be filled field by field; isValid() tells whether the fields
// name a day that exists, and every conversion to an instant or to a
// weekday text asks it.
class KOLM_API Date {
public:
    enum Month : int32_t {
        January = 1, February, March, April, May, June,
        July, August, September, October, November, December
    };

    Date() : m_day(0), m_month(0), m_year(0) {}
    Date(int year, Month month, int day);
    Date(int year, int month, int day);
    explicit Date(const DateTime& dateTime);

    int day() const { return m_day; }
    Month month() const { return static_cast<Month>(m_month); }
    int year() const { return m_year; }

    void setDay(int day);
    void setMonth(int month);
    void setYear(int year);

    // The Julian day number (2451545 for 2000-01-01); 0 for the days that the
    // calendar reform skipped.
    int asJulianDay() const;
    // The calendar day of a Julian day number; Julian calendar below 2299161,
    // where years <= 0 are counted without a year 0 (-1 is 1 BC).
    static Date fromJulianDay(int julianDay);
    // 0 Monday ... 6 Sunday, by the Gregorian rules.
    int weekDay() const;

    // The length of a month (1-12) in the calendar of its year: Julian
    // before 1582 (every fourth year a leap year; years <= 0 count without
    // a year 0, so -1, 1 BC, is one), Gregorian from 1582 on. 0 for a month
    // outside 1-12.
    static int daysInMonth(int year, int month);
    // True when the fields name a day of the calendar: the month is 1-12,
    // the day lies within that month and is not one of the ten days the
    // reform of 1582 skipped.
    bool isValid() const;

    String dateISOString() const;  // YYYY-MM-DD
    // 'YYYYMMDD' or 'YYYY?MM?DD'.
    static Date fromISOStr(const String& text);

    bool operator==(const Date& o) const { return m_day == o.m_day && m_month == o.m_month && m_year == o.m_year; }
    bool operator!=(const Date& o) const { return !(*this == o); }
    bool operator<(const Date& o) const;

private:
    int32_t m_day;
    int32_t m_month;
    int32_t m_year;
};

// A time of the day down to the microsecond. Hour 24 stands only for the end
// of the day (24:00:00.000000).
class KOLM_API Time {
public:
    enum SpecialTime : int32_t { Midnight = 0, Noon = 1, LastMoment = 2, EndOfDay = 3 };

    Time() : m_hour(0), m_minute(0), m_second(0), m_microSec(0) {}
    // Hour 0-24, minute and second 0-59, microsecond 0-999999; hour 24 gives
    // the end of the day whatever the other fields say. Anything else throws
    // Error 6005 "Bad argument value for Time(int h, int m, int s, int microSec)".
    Time(int hour, int minute, int second, int microSec);
    explicit Time(SpecialTime special);
    explicit Time(const DateTime& dateTime);

    int hour() const { return m_hour; }
    int minute() const { return m_minute; }
    int second() const { return m_second; }
    int microSec() const { return m_microSec; }

    void setHour(int hour);         // 0-23
    void setMinute(int minute);     // 0-59
    void setSecond(int second);     // 0-59
    void setMicroSec(int microSec); // 0-999999

    double asSecFromMidnight() const;
    // 0 to 86400 seconds; 86400 is the end of the day.
    static Time fromSecFromMidnight(double seconds);

    String timeISOString(bool withMillis) const;  // hh:mm:ss[.mmm]
    // 'hh:mm[:ss[.ffffff]]', 'hhmm' or 'hhmmss'; a zone offset after '+' or
    // '-' is cut off, not applied.
    static Time fromISOStr(const String& text);

    bool operator==(const Time& o) const {
        return m_hour == o.m_hour && m_minute == o.m_minute && m_second == o.m_second && m_microSec == o.m_microSec;
    }
    bool operator!=(const Time& o) const { return !(*this == o); }
    bool operator<(const Time& o) const;

private:
    int32_t m_hour;
    int32_t m_minute;
    int32_t m_second;
    int32_t m_microSec;
};

// A date followed by a time of day; which zone the fields belong to is up to
// the holder (TimeStamp::local() and utc() say it).
class KOLM_API DateTime {
public:
    DateTime() = default;
    DateTime(const Date& date, const Time& time) : m_date(date), m_time(time) {}

    const Date& date() const { return m_date; }
    const Time& time() const { return m_time; }
    Date& date() { return m_date; }
    Time& time() { return m_time; }

    int day() const { return m_date.day(); }
    Date::Month month() const { return m_date.month(); }
    int year() const { return m_date.year(); }
    int hour() const { return m_time.hour(); }
    int minute() const { return m_time.minute(); }
    int second() const { return m_time.second(); }
    int microSec() const { return m_time.microSec(); }

    // Formats 7 and 8 need a real calendar day; others print the fields.
    // Format 8 expects UTC fields. A day that cannot be converted throws
    // Error 6005 "Wrong time".
    String asString(TimeFormat format) const;

    bool operator==(const DateTime& o) const { return m_date == o.m_date && m_time == o.m_time; }
    bool operator!=(const DateTime& o) const { return !(*this == o); }
    bool operator<(const DateTime& o) const;

private:
    Date m_date;
    Time m_time;
};

// The fields as a platform tm (month - 1, year - 1900), daylight saving
// unknown; weekday and day of the year are left 0.
KOLM_API tm toUncompleteTM(const DateTime& dateTime);

}  // namespace Kolm
