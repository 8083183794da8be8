/*
 * Checks parsing numbers from text in three stages. `numberToCLocale` turns a locale-formatted
 * span into a plain C-locale byte string: it trims surrounding blanks, removes checked digit
 * groups and lowers letters. The integer and floating parsers then read that string, and the
 * String-level wrappers combine both stages. Expected results come from independent oracles at run
 * time: the C library's `strtoll` and `strtoull` for integers, and Python's `float()` through
 * `PythonOracle` for doubles, compared bit for bit. The wrappers are checked both with an `ok`
 * flag and, without one, through the exact `Error` they throw.
 */
#include "foundation/base/NumberParse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "foundation/base/Error.h"
#include "tests/support/PythonOracle.h"

namespace {

using Kolm::Error;
using Kolm::StrCur;
using Kolm::String;
namespace KI = Kolm::Internal;

// Exposes the UTF-8 bytes of a String for the byte-pointer API. The pointer is valid only while
// that String lives.
const unsigned char* bytesOf(const String& s) { return reinterpret_cast<const unsigned char*>(s.constData()); }

// Grouped text is accepted only when every apostrophe is followed by a multiple of three digits
// and stays in the integer part. Without grouping the apostrophe becomes a comma, so a later parse
// fails.
TEST(NumberParse, NormalizationToCLocale) {
    struct Case {
        const char* text;
        bool groups;
        bool ok;
        const char* normalized;
    };
    // Each row gives the text, whether apostrophe groups are allowed, the expected success, and
    // the normalized bytes checked on success.
    const Case cases[] = {
        {" 42 ", false, true, "42"},
        {"\t\xc2\xa0\xe2\x80\x83-42\xe2\x80\x83\n", false, true, "-42"},  // Unicode spaces around
        {"1'234'567", true, true, "1234567"},
        {"1'234'567", false, true, "1,234,567"},  // kept, so the parse fails later
        {"-1'234.5e3", true, true, "-1234.5e3"},
        {"1'234567", true, true, "1234567"},  // six digits follow: a multiple of three
        {"12'34", true, false, ""},
        {"1'2345", true, false, ""},
        {"'123", true, false, ""},
        {"123'", true, false, ""},
        {"1''234", true, false, ""},
        {"1.234'567", true, false, ""},  // groups only in the integer part
        {"1e1'000", true, false, ""},
        {"1.2.3", true, false, ""},
        {"1.2.3", false, true, "1.2.3"},
        {"0X1F", false, true, "0x1f"},
        {"1E+5", false, true, "1e+5"},
        {"INF", false, true, "inf"},
        {"4%", false, true, "4%"},
        {"1;2", false, true, "1;2"},
        {"42x", false, true, "42x"},
        {"42 x", false, false, ""},
        {"42,5", false, false, ""},  // a comma is no character of the locale
        {"\xd9\xa4\xd9\xa2", false, false, ""},  // other scripts' digits are not the locale's
        {"", false, false, ""},
        {"   ", false, false, ""},
    };
    for (const Case& c : cases) {
        String s(c.text);
        char out[256];
        // The output needs 256 bytes. The checks below show 255 characters plus the terminator as
        // the longest accepted.
        bool ok = Kolm::numberToCLocale(bytesOf(s), s.size(), c.groups, out);
        EXPECT_EQ(ok, c.ok) << c.text << " groups " << c.groups;
        // The normalized text is compared only when both sides agree on success; a mismatch in
        // success was already reported above.
        if (ok && c.ok) {
            EXPECT_STREQ(out, c.normalized) << c.text;
        }
    }

    char out[256];
    // 255 digits plus the terminator fill the 256 bytes exactly. 256 digits would need 257, so
    // that text is refused whole rather than cut.
    std::string longest(255, '7'), tooLong(256, '7');
    EXPECT_TRUE(Kolm::numberToCLocale(bytesOf(String(longest)), String(longest).size(), false, out));
    EXPECT_EQ(std::string(out), longest);
    EXPECT_FALSE(Kolm::numberToCLocale(bytesOf(String(tooLong)), String(tooLong).size(), false, out))
        << "a number longer than the buffer is refused, not cut";
    // A null pointer with no size is refused rather than read.
    EXPECT_FALSE(Kolm::numberToCLocale(nullptr, StrCur::none(), false, out));
    // Only the given size is read, even when more text follows in memory.
    EXPECT_TRUE(Kolm::numberToCLocale(reinterpret_cast<const unsigned char*>("12345"), StrCur(3, 3), false, out));
    EXPECT_STREQ(out, "123");
}

// The C library's strtoll and strtoull decide every case where the
// grammars agree; the unsigned form also refuses a minus sign.
TEST(NumberParse, IntegersAgainstTheCLibrary) {
    // Pairs of text and base. The fixed texts are crossed with every base, and random texts get
    // one base each.
    std::vector<std::pair<std::string, int>> cases;
    const char* fixed[] = {"9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                           "18446744073709551615", "18446744073709551616", "0x7fffffffffffffff", "0xffffffffffffffff",
                           "0x10000000000000000", "-0x8000000000000000", "0x", "0X1f", "0", "00", "017", "08", "  42",
                           "\t\n\v\f\r 7", "+", "-", "", "+-1", "1 ", " -0", "0x1F", "z", "Zz", "1e5", "0b101", "--1",
                           "777777777777777777777", "1777777777777777777777", "2000000000000000000000"};
    // Base 0 lets the prefix choose octal, decimal or hexadecimal, as in `strtoll`.
    const int bases[] = {0, 2, 8, 10, 16, 36};
    for (const char* f : fixed)
        for (int base : bases) cases.emplace_back(f, base);
    // Bases outside 2 to 36, and base 1, make the C library refuse, so both parsers must fail on
    // them too.
    for (int base : {-1, 1, 37}) cases.emplace_back("10", base);
    std::mt19937 rnd(31);
    const std::string alphabet = " +-0123456789abcdefxXzZ";
    // 30000 random texts of up to 23 characters, mostly digits so that overflows are frequent.
    for (int i = 0; i < 30000; ++i) {
        std::string s;
        int len = int(rnd() % 24);
        for (int k = 0; k < len; ++k) {
            // Mostly digits, so that long valid numbers and overflows are common.
            s += rnd() % 4 ? char('0' + rnd() % 10) : alphabet[rnd() % alphabet.size()];
        }
        cases.emplace_back(s, bases[rnd() % std::size(bases)]);
    }
    int failures = 0;
    for (const auto& [text, base] : cases) {
        const char* start = text.c_str();
        char* end = nullptr;
        // `errno` is cleared before each call, since the C functions only set it on error and a
        // stale value would count as failure.
        errno = 0;
        long long expectSigned = std::strtoll(start, &end, base);
        // Success means no range error, at least one character read and the whole text consumed.
        // Trailing characters, a trailing blank included, count as failure.
        bool expectSignedOk = errno == 0 && end != start && *end == 0;
        errno = 0;
        unsigned long long expectUnsigned = std::strtoull(start, &end, base);
        // `strtoull` accepts a minus sign and negates the result, so any text holding `-` is
        // counted as failing for the unsigned form.
        bool expectUnsignedOk = errno == 0 && end != start && *end == 0 && text.find('-') == std::string::npos;

        // `ok` is preset to the opposite of the expected answer, so a parser that never writes it
        // is caught.
        bool ok = !expectSignedOk;
        long long gotSigned = Kolm::bytearrayToLongLong(start, base, &ok);
        bool okU = !expectUnsignedOk;
        unsigned long long gotUnsigned = Kolm::bytearrayToUnsLongLong(start, base, &okU);
        // On failure the parsers must return 0, even where the C library returns a clamped value
        // such as `LLONG_MAX` on overflow.
        bool same = ok == expectSignedOk && okU == expectUnsignedOk && gotSigned == (ok ? expectSigned : 0) &&
                    gotUnsigned == (okU ? expectUnsigned : 0);
        // Only the first ten mismatches are reported, to keep the output readable; every mismatch
        // is still counted.
        if (!same && ++failures <= 10)
            ADD_FAILURE() << "'" << text << "' base " << base << ": signed " << gotSigned << "/" << ok << " expected "
                          << expectSigned << "/" << expectSignedOk << ", unsigned " << gotUnsigned << "/" << okU
                          << " expected " << expectUnsigned << "/" << expectUnsignedOk;
    }
    EXPECT_EQ(failures, 0);
    // Null text with a null `ok` gives 0.
    EXPECT_EQ(Kolm::bytearrayToLongLong(nullptr, 10, nullptr), 0);
}

// One Python result: `overflow` is set when `float()` gave an infinity, otherwise `bits` holds the
// double's IEEE bit pattern.
struct DoubleCase {
    std::string text;
    bool overflow;
    uint64_t bits;
};

// Python's float() as the oracle: hard cases (the limits of the range,
// subnormals, exact halfway points between neighbouring doubles and texts
// a hair either side of them, very long digit strings) and many random ones.
std::vector<DoubleCase> pythonDoubleCases() {
    // The script prints one line per text: the text, a space, then `"OVF"` or the 16 hex digits of
    // the big-endian double. The decimal context of 1200 digits makes each midpoint exact. The
    // offset 60 decimal places below the midpoint's leading digit puts the texts `mid + step` and
    // `mid - step` just past each side of the tie, so rounding direction is tested from both
    // sides.
    const char* script = R"PY(
import random, struct, math
from decimal import Decimal, getcontext
getcontext().prec = 1200
rnd = random.Random(6)
texts = ["0", "-0", "0.0", "1", "0.1", "-0.1", "1e23", "8.98846567431158e307", "1.7976931348623157e308",
         "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308", "1e309", "1e-400", "-1e-400",
         "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308",
         "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "5e-324",
         "9007199254740993", "9007199254740993.000000000000000000000000001", "9007199254740995",
         "3.14159265358979323846264338327950288419716939937510582097494459", ".5", "5.", "-.5e-3", "+12E+2",
         "123456789012345678901234567890e-30", "0.000000000000000000000000000000000000000000001e45",
         "1" + "0" * 400 + "e-400", "0." + "0" * 330 + "1e330", "1e0000000000000000000001", "0e999999999999999"]
def nextup(x): return math.nextafter(x, math.inf)
for _ in range(1500):
    # halfway between two neighbours, and the smallest step either side
    x = struct.unpack('>d', struct.pack('>Q', rnd.getrandbits(63)))[0]
    if not math.isfinite(x) or x == 0: continue
    y = nextup(x)
    if not math.isfinite(y): continue
    mid = (Decimal(x) + Decimal(y)) / 2
    step = Decimal(10) ** (mid.adjusted() - 60)
    for t in (mid, mid + step, mid - step):
        texts.append(format(t, 'e'))
for _ in range(3000):
    x = struct.unpack('>d', struct.pack('>Q', rnd.getrandbits(64)))[0]
    if math.isfinite(x): texts.append(repr(x))
for _ in range(3000):
    digits = ''.join(rnd.choice('0123456789') for _ in range(rnd.randrange(1, 40)))
    point = rnd.randrange(0, len(digits) + 1)
    texts.append(rnd.choice(['', '-', '+']) + digits[:point] + '.' + digits[point:] + 'e' + str(rnd.randrange(-340, 320)))
for t in texts:
    v = float(t)
    print(t, "OVF" if math.isinf(v) else struct.pack('>d', v).hex())
)PY";
    std::vector<DoubleCase> cases;
    // Each line is split at its first space; none of the generated texts contain a space.
    for (const std::string& line : PythonOracle::run(script)) {
        size_t space = line.find(' ');
        std::string tail = line.substr(space + 1);
        DoubleCase c{line.substr(0, space), tail == "OVF", 0};
        // The big-endian hex read as an integer equals the bit pattern that `memcpy` extracts on
        // the C++ side.
        if (!c.overflow) c.bits = std::stoull(tail, nullptr, 16);
        cases.push_back(c);
    }
    return cases;
}

