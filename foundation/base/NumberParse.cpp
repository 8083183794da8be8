/*
 * Reads numbers from text in two stages. numberToCLocale maps a string through Internal::locale()
 * into plain ASCII, checking and removing group separators on request, and the bytearray functions
 * then parse that buffer with a C-style grammar. Integers are accumulated by parseInteger with an
 * overflow test against the signed or unsigned limit; decimals are scanned by decimalToDouble and
 * converted with strtod_l under a C locale made once for the process. The Internal functions chain
 * both stages, and the narrower ones range-check the result. Each of their failures either sets ok
 * false and yields 0 or, with a null ok, throws a FormatError carrying the input text.
 */
#include "foundation/base/NumberParse.h"

#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/base/Error.h"
#include "foundation/base/NumberFormat.h"

namespace Kolm {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The C library's space class in the C locale, independent of the process
// locale.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The normalized form of one character, or 0 when it ends the number.
char normalizedChar(Char c, const Internal::Locale& loc) {
    // Digits are the ten characters from loc.zero on. Letters are kept in lower case, so hex
    // digits, "inf" and "nan" pass through. With the default locale only the apostrophe becomes
    // ','; a literal ',' maps to 0 and ends the number.
    if (c >= loc.zero && c < loc.zero + 10) return static_cast<char>('0' + (c - loc.zero));
    if (c == loc.plus) return '+';
    if (c == loc.minus) return '-';
    if (c == loc.decimalPoint) return '.';
    if (c == loc.group) return ',';
    if (c == loc.exponent) return 'e';
    if (c == loc.listSeparator) return ';';
    if (c == loc.percent) return '%';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return static_cast<char>(c);
    return 0;
}

// Checks the group separators of a normalized number and removes them.
bool removeGroups(char* out) {
    int points = 0;
    bool pastIntegerPart = false;
    int n = 0;
    for (int i = 0; out[i]; ++i) {
        char c = out[i];
        if (c == '.') {
            if (++points > 1) return false;
            pastIntegerPart = true;
        } else if (c == 'e') {
            pastIntegerPart = true;
        } else if (c == ',') {
            // Each ',' needs a digit on both sides and must come before any point or exponent. The
            // digits after it, up to the end of the integer part, must number a multiple of three:
            // "1,234,567.5" counts 6, then 3, and becomes "1234567.5", while "12,34" fails.
            if (pastIntegerPart || i == 0 || !isDigit(out[i - 1]) || !isDigit(out[i + 1])) return false;
            int digits = 0;
            for (int j = i + 1; isDigit(out[j]) || out[j] == ','; ++j)
                if (out[j] != ',') ++digits;
            if (digits % 3 != 0) return false;
            continue;  // dropped
        }
        out[n++] = c;
    }
    out[n] = 0;
    return true;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above every allowed base, so any other character stops the digit loop.
    return 99;
}

// The integer grammar shared by the signed and unsigned forms: the
// magnitude and the sign, false for any failure.
bool parseInteger(const char* s, int base, bool isSigned, unsigned long long& magnitude, bool& negative) {
    magnitude = 0;
    negative = false;
    if (!s || base < 0 || base == 1 || base > 36) return false;
    while (isCSpace(*s)) ++s;
    if (*s == '+') {
        ++s;
    } else if (*s == '-') {
        if (!isSigned) return false;
        negative = true;
        ++s;
    }
    // Base 0 or 16 skips a "0x" prefix. Otherwise base 0 picks octal after a leading '0' and
    // decimal in all other cases, so "08" under base 0 stops at '8' and fails.
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    // A negative value may reach 2^63 so that LLONG_MIN parses; a positive signed value stops at
    // 2^63 - 1.
    unsigned long long limit = !isSigned ? ULLONG_MAX : negative ? 1ULL << 63 : (1ULL << 63) - 1;
    const char* first = s;
    for (; *s; ++s) {
        int d = digitValue(*s);
        if (d >= base) break;
        unsigned long long ud = static_cast<unsigned long long>(d);
        // Tests magnitude * base + d > limit without overflowing. With limit 9223372036854775807,
        // magnitude 922337203685477580 accepts d = 7, since (limit - 7) / 10 equals it, but
        // refuses d = 8, since (limit - 8) / 10 is one less.
        if (magnitude > (limit - ud) / static_cast<unsigned long long>(base)) return false;
        magnitude = magnitude * static_cast<unsigned long long>(base) + ud;
    }
    // Needs at least one digit and nothing after the digits; a bare "0x" fails.
    return s != first && *s == 0;
}

// The C locale for the C library's converter, whatever the process locale
// says about the decimal point. Made once and kept for the process.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Scans the decimal grammar at s and converts it; `overflow` tells a value
// beyond the double range from a text that holds no number.
double decimalToDouble(const char* s, const char** end, bool& ok, bool& overflow) {
    ok = false;
    overflow = false;
    if (end) *end = s;
    if (!s) return 0.0;
    const char* p = s;
    while (isCSpace(*p)) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    for (; isDigit(*p); ++p) ++digits;
    if (*p == '.')
        for (++p; isDigit(*p); ++p) ++digits;
    if (digits == 0) return 0.0;
    // The exponent is taken only with digits after it; "1e" ends before the 'e'.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (isDigit(*q)) {
            while (isDigit(*q)) ++q;
            p = q;
        }
    }
    if (end) *end = p;
    // The span is handed to the C library's converter, which rounds
    // correctly (round to nearest, ties to even) for any number of digits.
    std::string span(start, static_cast<size_t>(p - start));
    int savedErrno = errno;
    errno = 0;
    char* stop = nullptr;
    // Only when the C library ran out of memory making the locale does the
    // process locale get a say.
    locale_t loc = cLocale();
    double value = loc ? strtod_l(span.c_str(), &stop, loc) : std::strtod(span.c_str(), &stop);
    bool range = errno == ERANGE;
    errno = savedErrno;
    if (stop != span.c_str() + span.size()) return 0.0;
    // Only ERANGE with an infinite result counts as overflow; an underflow to a subnormal or zero
    // is still a good value.
    if (range && std::isinf(value)) {
        overflow = true;
        return value;
    }
    ok = true;
    return value;
}

