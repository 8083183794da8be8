#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/time/DateTime.h"
#include "foundation/base/String.h"

namespace Kolm {

// An absolute instant: seconds since 2000-01-01 00:00:00 UTC (the
// "millennium second") in a double; the quiet NaN is the null time stamp.
//
// Local time follows the process's time zone as the C library knows it;
// a program that changes TZ at run time calls tzset() afterwards.
// Every conversion here uses the reentrant calendar functions and may run
// on several threads at once.
class KOLM_API TimeStamp {
public:
    // Seconds from 1970-01-01 to 2000-01-01.
    static constexpr double Time_tOffset = 946684800.0;
    static constexpr double SecondsInDay = 86400.0;
    // Julian day number of 2000-01-01 and Julian date of its midnight.
    static constexpr int MilleniumJulianDay = 2451545;
    static constexpr double MilleniumJulianDate = 2451544.5;

    TimeStamp();
    // The fields as UTC, or as local time of this process's zone. A local
    // time that happens twice (clocks turned back) gives the earlier
    // instant; one that is skipped (clocks turned forward) is read with the
    // offset in force before the change. Fields that name no calendar day
    // throw Error 6005 "Wrong time".
    TimeStamp(const DateTime& dateTime, bool isUTC);

    static TimeStamp now();
    static TimeStamp fromTime_t(long seconds);
    static TimeStamp fromDoubleTime_t(double seconds);
    static TimeStamp fromFTime(long seconds) { return fromTime_t(seconds); }
    static TimeStamp fromMilleniumSec(double seconds);
    static TimeStamp fromJuilianDate(double julianDate);
    // The fields as local time of a zone `utcDelta` seconds ahead of UTC.
    static TimeStamp fromLocalDateTime(const DateTime& dateTime, long utcDelta);
    // 'date' 'T' or ' ' 'time', the time ending in 'Z' for UTC, else local.
    static TimeStamp fromISOStr(const String& text);
    // 'Www Mmm dd hh:mm:ss yyyy'.
    static TimeStamp fromAsciStr(const String& text, bool isUTC);
    // '[Www,] dd Mmm yyyy hh:mm:ss GMT' (zone "UT", "GMT" or "Z").
    static TimeStamp fromInternetStr(const String& text);

    bool isNull() const;
    double milleniumSec() const { return m_sec; }
    long asTime_t() const;
    long asFTime() const { return asTime_t(); }
    double asJuilianDate() const;
    DateTime local() const;
    DateTime utc() const;
    // Seconds that local time is ahead of UTC at this instant.
    long utcDeltaSec() const;
    static long utcDeltaSecNow();

    double operator-(const TimeStamp& other) const { return m_sec - other.m_sec; }
    TimeStamp operator+(double seconds) const { return fromMilleniumSec(m_sec + seconds); }
    TimeStamp operator-(double seconds) const { return fromMilleniumSec(m_sec - seconds); }
    TimeStamp& operator+=(double seconds) { m_sec += seconds; return *this; }
    TimeStamp& operator-=(double seconds) { m_sec -= seconds; return *this; }

    // -1, 0 or 1; equal when closer than epsilon.
    static int cmp(const TimeStamp& a, const TimeStamp& b, double epsilon);
    bool operator<(const TimeStamp& o) const;
    bool operator>(const TimeStamp& o) const;
    bool operator<=(const TimeStamp& o) const;
    bool operator>=(const TimeStamp& o) const;
    // Two null stamps are equal; these two never throw.
    bool operator==(const TimeStamp& o) const;
    bool operator!=(const TimeStamp& o) const { return !(*this == o); }

private:
    explicit TimeStamp(double seconds) : m_sec(seconds) {}
    void xCheckNotNull() const;

    double m_sec;
};

}  // namespace Kolm
