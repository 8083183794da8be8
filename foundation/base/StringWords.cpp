/*
 * Splits a text into blank-separated words, where a word that starts with one of the given opener
 * characters runs to its matching closer and may hold blanks. The Internal functions step StrCur
 * cursors one character at a time, decoding in Latin or UTF-8 mode as the size's isLatin flag
 * says. ItStringWords keeps one cursor across calls to nextWord and cuts each word from its own
 * copy of the text. A missing closer, or a closer met inside a plain word, throws
 * errInvalidArgument.
 */
#include "foundation/base/StringWords.h"

#include "foundation/base/Error.h"

namespace Kolm {

namespace Internal {

Char bracketPartner(Char opener) {
    switch (opener.unicode()) {
        case '"': case '%': case '\'': return opener;
        case '(': return Char(')');
        case '<': return Char('>');
        case '[': return Char(']');
        case '{': return Char('}');
        default: break;
    }
    throw errInvalidArgument("Invalid bracket") << opener;
}

int lookForBracket(Char ch, const char* openers) {
    if (!openers) return 0;
    int n = 0;
    while (openers[n]) ++n;
    // Every listed character must be a valid opener, or bracketPartner throws. The opener test
    // comes before the partner test, so a self-closing '"', '%' or '\'' counts as an opener (1).
    for (int i = n - 1; i >= 0; --i) {
        Char opener(static_cast<unsigned char>(openers[i]));
        if (ch == opener) return 1;
        if (ch == bracketPartner(opener)) return -1;
    }
    return 0;
}

StrCur bracketSect(const unsigned char* text, const StrCur& size, StrCur& cursor, Char opener) {
    Char closer = bracketPartner(opener);
    unsigned limit = static_cast<unsigned>(size.bytes);
    bool latin = size.isLatin();
    StrCur c = cursor;
    StrCur start = StrCur::none();
    for (;;) {
        StrCur here = c;
        Char x = c.next(text, limit, latin);
        if (x.isEnd()) return StrCur::none();
        if (x == opener) {
            start = here;
            break;
        }
    }
    int depth = 1;
    for (;;) {
        Char x = c.next(text, limit, latin);
        if (x.isEnd()) throw errInvalidArgument(String("Closing bracket missed : ") + closer);
        // The closer is tested first, so for a self-closing opener the next copy ends the section
        // and depth never passes 1.
        if (x == closer) {
            if (--depth == 0) break;
        } else if (x == opener) {
            ++depth;
        }
    }
    // The cursor moves only on success; a none() result or a throw leaves the caller's cursor
    // where it was.
    cursor = c;
    return start;
}

StrCur nextWord(const unsigned char* text, const StrCur& size, StrCur& cursor, const char* openers, bool& bracketed) {
    bracketed = false;
    unsigned limit = static_cast<unsigned>(size.bytes);
    bool latin = size.isLatin();
    StrCur c = cursor;
    StrCur start;
    Char x;
    for (;;) {
        start = c;
        x = c.next(text, limit, latin);
        if (x.isEnd()) {
            // At the end, the cursor rests past any trailing blanks, so later calls return none()
            // at once.
            cursor = start;
            return StrCur::none();
        }
        if (!isSpace(x)) break;
    }
    if (lookForBracket(x, openers) == 1) {
        Char opener = x, closer = bracketPartner(x);
        int depth = 1;
        while (depth > 0) {
            Char y = c.next(text, limit, latin);
            if (y.isEnd()) throw errInvalidArgument("Closing bracket missed") << String(openers);
            if (y == closer)
                --depth;
            else if (y == opener)
                ++depth;
        }
        bracketed = true;
        cursor = c;
        return start;
    }
    for (;;) {
        // Each character of a plain word is checked, the first one included: with openers "()" the
        // text "ab) c" throws at ')'.
        if (lookForBracket(x, openers) == -1)
            throw errInvalidArgument(String("Closing bracket is found before opening one: ") + x);
        StrCur here = c;
        x = c.next(text, limit, latin);
        if (x.isEnd() || isSpace(x)) {
            // The cursor stops before the blank, which the next call skips.
            cursor = here;
            return start;
        }
    }
}

}  // namespace Internal

ItStringWords::ItStringWords(const String& text, const char* openers, unsigned flags)
    : m_text(text), m_openers(openers), m_flags(flags) {}

bool ItStringWords::next(String& word) {
    for (;;) {
        bool bracketed = false;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_text.constData());
        StrCur start = Internal::nextWord(p, m_text.size(), m_cursor, m_openers, bracketed);
        if (start.isNone()) return false;
        StrCur count = m_cursor - start;
        if (bracketed && !(m_flags & KeepBrackets)) {
            // Lose the opener and the closer, each one character.
            StrCur inner = start.winded(p, 1, m_text.byteSize(), m_text.isLatin());
            StrCur last = m_cursor.unwinded(p, 1, m_text.isLatin());
            // For "()" both inner and last sit at offset 1, so the word is empty.
            word = last.bytes > inner.bytes ? m_text.part(inner, last - inner) : String(0);
        } else {
            word = m_text.part(start, count);
        }
        // The cursor has already moved past the empty word, so the loop moves on.
        if (word.isEmpty() && (m_flags & SkipEmpty)) continue;
        return true;
    }
}

StringList ItStringWords::splitToWords(const String& text, const char* openers, unsigned flags) {
    StringList out;
    ItStringWords it(text, openers, flags);
    String word;
    while (it.next(word)) out.push_back(word);
    return out;
}

}  // namespace Kolm