template <typename T>
T failWith(bool* ok, const char* message, const unsigned char* text, const StrCur& size) {
    // With ok, the failure is silent and 0 is returned; without it, an Error carrying the input
    // text is thrown.
    if (ok) {
        *ok = false;
        return T(0);
    }
    Error e(Error::FormatError, message);
    if (text && size.bytes > 0) e.appendText(String(text, size), 2);
    throw e;
}

template <typename T>
T narrowed(long long value, bool good, bool* ok, const char* message, const unsigned char* text, const StrCur& size) {
    // A failed parse has already set ok false, so only 0 remains to return.
    if (!good) return T(0);
    if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long long>(std::numeric_limits<T>::max()))
        return failWith<T>(ok, message, text, size);
    return static_cast<T>(value);
}

template <typename T>
T narrowedUnsigned(unsigned long long value, bool good, bool* ok, const char* message, const unsigned char* text,
                   const StrCur& size) {
    if (!good) return T(0);
    if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return failWith<T>(ok, message, text, size);
    return static_cast<T>(value);
}

}  // namespace

bool numberToCLocale(const unsigned char* text, const StrCur& size, bool groups, char (&out)[256]) {
    out[0] = 0;
    if (!text || size.bytes <= 0) return false;
    const Internal::Locale& loc = Internal::locale();
    const unsigned limit = static_cast<unsigned>(size.bytes);
    const bool latin = size.isLatin();
    StrCur cur;
    Char c = cur.next(text, limit, latin);
    while (!c.isEnd() && Internal::isSpace(c)) c = cur.next(text, limit, latin);
    if (c.isEnd()) return false;
    int n = 0;
    for (; !c.isEnd(); c = cur.next(text, limit, latin)) {
        char mapped = normalizedChar(c, loc);
        if (!mapped) break;
        // The buffer keeps 255 characters and the terminator; a longer
        // number is refused rather than cut.
        if (n == 255) return false;
        out[n++] = mapped;
    }
    out[n] = 0;
    // After the first unmapped character only white space may follow: "1 2" stops at the space and
    // is refused at the '2'.
    for (; !c.isEnd(); c = cur.next(text, limit, latin))
        if (!Internal::isSpace(c)) return false;
    if (n == 0) return false;
    return groups ? removeGroups(out) : true;
}

long long bytearrayToLongLong(const char* text, int base, bool* ok) {
    unsigned long long magnitude;
    bool negative;
    bool good = parseInteger(text, base, true, magnitude, negative);
    if (ok) *ok = good;
    if (!good) return 0;
    if (!negative) return static_cast<long long>(magnitude);
    // 2^63 has no positive long long to negate, so it maps straight to LLONG_MIN.
    return magnitude == (1ULL << 63) ? LLONG_MIN : -static_cast<long long>(magnitude);
}

unsigned long long bytearrayToUnsLongLong(const char* text, int base, bool* ok) {
    unsigned long long magnitude;
    bool negative;
    bool good = parseInteger(text, base, false, magnitude, negative);
    if (ok) *ok = good;
    return good ? magnitude : 0;
}

