/*
 * Implements the Date, Time and DateTime value types declared in the header. Date converts between
 * calendar fields and Julian day numbers, using the Julian calendar before the 1582 reform and the
 * Gregorian one from then on. The skipped days map to day number 0. weekDay and isValid are built
 * on that conversion, and asString relies on both for the weekday texts. Both ISO parsers read
 * digits through digitsAt and then store through the range-checked setters. Malformed text
 * therefore raises a format error, while a well-formed but out-of-range field raises an
 * invalid-argument error naming the setter.
 */
#include "foundation/time/DateTime.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "foundation/base/Error.h"

namespace Kolm {

namespace {

// Indexed by weekDay(). Worked check: 2000-01-01 has day number 2451545, and 2451545 % 7 = 5,
// which picks "Sat".
const char* const gl_arrWeekDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Indexed by month() - 1, so a month outside 1-12 must be refused before this table is read.
const char* const gl_arrMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first day of the Gregorian calendar.
constexpr int GregorianStartJD = 2299161;

// Shared by the Time constructor and fromSecFromMidnight, so both report the same message and
// code.
Error badTimeArgument() {
    return Error(Error::InvalidArgument, "Bad argument value for Time(int h, int m, int s, int microSec)");
}

// Also used outside the setters (asJulianDay, fromJulianDay), so the appended name tells which
// check failed.
Error setterError(const char* setter) {
    Error e = errInvalidArgument();
    e << setter;
    return e;
}

// Day number of a Gregorian date; integer division truncates toward zero,
// which the formula relies on for January and February.
int64_t gregorianJD(int64_t year, int64_t month, int64_t day) {
    // a is -1 for January and February and 0 otherwise, which counts those two months as months 13
    // and 14 of the year before. Worked for 2000-01-01: -32074 + 2483334 + 336 - 51 = 2451545.
    int64_t a = (month - 14) / 12;
    return day - 32075 + 1461 * (year + 4800 + a) / 4 + 367 * (month - 2 - 12 * a) / 12 -
           3 * ((year + 4900 + a) / 100) / 4;
}

int64_t julianCalendarJD(int64_t year, int64_t month, int64_t day) {
    // a is 1 for January and February, so y and m count years that start in March, with m running
    // 0-11 and the leap day falling last.
    int64_t a = (14 - month) / 12;
    int64_t y = year + 4800 - a;
    int64_t m = month + 12 * a - 3;
    return day + (153 * m + 2) / 5 + 1461 * y / 4 - 32083;
}

// Reads `count` ASCII digits at `pos`; anything else is a format error.
int digitsAt(const std::u32string& text, size_t pos, size_t count) {
    // A count of 0 is refused too, so a trailing '.' with no fraction after it fails here. Signs
    // and non-ASCII digits fail as well.
    if (pos + count > text.size() || count == 0) throw errFormatError();
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        char32_t c = text[i];
        if (c < U'0' || c > U'9') throw errFormatError();
        value = value * 10 + static_cast<int>(c - U'0');
    }
    return value;
}

// Only a coarse range check, enough to keep asJulianDay's formulas meaningful; the empty Date (all
// fields 0) fails it.
bool isCalendarDay(const Date& d) {
    return d.month() >= 1 && d.month() <= 12 && d.day() >= 1 && d.day() <= 31;
}

}  // namespace

// ---------------------------------------------------------------- Date

Date::Date(int year, Month month, int day) : Date(year, static_cast<int>(month), day) {}

// The fields start at 0 and each setter checks only its own range, so 2023-02-31 is accepted;
// isValid() catches it later.
Date::Date(int year, int month, int day) : Date() {
    setYear(year);
    setMonth(month);
    setDay(day);
}

Date::Date(const DateTime& dateTime) : Date(dateTime.date()) {}

void Date::setDay(int day) {
    if (day < 1 || day > 31) throw setterError("setDay");
    m_day = day;
}

void Date::setMonth(int month) {
    if (month < 1 || month > 12) throw setterError("setMonth");
    m_month = month;
}

void Date::setYear(int year) {
    // Because of this check, years of 0 or below can only come from fromJulianDay.
    if (year < 100) throw setterError("setYear");
    m_year = year;
}

