#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

namespace Internal {

// The closing partner of a bracket character: '"', '%' and '\'' close
// themselves, ( ) < > [ ] { } pair up. Any other character throws
// Error 6005 "Invalid bracket : <c>".
KOLM_API Char bracketPartner(Char opener);
// 1 when ch is one of `openers`, -1 when it closes one of them, 0 otherwise.
KOLM_API int lookForBracket(Char ch, const char* openers);
// From `cursor`, finds the first `opener` and its matching closer (nesting
// counted for pairs of two different characters). Returns the opener's
// position and leaves `cursor` after the closer; none() when no opener
// follows. An unmatched opener throws Error 6005.
KOLM_API StrCur bracketSect(const unsigned char* text, const StrCur& size, StrCur& cursor, Char opener);
// The next whitespace-separated word from `cursor`, a word that starts with
// one of `openers` running to its matching closer, blanks included (and
// `bracketed` set). Returns the word's start and leaves `cursor` after it;
// none() at the end of the text.
KOLM_API StrCur nextWord(const unsigned char* text, const StrCur& size, StrCur& cursor, const char* openers, bool& bracketed);

}  // namespace Internal

// Reads the words of a text one by one (see Internal::nextWord).
class KOLM_API ItStringWords {
public:
    enum : unsigned { SkipEmpty = 1, KeepBrackets = 2 };

    ItStringWords(const String& text, const char* openers, unsigned flags = 0);

    // The next word, or false at the end of the text.
    bool next(String& word);

    static StringList splitToWords(const String& text, const char* openers, unsigned flags = 0);

private:
    String m_text;
    const char* m_openers;
    unsigned m_flags;
    StrCur m_cursor;
};

}  // namespace Kolm
