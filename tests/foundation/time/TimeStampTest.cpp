/*
 * Checks TimeStamp, an instant read through milleniumSec as seconds from 2000-01-01 00:00 UTC,
 * against fixed reference points, its null state, arithmetic, the ISO, Internet and asctime text
 * parsers, and local-time conversion. The larger tests get their expected values from a Python
 * script run through PythonOracle::run. They parse each printed line with sscanf and count
 * mismatches, reporting only the first few so a broken conversion does not flood the log. Tests
 * that depend on the local zone first set TZ through ZoneGuard, so the machine's own zone does not
 * change their results. Each refusal is checked by both the numeric code and the text of the
 * thrown Error, via expectError.
 */
#include "foundation/time/TimeStamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/PythonOracle.h"

namespace {

using Kolm::Date;
using Kolm::DateTime;
using Kolm::Error;
using Kolm::String;
using Kolm::Time;
using Kolm::TimeStamp;

// Sets TZ for the test process and restores it afterwards.
class ZoneGuard {
public:
    // The previous TZ is copied into a std::string because the pointer from getenv may not stay
    // valid after setenv changes the environment; an unset TZ is remembered as an empty optional,
    // so the destructor unsets it again rather than setting it to an empty value.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        if (old) m_old = old;
        set(zone);
    }
    // Restores the TZ seen at construction, not the last one passed to set(); tzset is needed
    // after either branch so the C library's local-time state follows the restored value.
    ~ZoneGuard() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // May be called repeatedly on one guard, as the zoneinfo test does once per zone; tzset makes
    // the new TZ take effect for later local-time conversions in this process.
    void set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

// Runs f and requires it to throw Error with exactly this code and text; returning normally is a
// failure labelled with what, and an exception of any other type is not caught here and escapes to
// the test framework.
void expectError(const std::function<void()>& f, int code, const std::string& text, const std::string& what) {
    try {
        f();
        ADD_FAILURE() << what << ": no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code) << what;
        EXPECT_EQ(e.text().toStdString(), text) << what;
    }
}

// Renders a DateTime as one comparable string with six-digit microseconds, the same layout the
// Python-driven tests build with snprintf for their expected values, so a whole date and time
// compares in one check.
std::string fields(const DateTime& dt) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%06d", dt.year(), int(dt.month()), dt.day(), dt.hour(),
                  dt.minute(), dt.second(), dt.microSec());
    return buf;
}

DateTime makeDT(int y, int mo, int d, int h, int mi, int s, int us) { return DateTime(Date(y, mo, d), Time(h, mi, s, us)); }

// Shared text of the format errors, code 6008, that the parsers throw for malformed input.
const std::string FormatText = "String has bad format";