int Date::asJulianDay() const {
    // Years up to 0 only come from fromJulianDay, which counts without a
    // year 0; the formulas count with one.
    int64_t year = m_year <= 0 ? int64_t(m_year) + 1 : m_year;
    int64_t jd;
    // The tuples compare field by field, so 1582-10-05 through 1582-10-14 match neither branch and
    // give 0.
    if (std::make_tuple(m_year, m_month, m_day) >= std::make_tuple(1582, 10, 15))
        jd = gregorianJD(year, m_month, m_day);
    else if (std::make_tuple(m_year, m_month, m_day) < std::make_tuple(1582, 10, 5))
        jd = julianCalendarJD(year, m_month, m_day);
    else
        return 0;
    // Throws when the 64-bit result does not fit the int that is returned.
    if (jd < INT32_MIN || jd > INT32_MAX) throw setterError("asJulianDay");
    return static_cast<int>(jd);
}

Date Date::fromJulianDay(int julianDay) {
    // Below day 0 (1 January 4713 BC) the integer formulas would need floor
    // division; nothing in the library reaches that far back.
    if (julianDay < 0) throw setterError("fromJulianDay");
    int64_t jd = julianDay;
    int64_t b = 0, c;
    // Before the reform day the Julian algorithm is used with b = 0. Worked for 2451545 on the
    // Gregorian branch: a = 2483589, b = 67, c = 36465, d = 99, e = 306, m = 10, which gives day
    // 1, month 1, year 2000.
    if (jd < GregorianStartJD) {
        c = jd + 32082;
    } else {
        int64_t a = jd + 32044;
        b = (4 * a + 3) / 146097;
        c = a - 146097 * b / 4;
    }
    int64_t d = (4 * c + 3) / 1461;
    int64_t e = c - 1461 * d / 4;
    int64_t m = (5 * e + 2) / 153;
    Date r;
    r.m_day = static_cast<int32_t>(e - (153 * m + 2) / 5 + 1);
    r.m_month = static_cast<int32_t>(m + 3 - 12 * (m / 10));
    int64_t year = 100 * b + d - 4800 + m / 10;
    // Years are counted without a year 0 here, mirroring the +1 that asJulianDay applies.
    if (jd < GregorianStartJD && year <= 0) --year;
    r.m_year = static_cast<int32_t>(year);
    return r;
}

int Date::weekDay() const {
    // The day number counts days in either calendar, so its remainder gives
    // the right weekday for Julian dates too; the skipped days of 1582 (and
    // the empty Date) fall back to the Gregorian rules.
    int64_t jd = isCalendarDay(*this) ? asJulianDay() : 0;
    // Also reached for the reform gap, where asJulianDay returns 0. The check on w below keeps the
    // result in 0-6 even if jd is negative.
    if (jd == 0) jd = gregorianJD(m_year, m_month, m_day);
    int64_t w = jd % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// Worked example: 1500 is a leap year here by the Julian rule, though the Gregorian rule would
// give it 28 days. Year -1 becomes 0, so 1 BC is a leap year.
int Date::daysInMonth(int year, int month) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month != February) return lengths[month - 1];
    bool leap;
    if (year < 1582)  // Julian; 1 BC (-1), 5 BC (-5), ... were leap years
        leap = (year <= 0 ? year + 1 : year) % 4 == 0;
    else
        leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
}

bool Date::isValid() const {
    // daysInMonth returns 0 for a bad month, so that case and the empty Date both fail here.
    if (m_day < 1 || m_day > daysInMonth(m_year, m_month)) return false;
    return !(m_year == 1582 && m_month == October && m_day >= 5 && m_day <= 14);
}

String Date::dateISOString() const {
    return String("%1-%2-%3").a(m_year, "%04d").a(m_month, "%02d").a(m_day, "%02d");
}

Date Date::fromISOStr(const String& text) {
    std::u32string t = text.toUtf32();
    int year, month, day;
    // In the 10-character form the separators are not checked, so "2024/03/05" parses like
    // "2024-03-05".
    if (t.size() == 8) {
        year = digitsAt(t, 0, 4);
        month = digitsAt(t, 4, 2);
        day = digitsAt(t, 6, 2);
    } else if (t.size() == 10) {
        year = digitsAt(t, 0, 4);
        month = digitsAt(t, 5, 2);
        day = digitsAt(t, 8, 2);
    } else {
        throw errFormatError();
    }
    // Here a well-formed but out-of-range field, such as month 13, raises the setter's
    // invalid-argument error.
    Date r;
    r.setYear(year);
    r.setMonth(month);
    r.setDay(day);
    return r;
}

bool Date::operator<(const Date& o) const {
    return std::make_tuple(m_year, m_month, m_day) < std::make_tuple(o.m_year, o.m_month, o.m_day);
}

// ---------------------------------------------------------------- Time

