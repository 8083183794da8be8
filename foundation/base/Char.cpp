/*
 * Wraps one 32-bit code point. Case mapping and property queries forward to the UnicodeTables
 * lookups, and the class tests turn one category lookup into a range check over the Category
 * numbering. utf8() encodes by hand, and the ASCII conversions use the C library's
 * locale-dependent single-byte functions. No state is kept between calls.
 */
#include "foundation/base/Char.h"

#include <cstdio>
#include <cwchar>

#include "foundation/base/Error.h"
#include "foundation/base/UnicodeTables.h"

namespace Kolm {

namespace {

constexpr uint32_t MaxUtf8 = 0x1FFFFF;  // the largest value four UTF-8 bytes carry

// Each class test relies on its categories forming one contiguous run in the Category enum, so one
// lower and one upper bound cover the whole class.
bool inCategories(uint32_t ucs, int first, int last) {
    // Code points beyond the Unicode range answer category Cn, which lies
    // outside every range the class tests ask for.
    int c = UnicodeTables::category(ucs);
    return c >= first && c <= last;
}

}  // namespace

Char Char::lower() const {
    return Char(UnicodeTables::lower(m_ucs));
}

Char Char::upper() const {
    return Char(UnicodeTables::upper(m_ucs));
}

// The caller's buffer must hold four bytes, because the length is known only after the branch.
// Example: 0xE9 takes the two-byte branch, 0xC0|3 and 0x80|0x29, giving C3 A9; 0x20AC takes the
// three-byte branch, giving E2 82 AC.
int Char::utf8(unsigned char* out) const {
    uint32_t c = m_ucs;
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    // Values from 0x110000 up to MaxUtf8 still encode here, in four bytes; only larger values
    // throw.
    if (c <= MaxUtf8) {
        out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 4;
    }
    throw errBadCharacter("Char::utf8()");
}

char Char::toAscii() const {
    // The end marker reads as a NUL byte without going through the conversion.
    if (m_ucs == EndMarker)
        return 0;
    // wint_t holds every 32-bit value here, so nothing is cut before the call.
    int byte = std::wctob(static_cast<wint_t>(m_ucs));
    // EOF means the current locale has no single-byte form. The thrown text then reads, for
    // example, "toAscii() 233", because operator<< joins a number with one space.
    if (byte == EOF) {
        Error e(1, "toAscii()");
        e << static_cast<int>(m_ucs);
        throw e;
    }
    return static_cast<char>(byte);
}

Char Char::fromAscii(char c) {
    // Going through unsigned char keeps bytes above 0x7F positive; a plain char could be negative
    // and reach btowc as EOF.
    unsigned char byte = static_cast<unsigned char>(c);
    wint_t wc = std::btowc(byte);
    if (wc == WEOF) {
        Error e(1, "fromAscii()");
        e << static_cast<int>(byte);
        throw e;
    }
    return Char(static_cast<uint32_t>(wc));
}

int Char::category(uint32_t ucs) { return UnicodeTables::category(ucs); }
int Char::direction(uint32_t ucs) { return UnicodeTables::direction(ucs); }
int Char::joiningType(uint32_t ucs) { return UnicodeTables::joiningType(ucs); }
int Char::joining(uint32_t ucs) { return UnicodeTables::joining(ucs); }
int Char::combiningClass(uint32_t ucs) { return UnicodeTables::combiningClass(ucs); }
uint32_t Char::mirroredChar(uint32_t ucs) { return UnicodeTables::mirroredChar(ucs); }
bool Char::hasMirrored(uint32_t ucs) { return UnicodeTables::mirrored(ucs); }
int Char::decompositionTag(uint32_t ucs) { return UnicodeTables::decompositionTag(ucs); }
int Char::digitValue(uint32_t ucs) { return UnicodeTables::digitValue(ucs); }
uint32_t Char::toLower(uint32_t ucs) { return UnicodeTables::lower(ucs); }
uint32_t Char::toUpper(uint32_t ucs) { return UnicodeTables::upper(ucs); }
uint32_t Char::toTitleCase(uint32_t ucs) { return UnicodeTables::title(ucs); }
uint32_t Char::toCaseFolded(uint32_t ucs) { return UnicodeTables::caseFolded(ucs); }
int Char::script(uint32_t ucs) { return UnicodeTables::script(ucs); }
int Char::unicodeVersion(uint32_t ucs) { return UnicodeTables::unicodeVersion(ucs); }
int Char::currentUnicodeVersion() { return UnicodeTables::CurrentVersion; }

bool Char::isMark(uint32_t ucs) { return inCategories(ucs, Mark_NonSpacing, Mark_Enclosing); }

bool Char::isNumber_helper(uint32_t ucs) {
    return inCategories(ucs, Number_DecimalDigit, Number_Other);
}

bool Char::isSpace_helper(uint32_t ucs) {
    return inCategories(ucs, Separator_Space, Separator_Paragraph);
}

bool Char::isLetter_helper(uint32_t ucs) {
    return inCategories(ucs, Letter_Uppercase, Letter_Other);
}

bool Char::isLetterOrNumber_helper(uint32_t ucs) {
    return isLetter_helper(ucs) || isNumber_helper(ucs);
}

bool Char::isPunct(uint32_t ucs) {
    return inCategories(ucs, Punctuation_Connector, Punctuation_Other);
}

bool Char::isSymbol(uint32_t ucs) { return inCategories(ucs, Symbol_Math, Symbol_Other); }

bool Char::isPrint(uint32_t ucs) {
    // Returns false before the lookup; the lookup would answer Cn there, which also falls in the
    // excluded run 9-13.
    if (ucs > UnicodeTables::MaxCodePoint)
        return false;
    // Spaces and separators (6-8) count as printable; control, format, surrogate, private-use and
    // unassigned code points do not.
    return !inCategories(ucs, Other_Control, Other_NotAssigned);
}

}  // namespace Kolm
