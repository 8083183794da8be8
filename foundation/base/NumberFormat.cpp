/*
 * Turns integers and doubles into text under a printf-like specification that parseFormat reads
 * into a FormatInfo, taking the padding zero, signs, point, exponent letter and group separator
 * from Internal::locale(). Integers are built digit by digit in integerText. Doubles take their
 * digits from snprintf and are laid out again by decimalLayout or exponentLayout, so that grouping
 * and the Alternate flag apply. Each entry point reparses the format over fresh defaults, so a
 * malformed one falls back to those defaults instead of failing. Zero padding, then the sign, then
 * upper-casing finish the text.
 */
#include "foundation/base/NumberFormat.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

namespace Kolm {

// Works on a copy and writes it back only on success, so a refused text leaves info as it was.
// Flags and '%' may come in any order; a '0' is taken as a flag before the width, so "%08.3f"
// gives ZeroPad, width 8, precision 3 and Fixed form. Width and precision are capped at 100000,
// and a '.' with no digits means precision 0.
bool parseFormat(FormatInfo& info, const char* fmt) {
    if (!fmt || !*fmt) return false;
    FormatInfo f = info;
    const char* p = fmt;
    for (;; ++p) {
        switch (*p) {
            case '#': f.flags |= FormatInfo::Alternate; continue;
            case '0': f.flags |= FormatInfo::ZeroPad; continue;
            case '-': f.flags |= FormatInfo::LeftAdjust; continue;
            case ' ': f.flags |= FormatInfo::Blank; continue;
            case '+': f.flags |= FormatInfo::Plus; continue;
            case '\'': f.flags |= FormatInfo::Grouping; continue;
            case '%': continue;
            default: break;
        }
        break;
    }
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        f.width = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) f.width = std::min(f.width * 10 + (*p++ - '0'), 100000);
    }
    if (*p == '.') {
        ++p;
        f.precision = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) f.precision = std::min(f.precision * 10 + (*p++ - '0'), 100000);
    }
    switch (*p) {
        case 'E': f.flags |= FormatInfo::UpperCase; [[fallthrough]];
        case 'e': f.form = FormatInfo::Exponent; break;
        case 'F': f.flags |= FormatInfo::UpperCase; [[fallthrough]];
        case 'f': f.form = FormatInfo::Fixed; break;
        case 'G': f.flags |= FormatInfo::UpperCase; [[fallthrough]];
        case 'g': f.form = FormatInfo::General; break;
        case 'X': f.flags |= FormatInfo::UpperCase; [[fallthrough]];
        case 'x': f.base = 16; break;
        case 'd': case 'i': f.base = 10; break;
        case 'o': f.base = 8; break;
        default: return false;
    }
    // The conversion letter must end the text, so "dx" or "d " is refused.
    if (p[1] != 0) return false;
    info = f;
    return true;
}