TEST(TimeStamp, ReferencePoints) {
    // 946684800 Unix seconds is the zero of milleniumSec, and the other reference values follow
    // from it: the Julian date of 2000-01-01 00:00 is 2451544.5, that of 1970-01-01 00:00 is
    // 2440587.5, and Julian date 2451545.0, half a day later, is 43200 seconds past the zero.
    TimeStamp t = TimeStamp::fromTime_t(946684800);
    EXPECT_EQ(t.milleniumSec(), 0.0);
    EXPECT_EQ(fields(t.utc()), "2000-01-01 00:00:00.000000");
    EXPECT_EQ(t.asTime_t(), 946684800);
    EXPECT_EQ(t.asFTime(), 946684800);
    EXPECT_EQ(t.asJuilianDate(), 2451544.5);
    EXPECT_EQ(TimeStamp::fromTime_t(0).asJuilianDate(), 2440587.5);
    EXPECT_EQ(TimeStamp::fromJuilianDate(2451545.0).milleniumSec(), 43200.0);
    EXPECT_EQ(TimeStamp::fromJuilianDate(2440587.5).asTime_t(), 0);
    EXPECT_EQ(TimeStamp::fromDoubleTime_t(946684800.25).milleniumSec(), 0.25);
    EXPECT_EQ(TimeStamp::fromFTime(946684801).milleniumSec(), 1.0);
    EXPECT_EQ(TimeStamp(makeDT(2000, 1, 1, 0, 0, 0, 0), true).milleniumSec(), 0.0);
    // Before 2000 the fraction is still counted forward from the whole second below.
    TimeStamp early = TimeStamp::fromMilleniumSec(-0.25);
    // Traced: -0.25 seconds lies inside Unix second 946684799, so asTime_t rounds down rather than
    // toward zero, and the fields show that second plus 0.75.
    EXPECT_EQ(early.asTime_t(), 946684799);
    EXPECT_EQ(fields(early.utc()), "1999-12-31 23:59:59.750000");
    // The days of the calendar reform.
    EXPECT_EQ(fields(TimeStamp(makeDT(1582, 10, 15, 0, 0, 0, 0), true).utc()), "1582-10-15 00:00:00.000000");
    // One second before 1582-10-15 is 1582-10-04 23:59:59: the ten days between do not exist, so
    // stepping back crosses them, and a day inside them such as the 10th is refused.
    EXPECT_EQ(fields((TimeStamp(makeDT(1582, 10, 15, 0, 0, 0, 0), true) - 1.0).utc()), "1582-10-04 23:59:59.000000");
    expectError([] { TimeStamp(makeDT(1582, 10, 10, 0, 0, 0, 0), true); }, 6005, "Wrong time", "skipped day");
    // A default-constructed DateTime is refused with the same error as a skipped day.
    expectError([] { TimeStamp(DateTime(), true); }, 6005, "Wrong time", "empty fields");
}

TEST(TimeStamp, NowIsWallClockTime) {
    timespec ts{};
    // The reference clock is read before now(), and the 5 second tolerance absorbs the gap and any
    // scheduling delay; subtracting 946684800 turns Unix seconds into milleniumSec.
    clock_gettime(CLOCK_REALTIME, &ts);
    TimeStamp now = TimeStamp::now();
    EXPECT_NEAR(now.milleniumSec(), double(ts.tv_sec) - 946684800.0, 5.0);
    EXPECT_FALSE(now.isNull());
}

TEST(TimeStamp, NullStamps) {
    TimeStamp null;
    EXPECT_TRUE(null.isNull());
    uint64_t bits;
    // A null stamp reports NaN from milleniumSec; its raw bits are compared with the default
    // quiet-NaN pattern because NaN compares unequal to everything under ==, itself included.
    double value = null.milleniumSec();
    std::memcpy(&bits, &value, sizeof bits);
    EXPECT_EQ(bits, 0x7FF8000000000000ULL);
    // Unlike raw NaN, two null stamps compare equal and a null never equals a real instant, so ==
    // and != do not throw, whereas the ordering operators and cmp below do.
    EXPECT_TRUE(TimeStamp() == TimeStamp());
    EXPECT_FALSE(TimeStamp() != TimeStamp());
    EXPECT_FALSE(TimeStamp() == TimeStamp::now());
    EXPECT_TRUE(TimeStamp::now() != TimeStamp());

    const TimeStamp n;
    const TimeStamp x = TimeStamp::now();
    // Each query runs on a null stamp, placed on either side for the binary ones, and must throw
    // 6007; the first member of the pair labels the failure.
    const std::pair<const char*, std::function<void()>> queries[] = {
        {"utcDeltaSec", [&] { n.utcDeltaSec(); }},    {"asTime_t", [&] { n.asTime_t(); }},
        {"asFTime", [&] { n.asFTime(); }},            {"local", [&] { n.local(); }},
        {"utc", [&] { n.utc(); }},                    {"cmp", [&] { TimeStamp::cmp(x, n, 1.0); }},
        {"<", [&] { (void)(n < x); }},                {">", [&] { (void)(x > n); }},
        {"<=", [&] { (void)(n <= x); }},              {">=", [&] { (void)(x >= n); }},
    };
    for (const auto& q : queries) expectError(q.second, 6007, "TimeStamp object is NULL", q.first);
}

