#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/Char.h"
#include "foundation/base/String.h"

namespace Kolm {

// A parsed number format specification such as "%02d", ".6g" or "'d".
struct KOLM_API FormatInfo {
    enum Flags : int32_t {
        Alternate = 1,   // '#'
        ZeroPad = 2,     // '0'
        LeftAdjust = 4,  // '-'
        Blank = 8,       // ' '
        Plus = 16,       // '+'
        Grouping = 32,   // '\''
        UpperCase = 64,  // set by E, F, G, X
    };
    enum Form : int32_t { Exponent = 0, Fixed = 1, General = 2 };

    int32_t flags = 0;
    int32_t form = General;
    int32_t base = 10;
    int32_t width = 0;
    int32_t precision = -1;  // -1: not given

    static FormatInfo integerDefaults() { return FormatInfo(); }
    static FormatInfo doubleDefaults() {
        FormatInfo f;
        f.precision = 6;
        return f;
    }
};

// Reads fmt into info; false (and info untouched) when it is not a valid
// specification. A null or empty fmt is not valid and so keeps the defaults.
KOLM_API bool parseFormat(FormatInfo& info, const char* fmt);

namespace Internal {

// The number characters: a fixed C locale, so texts written by one machine
// read the same on every other.
struct KOLM_API Locale {
    Char zero = '0';
    Char plus = '+';
    Char minus = '-';
    Char decimalPoint = '.';
    Char group = '\'';
    Char exponent = 'e';
    Char listSeparator = ';';
    Char percent = '%';
};
KOLM_API const Locale& locale();

KOLM_API String longLongToString(long long value, const char* fmt);
KOLM_API String unsLongLongToString(unsigned long long value, const char* fmt);
KOLM_API String doubleToString(double value, const char* fmt);

}  // namespace Internal

}  // namespace Kolm