namespace Internal {

const Locale& locale() {
    // Built on first call and kept for the rest of the process; numberToCLocale reads the same
    // characters when parsing.
    static const Locale* l = new Locale;
    return *l;
}

namespace {

char ascii(Char c) { return static_cast<char>(c.unicode()); }

// Separators before every third digit from the right of digits[0, end).
void group(std::string& digits, size_t end) {
    char sep = ascii(locale().group);
    // Walking from the right, each insert lands left of the positions still to visit: "1234567"
    // becomes "1234'567", then "1'234'567".
    for (size_t i = end; i > 3; i -= 3) digits.insert(i - 3, 1, sep);
}

void upperCase(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Width is met with zeros only (never spaces), and only on request.
void zeroPad(std::string& s, const FormatInfo& f, bool signComing, int extra) {
    if (!(f.flags & FormatInfo::ZeroPad) || (f.flags & FormatInfo::LeftAdjust)) return;
    // The width left after the text, a sign still to come and `extra` prefix characters: "#08x" of
    // 255 pads "ff" with 8 - 2 - 0 - 2 = 4 zeros and ends as "0x0000ff".
    int pad = f.width - static_cast<int>(s.size()) - (signComing ? 1 : 0) - extra;
    if (pad > 0) s.insert(0, static_cast<size_t>(pad), ascii(locale().zero));
}

char signOf(bool negative, const FormatInfo& f) {
    if (negative) return ascii(locale().minus);
    if (f.flags & FormatInfo::Plus) return ascii(locale().plus);
    if (f.flags & FormatInfo::Blank) return ' ';
    return 0;
}

String integerText(unsigned long long magnitude, bool negative, const char* fmt) {
    FormatInfo f = FormatInfo::integerDefaults();
    parseFormat(f, fmt);
    bool precisionGiven = f.precision >= 0;
    int precision = precisionGiven ? f.precision : 1;
    if (f.base != 10) f.flags &= ~(FormatInfo::Blank | FormatInfo::Plus);

    std::string s;
    // Digits come least significant first and are prepended; the do-while makes 0 print as "0".
    do {
        s.insert(s.begin(), "0123456789abcdef"[magnitude % static_cast<unsigned>(f.base)]);
        magnitude /= static_cast<unsigned>(f.base);
    } while (magnitude);
    bool zero = s == "0";
    if ((f.flags & FormatInfo::Grouping) && f.base == 10) group(s, s.size());
    // Precision counts digits; group separators do not count.
    int digits = static_cast<int>(s.size() - std::count(s.begin(), s.end(), ascii(locale().group)));
    // Precision zeros go in front of the separators and are not grouped themselves: "'.6d" of 1234
    // gives "1'234", then "001'234".
    if (digits < precision) s.insert(0, static_cast<size_t>(precision - digits), '0');
    // Octal Alternate adds a leading zero only when precision has not already supplied one.
    if ((f.flags & FormatInfo::Alternate) && f.base == 8 && s[0] != '0') s.insert(0, 1, '0');
    char sign = signOf(negative, f);
    bool hexPrefix = (f.flags & FormatInfo::Alternate) && f.base == 16 && !zero;
    // A given precision turns zero padding off, and room for "0x" is reserved before the prefix
    // goes in.
    if (!precisionGiven) zeroPad(s, f, sign != 0, hexPrefix ? 2 : 0);
    if (hexPrefix) s.insert(0, "0x");
    if (sign) s.insert(0, 1, sign);
    if (f.flags & FormatInfo::UpperCase) upperCase(s);
    return String(s.data(), static_cast<int>(s.size()));
}

// Significant digits of v (> = 0) rounded to n digits, and the decimal
// exponent: v ~ 0.d1d2d3... * 10^decpt. The C library's correctly rounded
// conversion gives the same digits as ecvt without its shared buffer.
std::string significantDigits(double v, int n, int& decpt) {
    char small[128];
    std::vector<char> large;
    char* buffer = small;
    size_t size = sizeof small;
    // n digits plus room for the point, exponent and terminator; up to 96 digits fit the stack
    // buffer.
    if (static_cast<size_t>(n) + 32 > size) {
        large.resize(static_cast<size_t>(n) + 32);
        buffer = large.data();
        size = large.size();
    }
    std::snprintf(buffer, size, "%.*e", n - 1, v);
    std::string digits;
    const char* p = buffer;
    for (; *p && *p != 'e'; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p))) digits += *p;
    // snprintf writes d.ddd and then the exponent, so decpt is that exponent plus one: 1234.5 with
    // n = 3 prints "1.23e+03", giving digits "123" and decpt 4.
    decpt = (*p == 'e' ? std::atoi(p + 1) : 0) + 1;
    return digits;
}

void stripTrailingZeros(std::string& digits) {
    size_t keep = digits.find_last_not_of('0');
    digits.erase(keep == std::string::npos ? 1 : keep + 1);
}

// Digits d with the point after the decpt-th digit (padded with zeros either
// side as needed); `after` digits after the point at least.
std::string decimalLayout(const std::string& digits, int decpt, size_t after, const FormatInfo& f) {
    std::string intPart, frac;
    // Digits "12" give "0.0012" with decpt -2, "1200" with decpt 4 and "1.2" with decpt 1, before
    // padding to `after`.
    if (decpt <= 0) {
        frac = std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        intPart = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0');
    } else {
        intPart = digits.substr(0, static_cast<size_t>(decpt));
        frac = digits.substr(static_cast<size_t>(decpt));
    }
    if (frac.size() < after) frac.append(after - frac.size(), '0');
    if (intPart.empty()) intPart = "0";
    if (f.flags & FormatInfo::Grouping) group(intPart, intPart.size());
    std::string s = intPart;
    if ((f.flags & FormatInfo::Alternate) || !frac.empty()) s += ascii(locale().decimalPoint);
    return s + frac;
}

std::string exponentLayout(const std::string& digits, int decpt, const FormatInfo& f) {
    std::string s(1, digits[0]);
    if ((f.flags & FormatInfo::Alternate) || digits.size() > 1) s += ascii(locale().decimalPoint) + digits.substr(1);
    // The exponent carries a sign and at least two digits: digits "123" at decpt 4 give
    // "1.23e+03".
    int e = decpt - 1;
    char exp[16];
    std::snprintf(exp, sizeof exp, "%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    return s + ascii(locale().exponent) + exp;
}

}  // namespace

String longLongToString(long long value, const char* fmt) {
    FormatInfo f = FormatInfo::integerDefaults();
    parseFormat(f, fmt);
    // Non-decimal bases print the value's two's complement bits without a sign, so -1 with "x"
    // gives sixteen 'f' digits.
    if (f.base != 10) return integerText(static_cast<unsigned long long>(value), false, fmt);
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return integerText(magnitude, value < 0, fmt);
}

String unsLongLongToString(unsigned long long value, const char* fmt) { return integerText(value, false, fmt); }

String doubleToString(double value, const char* fmt) {
    FormatInfo f = FormatInfo::doubleDefaults();
    parseFormat(f, fmt);
    int precision = f.precision < 0 ? 6 : f.precision;
    // Negative zero prints without its sign.
    bool negative = value < 0;
    std::string s;
    // Infinity and NaN skip the layouts and zero padding; -inf with "E" gives "-INF", and NaN
    // never shows a minus because it does not compare below zero.
    if (std::isinf(value)) {
        s = "inf";
    } else if (std::isnan(value)) {
        s = "nan";
    } else {
        double v = std::fabs(value);
        int decpt = 0;
        if (f.form == FormatInfo::Fixed) {
            // Every digit up to `precision` places after the point.
            // Up to 309 digits before the point, `precision` after it; the
            // usual short cases are written on the stack.
            char small[64];
            int n = std::snprintf(small, sizeof small, "%.*f", precision, v);
            std::string all;
            // A result of 64 bytes or more was truncated, so it is printed again into a buffer of
            // the length snprintf reported.
            if (n < static_cast<int>(sizeof small)) {
                all.assign(small, static_cast<size_t>(n));
            } else {
                all.assign(static_cast<size_t>(n) + 1, '\0');
                std::snprintf(all.data(), all.size(), "%.*f", precision, v);
                all.resize(static_cast<size_t>(n));
            }
            size_t point = all.find('.');
            std::string intPart = point == std::string::npos ? all : all.substr(0, point);
            std::string frac = point == std::string::npos ? std::string() : all.substr(point + 1);
            // A zero integer part becomes empty and decimalLayout puts back a single "0": 0.5 with
            // precision 2 prints "0.50", goes in as digits "50" at decpt 0 and comes out "0.50"
            // with the locale point.
            size_t lead = intPart.find_first_not_of('0');
            intPart = lead == std::string::npos ? std::string() : intPart.substr(lead);
            s = decimalLayout(intPart + frac, static_cast<int>(intPart.size()), static_cast<size_t>(precision), f);
        } else if (f.form == FormatInfo::Exponent) {
            // Exactly precision + 1 significant digits remain once the trailing zeros are padded
            // back, so zero prints as "0.000000e+00".
            std::string digits = significantDigits(v, precision + 1, decpt);
            stripTrailingZeros(digits);
            if (digits.size() < static_cast<size_t>(precision) + 1) digits.append(static_cast<size_t>(precision) + 1 - digits.size(), '0');
            s = exponentLayout(digits, decpt, f);
        } else {
            // Precision counts significant digits here, with 0 counting as 1. Trailing zeros are
            // dropped unless Alternate restores them, so "#g" of 1.5 gives "1.50000".
            int significant = precision == 0 ? 1 : precision;
            std::string digits = significantDigits(v, significant, decpt);
            stripTrailingZeros(digits);
            // Decimal form is used for decpt from -3 to precision, or when the digits are exactly
            // the integer part. The second case matters for precision 0: 5 gives digits "5" at
            // decpt 1 and prints "5", not "5e+00". 0.00001 has decpt -4 and prints "1e-05".
            bool decimal = decpt == static_cast<int>(digits.size()) || (decpt >= -3 && decpt <= precision);
            if ((f.flags & FormatInfo::Alternate) && digits.size() < static_cast<size_t>(significant))
                digits.append(static_cast<size_t>(significant) - digits.size(), '0');
            s = decimal ? decimalLayout(digits, decpt, 0, f) : exponentLayout(digits, decpt, f);
        }
        // A sign still to come takes one place of the width.
        zeroPad(s, f, negative || (f.flags & (FormatInfo::Plus | FormatInfo::Blank)), 0);
    }
    char sign = signOf(negative, f);
    if (sign) s.insert(0, 1, sign);
    if (f.flags & FormatInfo::UpperCase) upperCase(s);
    return String(s.data(), static_cast<int>(s.size()));
}

}  // namespace Internal

}  // namespace Kolm