Time::Time(int hour, int minute, int second, int microSec) {
    // Hour 24 is accepted here even though setHour refuses it.
    if (hour < 0 || hour > 24 || minute < 0 || minute > 59 || second < 0 || second > 59 || microSec < 0 ||
        microSec > 999999)
        throw badTimeArgument();
    m_hour = hour;
    // Time(24, 30, 0, 0) becomes 24:00:00.000000.
    bool endOfDay = hour == 24;
    m_minute = endOfDay ? 0 : minute;
    m_second = endOfDay ? 0 : second;
    m_microSec = endOfDay ? 0 : microSec;
}

Time::Time(SpecialTime special) : Time() {
    switch (special) {
    case Midnight: break;
    case Noon: m_hour = 12; break;
    case LastMoment: *this = Time(23, 59, 59, 999999); break;
    case EndOfDay: m_hour = 24; break;
    // Reached for values outside the enum.
    default: throw errInvalidArgument() << "Time(SpecialTime)";
    }
}

Time::Time(const DateTime& dateTime) : Time(dateTime.time()) {}

void Time::setHour(int hour) {
    if (hour < 0 || hour > 23) throw setterError("setHour");
    m_hour = hour;
}

void Time::setMinute(int minute) {
    if (minute < 0 || minute > 59) throw setterError("setMinute");
    m_minute = minute;
}

void Time::setSecond(int second) {
    if (second < 0 || second > 59) throw setterError("setSecond");
    m_second = second;
}

void Time::setMicroSec(int microSec) {
    if (microSec < 0 || microSec > 999999) throw setterError("setMicroSec");
    m_microSec = microSec;
}

double Time::asSecFromMidnight() const {
    // EndOfDay gives exactly 86400.
    return m_hour * 3600.0 + m_minute * 60.0 + m_second + m_microSec * 1e-6;
}

Time Time::fromSecFromMidnight(double seconds) {
    // Written as a negated range test so that NaN throws too.
    if (!(seconds >= 0.0 && seconds <= 86400.0)) throw badTimeArgument();
    // The small additions absorb the error of a value that was computed as
    // a sum of fields, so 3600.0 - 1e-13 still reads as 01:00:00.
    double rest = seconds;
    int hour = static_cast<int>(std::floor(rest / 3600.0 + 1e-12));
    // Only values within about 1e-8 s of 86400 reach this.
    if (hour >= 24) return Time(EndOfDay);
    rest -= hour * 3600.0;
    int minute = std::min(59, static_cast<int>(std::floor(rest / 60.0 + 1e-10)));
    rest -= minute * 60.0;
    int second = std::min(59, static_cast<int>(std::floor(rest + 1e-8)));
    rest -= second;
    // Rounded, not floored. The clamp keeps 59.9999996 s at 59.999999 rather than carrying into
    // the next second.
    double micro = std::round(rest * 1e6);
    Time r;
    r.m_hour = hour;
    r.m_minute = std::max(0, minute);
    r.m_second = std::max(0, second);
    r.m_microSec = static_cast<int>(std::clamp(micro, 0.0, 999999.0));
    return r;
}

String Time::timeISOString(bool withMillis) const {
    if (withMillis)
        return String("%1:%2:%3.%4").a(m_hour, "%02d").a(m_minute, "%02d").a(m_second, "%02d").a(m_microSec / 1000, "%03d");
    return String("%1:%2:%3").a(m_hour, "%02d").a(m_minute, "%02d").a(m_second, "%02d");
}

Time Time::fromISOStr(const String& text) {
    std::u32string t = text.toUtf32();
    // The text is cut at the first '+' and then at the first '-'. For example, "10:11:12+02:00"
    // becomes "10:11:12".
    if (t.size() < 4) throw errFormatError();
    // A zone offset is dropped: the caller decides which zone the fields are in.
    t = t.substr(0, t.find(U'+'));
    t = t.substr(0, t.find(U'-'));
    int hour, minute, second = 0, micro = 0;
    if (t.find(U':') != std::u32string::npos) {
        // The hour must have two digits, so "9:30" is refused.
        if (t.size() < 5 || t[2] != U':') throw errFormatError();
        hour = digitsAt(t, 0, 2);
        minute = digitsAt(t, 3, 2);
        if (t.size() > 5) {
            if (t[5] != U':') throw errFormatError();
            second = digitsAt(t, 6, 2);
            if (t.size() > 8) {
                // Worked example: ".5" gives 1 digit, and 5 is scaled by 10 five times to 500000
                // µs.
                size_t digits = t.size() - 9;
                if (t[8] != U'.' || digits > 6) throw errFormatError();
                micro = digitsAt(t, 9, digits);
                for (size_t i = digits; i < 6; ++i) micro *= 10;
            }
        }
    } else if (t.size() == 4 || t.size() == 6) {
        hour = digitsAt(t, 0, 2);
        minute = digitsAt(t, 2, 2);
        if (t.size() == 6) second = digitsAt(t, 4, 2);
    } else {
        throw errFormatError();
    }
    Time r;
    // setHour refuses 24, so "24:00" fails here even though the constructor allows hour 24.
    r.setHour(hour);
    r.setMinute(minute);
    r.setSecond(second);
    r.setMicroSec(micro);
    return r;
}