TEST(NumberParse, DoublesBitForBitAgainstPython) {
    std::vector<DoubleCase> cases = pythonDoubleCases();
    // More than 10000 lines shows that the random sets were produced, not just the fixed texts.
    ASSERT_GT(cases.size(), 10000u);
    int failures = 0, viaString = 0;
    for (const DoubleCase& c : cases) {
        bool ok = false, overflow = false;
        double value = Kolm::bytearrayToDouble(c.text.c_str(), &ok, &overflow);
        uint64_t bits;
        // Bits are compared through `memcpy` so that -0.0 and 0.0, and neighbouring doubles at a
        // tie, are told apart where `==` could not.
        std::memcpy(&bits, &value, sizeof bits);
        // Overflow must report failure, set the overflow flag and return 0.0, not an infinity.
        bool same = c.overflow ? (!ok && overflow && value == 0.0) : (ok && !overflow && bits == c.bits);
        // The full road through the normalization, for texts that fit it.
        if (same && c.text.size() < 256) {
            String s(c.text.c_str());
            bool okString = false;
            // Grouping is off here, so only plain digits, point, sign and exponent pass.
            double again = KI::stringToDouble(bytesOf(s), s.size(), &okString, false);
            uint64_t againBits;
            std::memcpy(&againBits, &again, sizeof againBits);
            // On the String path an overflowing text must simply fail.
            same = c.overflow ? !okString : (okString && againBits == c.bits);
            ++viaString;
        }
        if (!same && ++failures <= 10)
            ADD_FAILURE() << c.text << ": got " << value << " ok " << ok << " overflow " << overflow;
    }
    EXPECT_EQ(failures, 0);
    // More than 8000 texts must have taken the String path too, so it is tested on most cases.
    EXPECT_GT(viaString, 8000);
}

