/*
 * Checks number formatting through `String::a` with printf-like specifications, the `parseFormat`
 * parser that fills a `FormatInfo`, and the locale characters the formatter uses. A small helper
 * puts a value into `"%1"` and hands back a `std::string`, so every check compares plain bytes.
 * One test pins the rules where the output deliberately differs from printf. Another runs seeded
 * random values and specifications through both `snprintf` and the formatter and demands
 * byte-equal results, within the subset both define the same way. Fixed seeds keep each run's
 * cases the same, so a failure can be reproduced.
 */
#include "foundation/base/NumberFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

using namespace Kolm;

namespace {

// Converts to `std::string` so gtest can compare results with literals and print them on failure.
std::string str(const String& s) { return s.toStdString(); }

// Substitutes the value for the lowest escape of `"%1"`. The integer and double overloads pick the
// integer or floating formatter by argument type. The tables below store values in `long long` and
// `double` fields, so each row reaches the intended overload.
std::string fmtA(long long v, const char* fmt) { return str(String("%1").a(v, fmt)); }
std::string fmtA(double v, const char* fmt) { return str(String("%1").a(v, fmt)); }

}  // namespace

TEST(NumberFormat, ParseFormat) {
    FormatInfo f;
    // Each of the seven flag characters before the width sets its own bit, so all of them together
    // give 127. The leading `%` is accepted and skipped, and the width, precision and base come
    // from `12`, `.3` and `X`.
    ASSERT_TRUE(parseFormat(f, "%#0- +'12.3X"));
    EXPECT_EQ(f.flags, 1 | 2 | 4 | 8 | 16 | 32 | 64);
    EXPECT_EQ(f.base, 16);
    EXPECT_EQ(f.width, 12);
    EXPECT_EQ(f.precision, 3);

    // The same `FormatInfo` is parsed twice. The second parse, of a bare conversion letter,
    // switches the form from `Fixed` to `Exponent`.
    FormatInfo g = FormatInfo::doubleDefaults();
    ASSERT_TRUE(parseFormat(g, ".2f"));
    EXPECT_EQ(g.form, FormatInfo::Fixed);
    EXPECT_EQ(g.precision, 2);
    ASSERT_TRUE(parseFormat(g, "E"));
    EXPECT_EQ(g.form, FormatInfo::Exponent);

    // A failed parse leaves the caller's defaults as they were.
    for (const char* bad : {"", "5", "dx", "q", "5.2", "lld", "%s"}) {
        // `doubleDefaults` starts with precision 6, no flags and no width. The checks below show
        // that a refused specification leaves each of those as it was.
        FormatInfo d = FormatInfo::doubleDefaults();
        EXPECT_FALSE(parseFormat(d, bad)) << bad;
        EXPECT_EQ(d.precision, 6) << bad;
        EXPECT_EQ(d.flags, 0) << bad;
        EXPECT_EQ(d.width, 0) << bad;
    }
    // A null specification is refused like an empty one.
    EXPECT_FALSE(parseFormat(f, nullptr));
    // An unparsable specification does not throw: the value comes out in its plain decimal form.
    EXPECT_EQ(str(String("%1").a(5, "bogus")), "5");

    // The locale groups digits with an apostrophe. That is why the `'` flag below yields
    // `1'234'567`, and why the parser tests accept apostrophe groups.
    const Internal::Locale& l = Internal::locale();
    EXPECT_EQ(l.decimalPoint, Char('.'));
    EXPECT_EQ(l.group, Char('\''));
    EXPECT_EQ(l.listSeparator, Char(';'));
}