TEST(TimeStamp, ArithmeticAndComparison) {
    TimeStamp a = TimeStamp::fromMilleniumSec(100.0);
    // Adding and subtracting take seconds as a double, and the difference of two stamps is seconds
    // again; 100.25 minus 100 is exactly 0.25 in binary, so the equality check is exact.
    TimeStamp b = a + 0.25;
    EXPECT_EQ(b - a, 0.25);
    b -= 0.25;
    EXPECT_TRUE(a == b);
    b += 1.0;
    // With a difference of 1.0 between a and b, epsilon 0.5 gives -1 or 1 by argument order, 1.5
    // gives 0, and 1.0 sits on the boundary.
    EXPECT_EQ(TimeStamp::cmp(a, b, 0.5), -1);
    EXPECT_EQ(TimeStamp::cmp(b, a, 0.5), 1);
    EXPECT_EQ(TimeStamp::cmp(a, b, 1.5), 0);
    EXPECT_EQ(TimeStamp::cmp(a, b, 1.0), -1) << "equal only when closer than epsilon";
    EXPECT_TRUE(a < b && a <= b && b > a && b >= a && a <= a && a >= a);
    EXPECT_FALSE(b < a || a > b || a < a);
}

TEST(TimeStamp, TextForms) {
    // Kolkata's fixed offset of 5:30 makes every reading of local time differ from UTC by the same
    // amount, so local and UTC parses are told apart.
    ZoneGuard zone("Asia/Kolkata");
    TimeStamp iso = TimeStamp::fromISOStr(String("2024-03-05T10:11:12.5Z"));
    TimeStamp internet = TimeStamp::fromInternetStr(String("Tue, 05 Mar 2024 10:11:12 GMT"));
    // The ISO text carries half a second that the Internet form cannot express, so the two differ
    // by exactly 0.5.
    EXPECT_EQ(iso, internet + 0.5);
    EXPECT_EQ(fields(internet.utc()), "2024-03-05 10:11:12.000000");
    // The formatter writes the day without a leading zero, although the parser above accepted 05.
    EXPECT_EQ(internet.utc().asString(Kolm::InternetTime).toStdString(), "Tue, 5 Mar 2024 10:11:12 GMT");

    // Each parse must land the given number of seconds from internet: the ISO form without seconds
    // reads as 10:11:00, hence -12, and asctime with fraction .25 gives 0.25; the weekday is not
    // checked (xyz) and month names match in any letter case.
    const std::pair<std::function<TimeStamp()>, double> same[] = {
        {[] { return TimeStamp::fromISOStr(String("2024-03-05 10:11:12Z")); }, 0.0},
        {[] { return TimeStamp::fromISOStr(String("20240305T101112Z")); }, 0.0},
        {[] { return TimeStamp::fromISOStr(String("2024-03-05T10:11Z")); }, -12.0},
        {[] { return TimeStamp::fromInternetStr(String("5 Mar 2024 10:11:12 UT")); }, 0.0},
        {[] { return TimeStamp::fromInternetStr(String("Tue,  5 mar 2024 10:11:12 Z")); }, 0.0},
        {[] { return TimeStamp::fromAsciStr(String("Tue Mar  5 10:11:12 2024"), true); }, 0.0},
        {[] { return TimeStamp::fromAsciStr(String("xyz MAR 05 10:11:12.25 2024"), true); }, 0.25},
        // Local time of Kolkata is 5:30 ahead.
        {[] { return TimeStamp::fromISOStr(String("2024-03-05T15:41:12")); }, 0.0},
        {[] { return TimeStamp::fromISOStr(String("2024-03-05T15:41:12+02:00")); }, 0.0},
        {[] { return TimeStamp::fromAsciStr(String("Tue Mar  5 15:41:12 2024"), false); }, 0.0},
        {[] { return TimeStamp::fromLocalDateTime(makeDT(2024, 3, 5, 12, 11, 12, 0), 7200); }, 0.0},
    };
    // The case index labels each failure, since the lambdas carry no name; the last case reads
    // 12:11:12 with an explicit 7200 second offset, which is 10:11:12 UTC.
    int i = 0;
    for (const auto& s : same) {
        EXPECT_EQ(s.first() - internet, s.second) << "case " << i;
        ++i;
    }

    // Malformed text throws 6008 with FormatText, while text that parses but holds an out-of-range
    // field throws 6005 naming the refusing setter: hour 25, day 0 or 32, and the two-digit year
    // 99, which setYear refuses as below 100.
    struct Bad {
        std::function<void()> f;
        int code;
        std::string message;
    };
    const Bad bad[] = {
        {[] { TimeStamp::fromISOStr(String("2024-03-05")); }, 6008, FormatText},
        {[] { TimeStamp::fromISOStr(String("2024-03-05T")); }, 6008, FormatText},
        {[] { TimeStamp::fromISOStr(String("2024-3-5T10:11:12Z")); }, 6008, FormatText},
        {[] { TimeStamp::fromISOStr(String("2024-03-05T25:11:12Z")); }, 6005, "Invalid argument value : setHour"},
        {[] { TimeStamp::fromAsciStr(String("Tue Mar 5 10:11:12"), true); }, 6008, FormatText},
        {[] { TimeStamp::fromAsciStr(String("Tue Mar 5 10:11:12 2024 x"), true); }, 6008, FormatText},
        {[] { TimeStamp::fromAsciStr(String("Tue Mrz 5 10:11:12 2024"), true); }, 6008, FormatText},
        {[] { TimeStamp::fromAsciStr(String("Tue March 5 10:11:12 2024"), true); }, 6008, FormatText},
        {[] { TimeStamp::fromAsciStr(String("Tue Mar 5x 10:11:12 2024"), true); }, 6008, FormatText},
        {[] { TimeStamp::fromAsciStr(String("Tue Mar 32 10:11:12 2024"), true); }, 6005, "Invalid argument value : setDay"},
        {[] { TimeStamp::fromAsciStr(String("Tue Mar 0 10:11:12 2024"), true); }, 6005, "Invalid argument value : setDay"},
        {[] { TimeStamp::fromAsciStr(String("Tue Mar 5 10:11:12 99"), true); }, 6005, "Invalid argument value : setYear"},
        {[] { TimeStamp::fromInternetStr(String("Tue, 05 Mar 2024 10:11:12 +0000")); }, 6008, FormatText},
        {[] { TimeStamp::fromInternetStr(String("Tue, 05 Mar 2024 10:11:12 gmt")); }, 6008, FormatText},
        {[] { TimeStamp::fromInternetStr(String("Tue, 05 Mar 2024 10:11:12")); }, 6008, FormatText},
        {[] { TimeStamp::fromInternetStr(String("Tue, 05 Mar 2024 10:11:12 GMT extra")); }, 6008, FormatText},
    };
    // The table index serves as the failure label.
    for (size_t k = 0; k < std::size(bad); ++k) expectError(bad[k].f, bad[k].code, bad[k].message, std::to_string(k));
}

