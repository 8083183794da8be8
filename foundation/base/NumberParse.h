#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// Text to numbers. Every parser of the library reads numbers through
// numberToCLocale first, so that one strict grammar serves all callers
// whatever the process locale is. `ok` may be null wherever it appears.

// Normalizes a number written with the library's fixed locale into plain
// ASCII: leading white space skipped, digits, sign, point, exponent and
// letters mapped (letters to lower case), the group separator (apostrophe)
// to ','. Only white space may follow the number. With `groups` the ','
// are checked (between digits, each a multiple of three digits before the
// point or exponent) and removed; without, they stay and make the later
// parse fail. False for an empty text, a bad group or a normalized form
// that does not fit the 255 characters of `out`.
KOLM_API bool numberToCLocale(const unsigned char* text, const StrCur& size, bool groups, char (&out)[256]);

// C texts in the C library's syntax: leading white space, an optional sign
// ('-' fails for the unsigned form), then digits of `base` (0: decimal,
// '0x' hexadecimal, '0' octal; 16 also skips '0x'). Overflow, a bad base,
// no digits or anything after the digits give 0 with `ok` false.
KOLM_API long long bytearrayToLongLong(const char* text, int base, bool* ok);
KOLM_API unsigned long long bytearrayToUnsLongLong(const char* text, int base, bool* ok);
// "nan", "inf", "+inf", "-inf", or a decimal number correctly rounded to
// the nearest double. Anything left over gives 0 with `ok` false; so does a
// value too large for a double, which also sets `overflow`. A value too
// small for a double gives the nearest subnormal or zero, as an exact
// decimal-to-binary rounding must.
KOLM_API double bytearrayToDouble(const char* text, bool* ok, bool* overflow = nullptr);
// The decimal number at the start of `s` (after white space): sign, digits,
// point, digits, exponent. `end` receives where the number ends (`s` when
// there is none). On overflow the result is +-HUGE_VAL with `ok` false.
KOLM_API double qstrtod(const char* s, const char** end, bool* ok);

namespace Internal {

// Normalize, then parse. With a null `ok` a failure throws Error 6008 whose
// text names the failed step and ends with the input text.
KOLM_API long long stringToLongLong(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups);
KOLM_API unsigned long long stringToUnsLongLong(const unsigned char* text, const StrCur& size, int base, bool* ok,
                                                bool groups);
KOLM_API double stringToDouble(const unsigned char* text, const StrCur& size, bool* ok, bool groups);

// The same, range-checked for the narrower type (0 and `ok` false, or
// Error 6008 "...number is out of range : <text>" without `ok`).
KOLM_API int toInt(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups);
KOLM_API unsigned int toUInt(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups);
KOLM_API short toShort(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups);
KOLM_API unsigned short toUShort(const unsigned char* text, const StrCur& size, int base, bool* ok, bool groups);

// "true", "on", "1", "t" and "false", "off", "0", "f", compared with the
// whole text ignoring case.
KOLM_API bool toBool(const unsigned char* text, const StrCur& size, bool* ok);

}  // namespace Internal

}  // namespace Kolm