// Where the formatter deliberately differs from printf: width never pads
// with spaces, 64-bit two's complement in other bases, digit grouping, a
// given precision disabling zero padding only for integers, a negative zero
// without sign.
TEST(NumberFormat, OwnRules) {
    // One row per integer case: `{5, "05.1d", "5"}` shows a given precision turning off the zero
    // padding, so width 5 adds nothing. `{-42, "05d", "-0042"}` counts the sign inside the width.
    // `{1000, "'08d", "0001'000"}` counts the separator toward width 8.
    struct IntCase {
        long long v;
        const char* fmt;
        const char* want;
    } ints[] = {
        {7, "%02d", "07"},        {3, "d", "3"},        {255, "x", "ff"},
        {-5, "x", "fffffffffffffffb"}, {42, "#x", "0x2a"}, {8, "#o", "010"},
        {5, "+d", "+5"},          {5, ".3d", "005"},    {5, "05.1d", "5"},
        {1234567, "'d", "1'234'567"}, {123, "'d", "123"}, {-1234, "'d", "-1'234"},
        {42, "8d", "42"},         {42, "-08d", "42"},   {-42, "05d", "-0042"},
        {0, ".0d", "0"},          {0, "#x", "0"},       {31, "#X", "0X1F"},
        {5, "+x", "5"},           {5, " d", " 5"},      {-8, "o", "1777777777777777777770"},
        {std::numeric_limits<long long>::min(), "d", "-9223372036854775808"},
        {1000, "'08d", "0001'000"}, {1234, "'.6d", "001'234"},
    };
    // The value and the specification go into the failure message so a failing row can be found.
    for (const IntCase& c : ints) EXPECT_EQ(fmtA(c.v, c.fmt), c.want) << c.v << " " << c.fmt;
    // The unsigned 64-bit maximum prints as its full decimal value under `d`, not as -1.
    EXPECT_EQ(str(String("%1").a(18446744073709551615ULL, "d")), "18446744073709551615");
    // A 32-bit unsigned value in base 16 gives eight digits. A negative `long long` in the table
    // gives sixteen, in 64-bit two's complement.
    EXPECT_EQ(str(String("%1").a(4294967295U, "x")), "ffffffff");
    // Without a specification an `int` argument formats as plain decimal.
    EXPECT_EQ(str(String("%1").a(-3)), "-3");

    // Double rows: `{12.5, "06d", "0012.5"}` shows an integer conversion letter still formatting
    // the fraction. `{INFINITY, "010.2f", "inf"}` shows infinities ignoring width and zero
    // padding.
    struct DoubleCase {
        double v;
        const char* fmt;
        const char* want;
    } doubles[] = {
        {0.1234567, ".6g", "0.123457"}, {2.5, "%.2f", "2.50"},      {1500000.0, ".6g", "1.5e+06"},
        {-0.0, ".6g", "0"},             {1e-5, ".6g", "1e-05"},     {0.0001, ".6g", "0.0001"},
        {12.5, "06d", "0012.5"},        {-0.0, ".2f", "0.00"},      {1234567.891, "'.2f", "1'234'567.89"},
        {1234567.0, "'.10g", "1'234'567"}, {2.5, "10.2f", "2.50"}, {2.5, "-010.2f", "2.50"},
        {INFINITY, "010.2f", "inf"},    {-INFINITY, "g", "-inf"},   {NAN, "+g", "+nan"},
        {-NAN, "g", "nan"},             {INFINITY, "G", "INF"},     {1e10, "G", "1E+10"},
        {0.25, ".2f", "0.25"},          {2.5, nullptr, "2.5"},      {1.0 / 3, nullptr, "0.333333"},
        {-2.5, "08.3f", "-002.500"},    {1e100, "e", "1.000000e+100"},
    };
    // A null specification is streamed as `"null"` rather than as a null `char` pointer.
    for (const DoubleCase& c : doubles) EXPECT_EQ(fmtA(c.v, c.fmt), c.want) << c.v << " " << (c.fmt ? c.fmt : "null");
    // `doubleToString` is the path without a pattern. With `.0e` the fraction and the decimal
    // point both disappear, giving `2e-05` as printf would.
    EXPECT_EQ(str(Internal::doubleToString(1.5e3, "e")), "1.500000e+03");
    EXPECT_EQ(str(Internal::doubleToString(2e-5, ".0e")), "2e-05");
}