// UTC fields against Python over twenty centuries: datetime's calendar from
// the reform on, convertdate's Julian calendar before it. Whole seconds far
// from 2000 (a double has no microseconds left there), microseconds near it.
TEST(TimeStamp, UtcFieldsAgainstPython) {
    // The script samples instants as whole microseconds: 4000 whole seconds across years 1 to
    // 9999, 4000 microsecond values between -2^31 and 2^32 seconds, and a few fixed seconds; each
    // line gives the count followed by year, month, day, hour, minute, second and microsecond.
    const char* script = R"PY(
import random, datetime
from convertdate import julian
rnd = random.Random(2026)
def show(us):
    day, rest = divmod(us, 86400 * 10**6)
    jd = day + 2440588
    if jd < 2299161:
        y, m, d = julian.from_jd(jd)
        if y <= 0: y -= 1
    else:
        g = datetime.date.fromordinal(jd - 1721425)
        y, m, d = g.year, g.month, g.day
    s, micro = divmod(rest, 10**6)
    print(us, y, m, d, s // 3600, s // 60 % 60, s % 60, micro)
lo, hi = -62135596800, 253402300799      # years 1 .. 9999
for _ in range(4000):
    show(rnd.randrange(lo, hi) * 10**6)
for _ in range(4000):
    show(rnd.randrange(-2**31 * 10**6, 2**32 * 10**6))
for s in (-12219292800, -12219292801, 0, -1, 946684800, 951782400, 951868800, 4107542399):
    show(s * 10**6)
)PY";
    std::vector<std::string> lines = PythonOracle::run(script);
    // 8000 random lines plus the fixed ones; fewer means the script stopped part way.
    ASSERT_GT(lines.size(), 8000u);
    int failures = 0;
    for (const std::string& line : lines) {
        long long us;
        int y, mo, d, h, mi, s, micro;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld %d %d %d %d %d %d %d", &us, &y, &mo, &d, &h, &mi, &s, &micro), 8);
        // Whole seconds and the fraction are converted separately so the large part stays exact in
        // the double.
        double millenium = double(us / 1000000 - 946684800) + double(us % 1000000) * 1e-6;
        // C++ division truncates toward zero, so for a negative count with a fraction the whole
        // seconds are taken one lower and the remainder made positive: us = -1500000 gives -1 - 1
        // - 946684800 plus 0.5.
        if (us % 1000000 < 0) millenium = double(us / 1000000 - 1 - 946684800) + double(us % 1000000 + 1000000) * 1e-6;
        TimeStamp t = TimeStamp::fromMilleniumSec(millenium);
        DateTime got = t.utc();
        char expected[96];
        std::snprintf(expected, sizeof expected, "%d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s, micro);
        // Fields are compared first; the round trip through TimeStamp(got, true) is only tried
        // from year 100 on because the field setters refuse smaller years, and its tolerance grows
        // in proportion to the distance from 2000 beyond a million seconds.
        bool ok = fields(got) == expected;
        // Back to the instant: exact for whole seconds, to a rounding error otherwise.
        if (ok && y >= 100) ok = std::fabs(TimeStamp(got, true) - t) < 1e-9 * std::max(1.0, std::fabs(millenium) / 1e6);
        // Floor of us over a million, which asTime_t must match: for us = -1500000 that is -2, not
        // the truncated -1.
        long long wholeSeconds = us >= 0 || us % 1000000 == 0 ? us / 1000000 : us / 1000000 - 1;
        if (ok) ok = t.asTime_t() == wholeSeconds;
        // Only the first ten mismatches are reported; failures still counts all of them for the
        // final check.
        if (!ok && ++failures <= 10) ADD_FAILURE() << line << ": got " << fields(got);
    }
    EXPECT_EQ(failures, 0);
}

// Days a month does not have (the 30th of February, the 29th in a common
// year, the 31st of a 30-day month) name no instant: every way in refuses
// them instead of rolling over into the next month. Which days exist comes
// from Python: the Julian calendar of convertdate before the reform (1300
// and 1500 are leap years there), datetime's Gregorian one from it on.
TEST(TimeStamp, DaysTheMonthLacksAreRefused) {
    // For each listed year and days 27 to 31 of every month, the script prints whether the day
    // exists: by the Julian month length before 1582-10-05, never for the ten skipped days, by the
    // Gregorian length from 1582-10-15 on.
    const char* script = R"PY(
import calendar, random
from convertdate import julian
rnd = random.Random(3029)
years = [100, 104, 200, 1300, 1500, 1581, 1582, 1583, 1600, 1700, 1800, 1900, 2000, 2023, 2024, 2100, 2400, 9999]
years += [rnd.randrange(100, 10000) for _ in range(12)]
for y in years:
    for m in range(1, 13):
        for d in range(27, 32):
            if (y, m, d) < (1582, 10, 5): ok = d <= julian.month_length(y, m)
            elif (y, m, d) < (1582, 10, 15): ok = False
            else: ok = d <= calendar.monthrange(y, m)[1]
            print(y, m, d, int(ok))
)PY";
    std::vector<std::string> lines = PythonOracle::run(script);
    // 30 years (18 listed, 12 random) times 12 months times 5 days.
    ASSERT_EQ(lines.size(), 30u * 12 * 5);
    // Berlin gives the local and ISO-local ways a real zone, so their path through local
    // conversion is exercised as well.
    ZoneGuard zone("Europe/Berlin");
    int failures = 0, refused = 0;
    for (const std::string& line : lines) {
        int y, m, d, ok;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d", &y, &m, &d, &ok), 4) << line;
        DateTime dt = makeDT(y, m, d, 12, 30, 0, 0);
        char iso[64];
        std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT12:30:00", y, m, d);
        // Seven ways to build an instant from the same fields; each must give a stamp for an
        // existing day and throw for a missing one.
        const std::pair<const char*, std::function<TimeStamp()>> ways[] = {
            {"utc fields", [&] { return TimeStamp(dt, true); }},
            {"local fields", [&] { return TimeStamp(dt, false); }},
            {"zone offset", [&] { return TimeStamp::fromLocalDateTime(dt, 3600); }},
            {"ISO UTC", [&] { return TimeStamp::fromISOStr(String(iso) + String("Z")); }},
            {"ISO local", [&] { return TimeStamp::fromISOStr(String(iso)); }},
            {"asctime", [&] {
                 // The month abbreviation comes from the library's own AscTime text for the first
                 // of month m in 2024, so the parser is fed the spelling the formatter writes.
                 return TimeStamp::fromAsciStr(String("Mon %1 %2 12:30:00 %3").a(Kolm::DateTime(Date(2024, m, 1), Time())
                                                                                   .asString(Kolm::AscTime).mid(4, 3))
                                                   .a(d, "d").a(y, "d"),
                                               true);
             }},
            {"internet", [&] {
                 // The year is padded to four digits, so year 100 is written 0100.
                 return TimeStamp::fromInternetStr(String("%1 %2 %3 12:30:00 GMT").a(d, "d").a(
                     Kolm::DateTime(Date(2024, m, 1), Time()).asString(Kolm::AscTime).mid(4, 3)).a(y, "%04d"));
             }},
        };
        for (const auto& way : ways) {
            std::string problem;
            try {
                TimeStamp t = way.second();
                // A missing day must not produce any stamp; for existing days only the UTC-fields
                // way is checked for reading back unchanged, since the others shift by a zone
                // offset.
                if (!ok) problem = "accepted as " + fields(t.utc());
                else if (way.first == std::string("utc fields") && fields(t.utc()) != fields(dt))
                    problem = "read back as " + fields(t.utc());
            } catch (const Error& e) {
                // A refusal must be exactly code 6005 with Wrong time, not a setter or format
                // error.
                if (ok) problem = "refused: " + e.text().toStdString();
                else if (e.code() != 6005 || e.text().toStdString() != "Wrong time") problem = "wrong error " + e.text().toStdString();
                else ++refused;
            }
            if (!problem.empty() && ++failures <= 15) ADD_FAILURE() << line << " " << way.first << ": " << problem;
        }
    }
    EXPECT_EQ(failures, 0);
    // Refusals must actually occur in quantity, so a table that marked every day as existing would
    // not pass silently.
    EXPECT_GT(refused, 500);
}