TEST(NumberParse, DoubleTextsAndStopPositions) {
    bool ok = false;
    // Only lower-case `nan` and `inf` are accepted. `"NaN"`, `"infinity"`, `"-nan"` and hex floats
    // are refused, unlike `strtod`.
    EXPECT_TRUE(std::isnan(Kolm::bytearrayToDouble("nan", &ok)) && ok);
    EXPECT_EQ(Kolm::bytearrayToDouble("inf", &ok), HUGE_VAL);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Kolm::bytearrayToDouble("+inf", &ok), HUGE_VAL);
    EXPECT_EQ(Kolm::bytearrayToDouble("-inf", &ok), -HUGE_VAL);
    EXPECT_TRUE(ok);
    // Each text must give 0.0 and clear `ok`. A trailing blank fails, though leading blanks are
    // skipped (next check).
    for (const char* bad : {"NaN", "infinity", "-nan", "0x1p3", "1e", "1e+", ".", "", "1.5 ", "1,5", "e5", "+"}) {
        ok = true;
        EXPECT_EQ(Kolm::bytearrayToDouble(bad, &ok), 0.0) << bad;
        EXPECT_FALSE(ok) << bad;
    }
    EXPECT_EQ(Kolm::bytearrayToDouble(" \t1.5", &ok), 1.5);
    EXPECT_TRUE(ok);

    struct Stop {
        const char* text;
        size_t stop;
        bool ok;
        double value;
    };
    const Stop stops[] = {
        {"12.5abc", 4, true, 12.5}, {"abc", 0, false, 0.0},  {"1e5x", 3, true, 1e5}, {"1e+x", 1, true, 1.0},
        {"  -2", 4, true, -2.0},    {"1e400", 5, false, HUGE_VAL}, {"-1e400", 6, false, -HUGE_VAL},
        {"0x10", 1, true, 0.0},
    };
    // `qstrtod` reports where it stopped, like `strtod`. `"1e+x"` stops after the `1` because the
    // exponent has no digits, and `"0x10"` reads only the `0`. An overflow returns ±`HUGE_VAL`
    // with `ok` false and the end past the whole text.
    for (const Stop& s : stops) {
        const char* end = nullptr;
        // `ok` is preset to the opposite answer so that it must be written.
        ok = !s.ok;
        double v = Kolm::qstrtod(s.text, &end, &ok);
        EXPECT_EQ(end - s.text, static_cast<std::ptrdiff_t>(s.stop)) << s.text;
        EXPECT_EQ(ok, s.ok) << s.text;
        EXPECT_EQ(v, s.value) << s.text;
    }
}