// Where the rules agree with the C library, printf is the oracle: random
// values through random specifications, restricted to what both define the
// same way (no width without the zero flag, no left adjustment, no zero with
// precision 0, no grouping).
TEST(NumberFormat, AgreesWithPrintf) {
    // A fixed seed, so the generated cases are identical on every run.
    std::mt19937_64 rng(20144);
    const char* intFlags[] = {"", "#", "+", " ", "0", "#0", "+0", " 0", "+#"};
    const char* intConv[] = {"d", "i", "x", "X", "o"};
    // `i % 4` rotates through four value ranges: small around zero, the full 64-bit range, small
    // positive and small negative.
    for (int i = 0; i < 4000; ++i) {
        long long v;
        switch (i % 4) {
            case 0: v = static_cast<long long>(rng() % 2000) - 1000; break;
            case 1: v = static_cast<long long>(rng()); break;
            case 2: v = static_cast<long long>(rng() % 100000); break;
            default: v = -static_cast<long long>(rng() % 100000); break;
        }
        std::string spec = intFlags[rng() % 9];
        // A width is added only together with the zero flag, because the formatter never pads with
        // spaces, unlike printf.
        bool zero = spec.find('0') != std::string::npos;
        if (zero) spec += std::to_string(rng() % 25);
        // A precision is added only without the zero flag, since a given precision disables zero
        // padding here, and printf ignores the zero flag for integers with a precision.
        if (!zero && rng() % 2) {
            int p = static_cast<int>(rng() % 12);
            // printf prints nothing for zero at precision 0, while the formatter prints `"0"` (see
            // the table above). That pair is bumped to precision 1.
            if (p == 0 && v == 0) p = 1;
            spec += "." + std::to_string(p);
        }
        std::string conv = intConv[rng() % 5];
        std::string fmt = spec + conv;
        char want[128];
        // printf needs the `ll` length modifier for a `long long`. The formatter's specification
        // leaves it out, since `parseFormat` refuses `"lld"`.
        std::string printfFmt = "%" + spec + "ll" + conv;
        std::snprintf(want, sizeof want, printfFmt.c_str(), v);
        ASSERT_EQ(fmtA(v, fmt.c_str()), want) << v << " " << fmt;
    }

    const char* dblFlags[] = {"", "#", "+", " ", "0", "#0", "+0", " 0", "+#"};
    const char* dblConv[] = {"e", "E", "f", "F", "g", "G"};
    for (int i = 0; i < 6000; ++i) {
        // The top 53 bits of a 64-bit draw, scaled by 2^-53, give a mantissa in [0, 1) that uses
        // every bit of a double's precision.
        double mant = std::ldexp(static_cast<double>(rng() >> 11), -53);
        // Decimal exponents from -20 to 20, so fixed notation stays within the 512-byte buffer.
        int exp10 = static_cast<int>(rng() % 41) - 20;
        double v = mant * std::pow(10.0, exp10);
        // Every fifth value becomes a whole number and every seventh an exact multiple of 1/8.
        // Both exercise trailing zeros and exact ties in rounding.
        if (i % 5 == 0) v = std::round(v * 1000);
        if (i % 7 == 0) v = static_cast<double>(rng() % 1000) / 8;
        if (rng() % 2) v = -v;
        // `v == 0` holds for -0.0 as well, so this replaces a negative zero with a positive one
        // and keeps printf's `"-0"` out of the comparison.
        if (v == 0) v = 0.0;  // a negative zero prints without sign here
        std::string spec = dblFlags[rng() % 9];
        // As for integers, a width (0 to 29) appears only with the zero flag.
        if (spec.find('0') != std::string::npos) spec += std::to_string(rng() % 30);
        // Two thirds of the specifications get a precision from 0 to 13.
        if (rng() % 3) spec += "." + std::to_string(rng() % 14);
        std::string fmt = spec + dblConv[rng() % 6];
        char want[512];
        std::snprintf(want, sizeof want, ("%" + fmt).c_str(), v);
        ASSERT_EQ(fmtA(v, fmt.c_str()), want) << v << " " << fmt;
    }
}