double bytearrayToDouble(const char* text, bool* ok, bool* overflow) {
    if (overflow) *overflow = false;
    if (ok) *ok = false;
    if (!text) return 0.0;
    // The decimal scanner accepts no words, so these are matched whole first. numberToCLocale
    // lower-cases letters, so "NaN" in a string arrives here as "nan".
    if (std::strcmp(text, "nan") == 0) {
        if (ok) *ok = true;
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (std::strcmp(text, "inf") == 0 || std::strcmp(text, "+inf") == 0 || std::strcmp(text, "-inf") == 0) {
        if (ok) *ok = true;
        return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    const char* end = nullptr;
    bool good, tooLarge;
    double value = decimalToDouble(text, &end, good, tooLarge);
    if (tooLarge && overflow) *overflow = true;
    // An overflow is reported but still fails ok, as does any text left after the number.
    if (!good || *end != 0) return 0.0;
    if (ok) *ok = true;
    return value;
}

// Unlike bytearrayToDouble, the value comes back even when ok is false: +-inf on overflow and 0
// when no number is found, with end showing how far the scan went.
double qstrtod(const char* s, const char** end, bool* ok) {
    bool good, tooLarge;
    double value = decimalToDouble(s, end, good, tooLarge);
    if (ok) *ok = good;
    return value;
}

namespace Internal {

long long stringToLongLong(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups) {
    char buf[256];
    // Both failures go through failWith, so a null ok turns them into exceptions.
    if (!numberToCLocale(text, size, groups, buf))
        return failWith<long long>(ok, "numberToCLocale() : Convert to Long number failed : ", text, size);
    bool good;
    long long value = bytearrayToLongLong(buf, base, &good);
    if (!good) return failWith<long long>(ok, "bytearrayToDouble() : Convert to Long number failed : ", text, size);
    if (ok) *ok = true;
    return value;
}

unsigned long long stringToUnsLongLong(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups) {
    char buf[256];
    if (!numberToCLocale(text, size, groups, buf))
        return failWith<unsigned long long>(ok, "numberToCLocale() : Convert to Unsigned Long number failed : ", text,
                                            size);
    bool good;
    unsigned long long value = bytearrayToUnsLongLong(buf, base, &good);
    if (!good)
        return failWith<unsigned long long>(ok, "bytearrayToDouble() : Convert to Unsigned Long number failed : ", text,
                                            size);
    if (ok) *ok = true;
    return value;
}

double stringToDouble(const unsigned char* text, const StrCur& size, bool* ok, bool groups) {
    char buf[256];
    if (!numberToCLocale(text, size, groups, buf))
        return failWith<double>(ok, "numberToCLocale() : Convert to Double number failed : ", text, size);
    bool good;
    // No overflow flag is asked for, so a value beyond the double range fails like any other bad
    // text.
    double value = bytearrayToDouble(buf, &good, nullptr);
    if (!good) return failWith<double>(ok, "bytearrayToDouble() : Convert to Double number failed : ", text, size);
    if (ok) *ok = true;
    return value;
}

int toInt(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups) {
    bool good = true;
    // With ok null, a failed parse has already thrown and good stays true. With ok given, ok is
    // set here first, and narrowed may then turn it false when the value is out of range.
    long long v = stringToLongLong(text, size, base, ok ? &good : nullptr, groups);
    if (ok) *ok = good;
    return narrowed<int>(v, good, ok, "toInt() : Number is out of range : ", text, size);
}

unsigned int toUInt(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups) {
    bool good = true;
    unsigned long long v = stringToUnsLongLong(text, size, base, ok ? &good : nullptr, groups);
    if (ok) *ok = good;
    return narrowedUnsigned<unsigned int>(v, good, ok, "toUInt() : Number is out of range : ", text, size);
}

short toShort(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups) {
    bool good = true;
    long long v = stringToLongLong(text, size, base, ok ? &good : nullptr, groups);
    if (ok) *ok = good;
    // "70000" parses as a long long but lies outside short, so it fails here.
    return narrowed<short>(v, good, ok, "toShort() : Number is out of range : ", text, size);
}

unsigned short toUShort(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups) {
    bool good = true;
    unsigned long long v = stringToUnsLongLong(text, size, base, ok ? &good : nullptr, groups);
    if (ok) *ok = good;
    return narrowedUnsigned<unsigned short>(v, good, ok, "toUShort() : Number is out of range : ", text, size);
}

bool toBool(const unsigned char* text, const StrCur& size, bool* ok) {
    // The raw bytes are compared, not the normalized text, and the length must match exactly, so "
    // true" or "yes" fails while "ON" passes.
    static const char* const trueWords[] = {"true", "on", "1", "t"};
    static const char* const falseWords[] = {"false", "off", "0", "f"};
    if (text && size.bytes > 0) {
        const char* t = reinterpret_cast<const char*>(text);
        size_t n = static_cast<size_t>(size.bytes);
        auto matches = [&](const char* word) { return std::strlen(word) == n && strncasecmp(t, word, n) == 0; };
        for (const char* w : trueWords)
            if (matches(w)) {
                if (ok) *ok = true;
                return true;
            }
        for (const char* w : falseWords)
            if (matches(w)) {
                if (ok) *ok = true;
                return false;
            }
    }
    return failWith<bool>(ok, "Convert to Bool failed : ", text, size);
}

}  // namespace Internal

}  // namespace Kolm