// Local time in zones with whole, half and three-quarter hour offsets, on
// both hemispheres, with the transitions of daylight-saving time, against
// Python's zoneinfo. 'I' lines are instants with their local fields and
// offset; 'L' lines are local fields with the instant Python gives them
// (the earlier one when the fields occur twice, the offset from before the
// change when they are skipped).
TEST(TimeStamp, LocalTimeAgainstZoneinfo) {
    // Z lines name the zone for the lines after them. Instants are drawn from 1970 to 2038 with
    // microseconds and from 1600 to 2100 in whole seconds; around each offset change from 1996 to
    // 2030 the script checks instants just before and after it and wall times near both the old
    // and new offset, covering skipped and repeated local times.
    const char* script = R"PY(
import random, datetime as dt, zoneinfo
UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
US = dt.timedelta(microseconds=1)
rnd = random.Random(1214)
zones = ["Europe/Berlin", "America/New_York", "Asia/Kolkata", "Asia/Kathmandu", "America/St_Johns",
         "Australia/Adelaide", "Australia/Lord_Howe", "Pacific/Chatham", "America/Sao_Paulo", "UTC"]
def offset(z, s):
    return int((EPOCH + dt.timedelta(seconds=s)).astimezone(z).utcoffset().total_seconds())
def instant(z, us):
    t = (EPOCH + dt.timedelta(microseconds=us)).astimezone(z)
    print("I", us, t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond,
          int(t.utcoffset().total_seconds()))
def wall(z, w):
    us = (w.replace(tzinfo=z) - EPOCH) // US
    print("L", w.year, w.month, w.day, w.hour, w.minute, w.second, w.microsecond, us)
for name in zones:
    z = zoneinfo.ZoneInfo(name)
    print("Z", name)
    for _ in range(1200):
        instant(z, rnd.randrange(0, 2**31 * 10**6))
        wall(z, (EPOCH + dt.timedelta(microseconds=rnd.randrange(0, 2**31 * 10**6))).replace(tzinfo=None))
    # whole seconds from 1600 (local mean time, offsets with seconds) to 2100
    for _ in range(300):
        instant(z, rnd.randrange(-11676096000, 4102444800) * 10**6)
        wall(z, (EPOCH + dt.timedelta(seconds=rnd.randrange(-11676096000, 4102444800))).replace(tzinfo=None))
    # every change of the offset from 1996 to 2030, found day by day and
    # then to the second
    s = int((dt.datetime(1996, 1, 1, tzinfo=UTC) - EPOCH).total_seconds())
    end = int((dt.datetime(2031, 1, 1, tzinfo=UTC) - EPOCH).total_seconds())
    while s < end:
        before = offset(z, s)
        if offset(z, s + 86400) != before:
            lo, hi = s, s + 86400
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if offset(z, mid) == before: lo = mid
                else: hi = mid
            T, after = hi, offset(z, hi)
            for k in (-3601, -1, 0, 1, 1800, 3599):
                instant(z, (T + k) * 10**6)
            for base in (T + before, T + after):
                for k in (-3601, -1, 0, 1, 899, 1799, 1800, 3599, 3600):
                    wall(z, (EPOCH + dt.timedelta(seconds=base + k)).replace(tzinfo=None))
        s += 86400
)PY";
    std::vector<std::string> lines = PythonOracle::run(script);
    ASSERT_GT(lines.size(), 24000u);
    // Starts from UTC; each Z line then switches TZ through set, and the guard restores the outer
    // TZ when the test ends.
    ZoneGuard guard("UTC");
    std::string zoneName;
    int failures = 0, wallTimes = 0;
    for (const std::string& line : lines) {
        if (line[0] == 'Z') {
            zoneName = line.substr(2);
            guard.set(zoneName.c_str());
            continue;
        }
        long long us;
        int y, mo, d, h, mi, s, micro;
        long offset;
        std::string problem;
        if (line[0] == 'I') {
            ASSERT_EQ(std::sscanf(line.c_str(), "I %lld %d %d %d %d %d %d %d %ld", &us, &y, &mo, &d, &h, &mi, &s, &micro,
                                  &offset), 9);
            // Truncating division suffices here: the script's only negative instants are whole
            // seconds, whose remainder is zero.
            TimeStamp t = TimeStamp::fromMilleniumSec(double(us / 1000000 - 946684800) + double(us % 1000000) / 1e6);
            DateTime got = t.local();
            char expected[96];
            std::snprintf(expected, sizeof expected, "%d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s, micro);
            // Local fields are checked first, then utcDeltaSec against Python's utcoffset in
            // seconds, positive east of UTC.
            if (fields(got) != expected) problem = "local() " + fields(got);
            else if (t.utcDeltaSec() != offset) problem = "utcDeltaSec() " + std::to_string(t.utcDeltaSec());
        } else {
            ASSERT_EQ(std::sscanf(line.c_str(), "L %d %d %d %d %d %d %d %lld", &y, &mo, &d, &h, &mi, &s, &micro, &us), 8);
            TimeStamp t(makeDT(y, mo, d, h, mi, s, micro), false);
            double expected = double(us / 1000000 - 946684800) + double(us % 1000000) / 1e6;
            // 2e-6 allows for double rounding of microseconds; for skipped or repeated fields the
            // expected instant is the choice Python makes, as the opening comment describes.
            if (std::fabs(t.milleniumSec() - expected) > 2e-6) problem = "instant off by " + std::to_string(t.milleniumSec() - expected);
            ++wallTimes;
        }
        if (!problem.empty() && ++failures <= 15) ADD_FAILURE() << zoneName << ": " << line << ": " << problem;
    }
    EXPECT_EQ(failures, 0);
    // Each zone contributes 1500 random wall times, 15000 in all, before those near offset
    // changes.
    EXPECT_GT(wallTimes, 12000);
}

