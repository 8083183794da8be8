#include "foundation/time/TimeStamp.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "foundation/base/Error.h"

namespace Kolm {

namespace {

const char* const gl_arrMonthNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};

Error wrongTime() { return Error(Error::InvalidArgument, "Wrong time"); }

// Whole seconds since 1970 of a millennium second, refusing what time_t or
// the calendar functions cannot hold (about +-292 billion years is far
// beyond any year the C library accepts anyway).
time_t toTimeT(double milleniumSec) {
    double t = std::floor(milleniumSec) + TimeStamp::Time_tOffset;
    if (!(std::fabs(t) < 9.0e15)) throw wrongTime();
    return static_cast<time_t>(t);
}

// Seconds that local time is ahead of UTC at an instant. The C library
// states the offset with the broken-down local time, so no round trip
// through mktime (and its daylight-saving guesses) is needed.
long offsetAt(double milleniumSec) {
    time_t t = toTimeT(milleniumSec);
    tm local{};
    if (!localtime_r(&t, &local)) throw wrongTime();
    return local.tm_gmtoff;
}

// The calendar fields of a millennium second, read as UTC by the library's
// own calendar (Julian before 1582-10-15).
DateTime fieldsOf(double seconds) {
    if (!std::isfinite(seconds)) throw wrongTime();
    double day = std::floor(seconds / TimeStamp::SecondsInDay);
    double rest = seconds - day * TimeStamp::SecondsInDay;
    // A tiny negative value can round up to a whole day.
    if (rest >= TimeStamp::SecondsInDay) {
        day += 1;
        rest = 0;
    }
    if (rest < 0) rest = 0;
    Time time = Time::fromSecFromMidnight(rest);
    // A few nanoseconds before midnight read as the end of the day; the
    // fields of that instant are the next day's midnight.
    if (time.hour() == 24) {
        day += 1;
        time = Time();
    }
    double jd = day + TimeStamp::MilleniumJulianDay;
    if (!(jd >= 0 && jd <= std::numeric_limits<int>::max())) throw wrongTime();
    return DateTime(Date::fromJulianDay(static_cast<int>(jd)), time);
}

// Seconds of the fields counted as if they were UTC.
double fieldSeconds(const DateTime& dt) {
    const Date& d = dt.date();
    // The day-number formulas would carry 2023-02-30 into March and give
    // the skipped days of 1582 day 0; neither is an instant.
    if (!d.isValid()) throw wrongTime();
    int jd = d.asJulianDay();
    return (double(jd) - TimeStamp::MilleniumJulianDay) * TimeStamp::SecondsInDay + dt.time().asSecFromMidnight();
}

// The instant at which local clocks show the given fields. Around a change
// of the offset the offset at the fields-read-as-UTC instant may be the
// wrong one, so both offsets of the surrounding two days are tried: one
// that reproduces itself is the answer (the earlier one when both do, as
// when clocks are turned back); when neither does, the fields lie in the
// skipped hour and the offset from before the change is used.
double localToUniversal(double fieldSec) {
    long before = offsetAt(fieldSec - TimeStamp::SecondsInDay);
    long after = offsetAt(fieldSec + TimeStamp::SecondsInDay);
    double first = fieldSec - double(before);
    double second = fieldSec - double(after);
    bool firstFits = offsetAt(first) == before;
    bool secondFits = offsetAt(second) == after;
    if (firstFits && secondFits) return std::min(first, second);
    if (firstFits) return first;
    if (secondFits) return second;
    if (before == after) {
        // Two changes within two days; settle on whatever the instant says.
        double guess = fieldSec - double(offsetAt(fieldSec));
        return fieldSec - double(offsetAt(guess));
    }
    return first;
}

std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// A field of decimal digits only (up to nine, so it fits an int).
int numberField(const std::string& text) {
    if (text.empty() || text.size() > 9) throw errFormatError();
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw errFormatError();
        value = value * 10 + (c - '0');
    }
    return value;
}

int monthField(const std::string& text) {
    for (int i = 0; i < 12; ++i)
        if (text.size() == 3 && strncasecmp(text.c_str(), gl_arrMonthNames[i], 3) == 0) return i + 1;
    throw errFormatError();
}

Date dateOf(int year, int month, int day) {
    Date d;
    d.setYear(year);
    d.setMonth(month);
    d.setDay(day);
    return d;
}

}  // namespace

TimeStamp::TimeStamp() : m_sec(std::numeric_limits<double>::quiet_NaN()) {}

TimeStamp::TimeStamp(const DateTime& dateTime, bool isUTC) : m_sec(fieldSeconds(dateTime)) {
    if (!isUTC) m_sec = localToUniversal(m_sec);
}

TimeStamp TimeStamp::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return TimeStamp(double(ts.tv_sec) - Time_tOffset + double(ts.tv_nsec / 1000) * 1e-6);
}

TimeStamp TimeStamp::fromTime_t(long seconds) { return TimeStamp(double(seconds) - Time_tOffset); }