// The string forms: values, `ok`, and without `ok` the exact error texts.
TEST(NumberParse, StringFormsAndTheirErrors) {
    using Parse = std::function<double(const String&, bool*)>;
    // These factories bind a base and the grouping switch into one `Parse` signature. Results are
    // widened to `double`, so every form fits one table.
    auto ll = [](int base, bool groups) -> Parse {
        return [=](const String& s, bool* ok) { return double(KI::stringToLongLong(bytesOf(s), s.size(), base, ok, groups)); };
    };
    auto ull = [](int base, bool groups) -> Parse {
        return [=](const String& s, bool* ok) {
            return double(KI::stringToUnsLongLong(bytesOf(s), s.size(), base, ok, groups));
        };
    };
    // Grouping on, so `"-1'234.5e-1"` normalizes to `-1234.5e-1` = -123.45.
    Parse dbl = [](const String& s, bool* ok) { return KI::stringToDouble(bytesOf(s), s.size(), ok, true); };
    Parse toInt = [](const String& s, bool* ok) { return double(KI::toInt(bytesOf(s), s.size(), 10, ok, false)); };
    Parse toUInt = [](const String& s, bool* ok) { return double(KI::toUInt(bytesOf(s), s.size(), 10, ok, false)); };
    // Base 0 here, so `"-0x8000"` is read as hexadecimal: -32768, the lowest short.
    Parse toShort = [](const String& s, bool* ok) { return double(KI::toShort(bytesOf(s), s.size(), 0, ok, false)); };
    Parse toUShort = [](const String& s, bool* ok) { return double(KI::toUShort(bytesOf(s), s.size(), 10, ok, false)); };
    Parse toBool = [](const String& s, bool* ok) { return double(KI::toBool(bytesOf(s), s.size(), ok)); };

    // The message prefix names the stage that refused: `numberToCLocale()` when normalization
    // fails (blanks inside, bad groups, empty text), `bytearrayToDouble()` when the plain text
    // does not parse. For example, `"1'234"` without grouping keeps its separator as a comma and
    // then fails to parse.
    struct Case {
        const char* name;
        Parse parse;
        const char* text;
        double value;
        const char* message;  // null: parses
    };
    const Case cases[] = {
        {"ll10", ll(10, false), " 42 ", 42, nullptr},
        {"ll0", ll(0, false), "0x1F", 31, nullptr},
        {"ll0", ll(0, false), "017", 15, nullptr},
        {"ll10", ll(10, false), "-9223372036854775808", -9223372036854775807.0 - 1, nullptr},
        {"ll16", ll(16, false), "FF", 255, nullptr},
        {"ll10g", ll(10, true), "1'234'567", 1234567, nullptr},
        {"ll10", ll(10, false), "9223372036854775808", 0,
         "bytearrayToDouble() : Convert to Long number failed : 9223372036854775808"},
        {"ll10g", ll(10, true), "12'34", 0, "numberToCLocale() : Convert to Long number failed : 12'34"},
        {"ll10", ll(10, false), "1'234", 0, "bytearrayToDouble() : Convert to Long number failed : 1'234"},
        {"ll10", ll(10, false), "", 0, "numberToCLocale() : Convert to Long number failed : "},
        {"ll10", ll(10, false), "  ", 0, "numberToCLocale() : Convert to Long number failed : "},
        {"ull10", ull(10, false), "18446744073709551615", 18446744073709551615.0, nullptr},
        {"ull10", ull(10, false), "-1", 0, "bytearrayToDouble() : Convert to Unsigned Long number failed : -1"},
        {"ull10", ull(10, false), "1 2", 0, "numberToCLocale() : Convert to Unsigned Long number failed : 1 2"},
        {"dbl", dbl, "-1'234.5e-1", -123.45, nullptr},
        {"dbl", dbl, "INF", HUGE_VAL, nullptr},
        {"dbl", dbl, "2.5%", 0, "bytearrayToDouble() : Convert to Double number failed : 2.5%"},
        {"dbl", dbl, "1e999", 0, "bytearrayToDouble() : Convert to Double number failed : 1e999"},
        {"dbl", dbl, "1.2.3", 0, "numberToCLocale() : Convert to Double number failed : 1.2.3"},
        {"toInt", toInt, "-2147483648", -2147483648.0, nullptr},
        {"toInt", toInt, "4294967296", 0, "toInt() : Number is out of range : 4294967296"},
        {"toInt", toInt, "2147483648", 0, "toInt() : Number is out of range : 2147483648"},
        {"toInt", toInt, "x", 0, "bytearrayToDouble() : Convert to Long number failed : x"},
        {"toUInt", toUInt, "4294967295", 4294967295.0, nullptr},
        {"toUInt", toUInt, "4294967296", 0, "toUInt() : Number is out of range : 4294967296"},
        {"toUInt", toUInt, "-1", 0, "bytearrayToDouble() : Convert to Unsigned Long number failed : -1"},
        {"toShort", toShort, "-0x8000", -32768, nullptr},
        {"toShort", toShort, "32768", 0, "toShort() : Number is out of range : 32768"},
        {"toUShort", toUShort, "65535", 65535, nullptr},
        {"toUShort", toUShort, "65536", 0, "toUShort() : Number is out of range : 65536"},
        {"toBool", toBool, "ON", 1, nullptr},
        {"toBool", toBool, "tRuE", 1, nullptr},
        {"toBool", toBool, "t", 1, nullptr},
        {"toBool", toBool, "1", 1, nullptr},
        {"toBool", toBool, "Off", 0, nullptr},
        {"toBool", toBool, "F", 0, nullptr},
        {"toBool", toBool, "0", 0, nullptr},
        {"toBool", toBool, "false", 0, nullptr},
        {"toBool", toBool, "yes", 0, "Convert to Bool failed : yes"},
        {"toBool", toBool, "1 ", 0, "Convert to Bool failed : 1"},
        {"toBool", toBool, "", 0, "Convert to Bool failed : "},
    };
    for (const Case& c : cases) {
        String s(c.text);
        std::string what = std::string(c.name) + " '" + c.text + "'";
        // `ok` is preset to the opposite answer, so a parser that leaves it untouched fails the
        // next check.
        bool ok = c.message != nullptr;
        double v = c.parse(s, &ok);
        EXPECT_EQ(ok, c.message == nullptr) << what;
        EXPECT_EQ(v, c.value) << what;
        try {
            // Without `ok`, a failure must throw an `Error` with code 6008 and the exact text, and
            // a success must not throw.
            double parsed = c.parse(s, nullptr);
            EXPECT_EQ(c.message, nullptr) << what << " parsed as " << parsed;
        } catch (const Error& err) {
            ASSERT_NE(c.message, nullptr) << what << ": " << err.text().toStdString();
            EXPECT_EQ(err.code(), 6008) << what;
            EXPECT_EQ(err.text().toStdString(), c.message) << what;
        }
    }
}

}  // namespace