TEST(TimeStamp, LocalRoundTripAndDelta) {
    // Adelaide is +10:30 in January under daylight saving and +9:30 in July, 37800 and 34200
    // seconds; 12:00 UTC is thus 22:30 local in summer.
    ZoneGuard zone("Australia/Adelaide");
    TimeStamp summer = TimeStamp(makeDT(2024, 1, 15, 12, 0, 0, 0), true);
    TimeStamp winter = TimeStamp(makeDT(2024, 7, 15, 12, 0, 0, 0), true);
    EXPECT_EQ(summer.utcDeltaSec(), 37800);
    EXPECT_EQ(winter.utcDeltaSec(), 34200);
    EXPECT_EQ(fields(summer.local()), "2024-01-15 22:30:00.000000");
    // Reading the local fields back with false must give the same instant.
    EXPECT_EQ(TimeStamp(summer.local(), false), summer);
    long nowDelta = TimeStamp::utcDeltaSecNow();
    // The current offset must be one of the zone's two, whatever the season when the test runs.
    EXPECT_TRUE(nowDelta == 37800 || nowDelta == 34200) << nowDelta;
    // Local fields must pass the setters: a year below 100 does not.
    expectError([] { (TimeStamp(makeDT(100, 1, 1, 0, 0, 0, 0), true) - 86400.0 * 400).local(); }, 6005,
                "Invalid argument value : setYear", "year 99");
    // Instants too far from 2000 to have fields, and infinity, are refused with Wrong time instead
    // of yielding fields.
    expectError([] { TimeStamp::fromMilleniumSec(1e300).local(); }, 6005, "Wrong time", "far future");
    expectError([] { TimeStamp::fromMilleniumSec(1e300).utc(); }, 6005, "Wrong time", "far future utc");
    expectError([] { TimeStamp::fromMilleniumSec(INFINITY).utcDeltaSec(); }, 6005, "Wrong time", "infinity");
}

