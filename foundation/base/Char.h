#pragma once

#include <cstdint>

#include "foundation/base/Export.h"

namespace Kolm {

// One Unicode code point with its properties. 0xFFFFFE is the end marker that
// stepping and reading functions return when there is no character.
class KOLM_API Char {
public:
    static constexpr uint32_t EndMarker = 0xFFFFFE;

    // General categories, in the order the property tables use.
    enum Category {
        Mark_NonSpacing = 0, Mark_SpacingCombining, Mark_Enclosing,
        Number_DecimalDigit, Number_Letter, Number_Other,
        Separator_Space, Separator_Line, Separator_Paragraph,
        Other_Control, Other_Format, Other_Surrogate, Other_PrivateUse, Other_NotAssigned,
        Letter_Uppercase, Letter_Lowercase, Letter_Titlecase, Letter_Modifier, Letter_Other,
        Punctuation_Connector, Punctuation_Dash, Punctuation_Open, Punctuation_Close,
        Punctuation_InitialQuote, Punctuation_FinalQuote, Punctuation_Other,
        Symbol_Math, Symbol_Currency, Symbol_Modifier, Symbol_Other
    };

    constexpr Char() : m_ucs(0) {}
    constexpr Char(uint32_t ucs) : m_ucs(ucs) {}  // NOLINT: a code point is a Char

    constexpr uint32_t unicode() const { return m_ucs; }
    constexpr operator uint32_t() const { return m_ucs; }
    constexpr bool isEnd() const { return m_ucs == EndMarker; }

    // Case mapping through the Unicode tables; the end marker passes unchanged.
    Char lower() const;
    Char upper() const;

    // Writes the UTF-8 form (1..4 bytes, up to 0x1FFFFF) and returns the byte
    // count; above 0x1FFFFF throws errBadCharacter "Char::utf8()".
    int utf8(unsigned char* out) const;

    // Through the platform's single-character conversion.
    char toAscii() const;
    static Char fromAscii(char c);

    // Property queries over the generated tables (foundation/base/UnicodeTables.h
    // names the values); code points above 0x10FFFF give the fallback shown.
    static int category(uint32_t ucs);          // 13 (Cn) above 0x10FFFF
    static int direction(uint32_t ucs);         // 0 (UnicodeTables::Direction)
    static int joiningType(uint32_t ucs);       // 0 (UnicodeTables::JoiningType)
    static int joining(uint32_t ucs);           // 0 (UnicodeTables::Joining, coarse)
    static int combiningClass(uint32_t ucs);    // 0
    static uint32_t mirroredChar(uint32_t ucs); // ucs
    static bool hasMirrored(uint32_t ucs);      // false
    static int decompositionTag(uint32_t ucs);  // 0 (UnicodeTables::DecompositionTag)
    static int digitValue(uint32_t ucs);        // -1; 0-9 for digits of any kind (², ①)
    // Case mappings give one code point; a character whose mapping is longer
    // (ß to SS) maps to itself.
    static uint32_t toLower(uint32_t ucs);
    static uint32_t toUpper(uint32_t ucs);
    static uint32_t toTitleCase(uint32_t ucs);
    static uint32_t toCaseFolded(uint32_t ucs);
    static int script(uint32_t ucs);            // 0 (UnicodeTables::Script_Unknown)
    static int unicodeVersion(uint32_t ucs);    // 0 (UnicodeTables::Version)
    static int currentUnicodeVersion();         // the tables' version in that numbering

    // Class tests: ranges of the category numbering; all false above 0x10FFFF.
    static bool isMark(uint32_t ucs);                  // 0-2
    static bool isNumber_helper(uint32_t ucs);         // 3-5
    static bool isSpace_helper(uint32_t ucs);          // 6-8
    static bool isLetter_helper(uint32_t ucs);         // 14-18
    static bool isLetterOrNumber_helper(uint32_t ucs); // 3-5, 14-18
    static bool isPunct(uint32_t ucs);                 // 19-25
    static bool isSymbol(uint32_t ucs);                // 26-29
    static bool isPrint(uint32_t ucs);                 // not 9-13

private:
    uint32_t m_ucs;
};

}  // namespace Kolm