TimeStamp TimeStamp::fromDoubleTime_t(double seconds) { return TimeStamp(seconds - Time_tOffset); }

TimeStamp TimeStamp::fromMilleniumSec(double seconds) { return TimeStamp(seconds); }

TimeStamp TimeStamp::fromJuilianDate(double julianDate) {
    return TimeStamp((julianDate - MilleniumJulianDate) * SecondsInDay);
}

TimeStamp TimeStamp::fromLocalDateTime(const DateTime& dateTime, long utcDelta) {
    return TimeStamp(fieldSeconds(dateTime) - double(utcDelta));
}

TimeStamp TimeStamp::fromISOStr(const String& text) {
    std::string s = text.toStdString();
    size_t sep = s.find('T');
    if (sep == std::string::npos) sep = s.find(' ');
    if (sep == std::string::npos) throw errFormatError();
    Date date = Date::fromISOStr(String(s.substr(0, sep)));
    std::string timeText = s.substr(sep + 1);
    bool isUTC = !timeText.empty() && timeText.back() == 'Z';
    if (isUTC) timeText.pop_back();
    return TimeStamp(DateTime(date, Time::fromISOStr(String(timeText))), isUTC);
}

TimeStamp TimeStamp::fromAsciStr(const String& text, bool isUTC) {
    std::vector<std::string> parts = splitAtSpaces(text.toStdString());
    if (parts.size() != 5) throw errFormatError();
    int month = monthField(parts[1]);
    int day = numberField(parts[2]);
    Time time = Time::fromISOStr(String(parts[3]));
    int year = numberField(parts[4]);
    return TimeStamp(DateTime(dateOf(year, month, day), time), isUTC);
}

TimeStamp TimeStamp::fromInternetStr(const String& text) {
    std::string s = text.toStdString();
    size_t comma = s.find(',');
    if (comma != std::string::npos) s = s.substr(comma + 1);
    std::vector<std::string> parts = splitAtSpaces(s);
    if (parts.size() != 5) throw errFormatError();
    const std::string& zone = parts[4];
    if (zone != "UT" && zone != "GMT" && zone != "Z") throw errFormatError();
    int day = numberField(parts[0]);
    int month = monthField(parts[1]);
    int year = numberField(parts[2]);
    Time time = Time::fromISOStr(String(parts[3]));
    return TimeStamp(DateTime(dateOf(year, month, day), time), true);
}

bool TimeStamp::isNull() const { return std::isnan(m_sec); }

void TimeStamp::xCheckNotNull() const {
    if (isNull()) throw errObjectIsClosed("TimeStamp object is NULL");
}

long TimeStamp::asTime_t() const {
    xCheckNotNull();
    return static_cast<long>(toTimeT(m_sec));
}

double TimeStamp::asJuilianDate() const { return m_sec / SecondsInDay + MilleniumJulianDate; }

DateTime TimeStamp::local() const {
    xCheckNotNull();
    // The offset comes from the C library; the fields from the same
    // calendar as utc(), so local() and TimeStamp(local(), false) agree on
    // dates before the Gregorian reform too.
    DateTime f = fieldsOf(m_sec + double(offsetAt(m_sec)));
    // Local fields must pass the setters (a year below 100 does not).
    Date d;
    d.setDay(f.day());
    d.setMonth(f.month());
    d.setYear(f.year());
    Time t;
    t.setHour(f.hour());
    t.setMinute(f.minute());
    t.setSecond(f.second());
    t.setMicroSec(f.microSec());
    return DateTime(d, t);
}

DateTime TimeStamp::utc() const {
    xCheckNotNull();
    return fieldsOf(m_sec);
}

long TimeStamp::utcDeltaSec() const {
    xCheckNotNull();
    return offsetAt(m_sec);
}

long TimeStamp::utcDeltaSecNow() { return now().utcDeltaSec(); }

int TimeStamp::cmp(const TimeStamp& a, const TimeStamp& b, double epsilon) {
    a.xCheckNotNull();
    b.xCheckNotNull();
    double d = a.m_sec - b.m_sec;
    if (std::fabs(d) < epsilon) return 0;
    return d < 0 ? -1 : 1;
}

bool TimeStamp::operator<(const TimeStamp& o) const {
    xCheckNotNull();
    o.xCheckNotNull();
    return m_sec < o.m_sec;
}

bool TimeStamp::operator>(const TimeStamp& o) const { return o < *this; }

bool TimeStamp::operator<=(const TimeStamp& o) const {
    xCheckNotNull();
    o.xCheckNotNull();
    return m_sec <= o.m_sec;
}

bool TimeStamp::operator>=(const TimeStamp& o) const { return o <= *this; }

bool TimeStamp::operator==(const TimeStamp& o) const {
    if (isNull() || o.isNull()) return isNull() && o.isNull();
    return m_sec == o.m_sec;
}

}  // namespace Kolm