// local(), utcDeltaSec() and the text forms keep no shared result buffer:
// threads converting different instants at once all get their own answers.
TEST(TimeStamp, ConversionsOnSeveralThreads) {
    // Berlin's offset changes with the season, so the stamps carry different offsets and a result
    // shared between threads would show up as a wrong answer.
    ZoneGuard zone("Europe/Berlin");
    std::vector<TimeStamp> stamps;
    std::vector<std::string> expected;
    auto describe = [](const TimeStamp& t) {
        return fields(t.local()) + " " + std::to_string(t.utcDeltaSec()) + " " +
               t.utc().asString(Kolm::InternetTime).toStdString();
    };
    // Expected descriptions are computed on one thread first; the 200 stamps step by 9876543.21
    // seconds from a billion seconds before 2000, so they mix seasons and fractions.
    for (int i = 0; i < 200; ++i) {
        stamps.push_back(TimeStamp::fromMilleniumSec(-1e9 + i * 9876543.21));
        expected.push_back(describe(stamps.back()));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&, n] {
            for (int round = 0; round < 20; ++round)
                for (size_t k = 0; k < stamps.size(); ++k) {
                    // Each thread starts 37 stamps further on than the one before, so the threads
                    // convert different instants at the same moment.
                    size_t i = (k + size_t(n) * 37) % stamps.size();
                    const TimeStamp& t = stamps[i];
                    if (describe(t) != expected[i]) ++mismatches;
                    TimeStamp parsed = TimeStamp::fromInternetStr(t.utc().asString(Kolm::InternetTime));
                    // The Internet text holds whole seconds only, so the parsed stamp is compared
                    // by asTime_t rather than exactly.
                    if (parsed.asTime_t() != t.asTime_t()) ++mismatches;
                }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