bool Time::operator<(const Time& o) const {
    return std::make_tuple(m_hour, m_minute, m_second, m_microSec) <
           std::make_tuple(o.m_hour, o.m_minute, o.m_second, o.m_microSec);
}

// ---------------------------------------------------------------- DateTime

bool DateTime::operator<(const DateTime& o) const {
    // Ordered by date first, with the time deciding only between equal dates.
    if (m_date != o.m_date) return m_date < o.m_date;
    return m_time < o.m_time;
}

String DateTime::asString(TimeFormat format) const {
    const Date& d = m_date;
    const Time& t = m_time;
    switch (format) {
    case TimeDate:
        return String("%4:%5:%6 %3.%2.%1").a(d.year(), "%04d").a(int(d.month()), "%02d").a(d.day(), "%02d")
            .a(t.hour(), "%02d").a(t.minute(), "%02d").a(t.second(), "%02d");
    case ISODateTime:
    case ISODateTimeMillis: {
        String s = String(format == ISODateTime ? "%1-%2-%3T%4:%5:%6" : "%1-%2-%3T%4:%5:%6.%7")
                       .a(d.year(), "%04d").a(int(d.month()), "%02d").a(d.day(), "%02d")
                       .a(t.hour(), "%02d").a(t.minute(), "%02d").a(t.second(), "%02d");
        // The millisecond placeholder %7 is filled only for ISODateTimeMillis, again with the
        // microseconds truncated.
        return format == ISODateTime ? s : s.a(t.microSec() / 1000, "%03d");
    }
    case ISODate: return d.dateISOString();
    case ISOTime: return t.timeISOString(false);
    case ISOTimeMillis: return t.timeISOString(true);
    case FileNameDateTime:
        return String("%1-%2-%3_%4.%5.%6").a(d.year(), "%04d").a(int(d.month()), "%02d").a(d.day(), "%02d")
            .a(t.hour(), "%02d").a(t.minute(), "%02d").a(t.second(), "%02d");
    case AscTime:
    case InternetTime: {
        // The day number of a day the month lacks is a day of the next
        // month, so such a day is refused before it is looked at.
        if (!d.isValid()) throw Error(Error::InvalidArgument, "Wrong time");
        // weekDay() is 0-6, and isValid() has already bounded the month used in the next line.
        const char* wday = gl_arrWeekDays[d.weekDay()];
        const char* mon = gl_arrMonths[d.month() - 1];
        if (format == AscTime)  // the layout of the C library's asctime, without its newline
            return String("%1 %2 %3 %4:%5:%6 %7").a(wday).a(mon).a(String("%1").a(d.day(), "d"), 2, Char(' '))
                .a(t.hour(), "%02d")
                .a(t.minute(), "%02d").a(t.second(), "%02d").a(d.year(), "d");
        // The fields are printed unchanged, with no zone conversion.
        return String("%1, %2 %3 %4 %5:%6:%7 GMT").a(wday).a(d.day(), "d").a(mon).a(d.year(), "%04d")
            .a(t.hour(), "%02d").a(t.minute(), "%02d").a(t.second(), "%02d");
    }
    }
    // Reached when format lies outside the TimeFormat values.
    throw errInvalidArgument() << "DateTime::asString";
}

tm toUncompleteTM(const DateTime& dateTime) {
    // Hour 24 from an end-of-day Time is passed through as is; mktime normalizes such a value into
    // the next day.
    tm r{};
    r.tm_mday = dateTime.day();
    r.tm_mon = dateTime.month() - 1;
    r.tm_year = dateTime.year() - 1900;
    r.tm_hour = dateTime.hour();
    r.tm_min = dateTime.minute();
    r.tm_sec = dateTime.second();
    r.tm_isdst = -1;
    return r;
}

}  // namespace Kolm
