/*
 * Implements the UTF-8 text type. StrCur cursors pair a byte offset with a character count and
 * step through text in either direction. The Internal functions measure, compare, search and
 * convert raw byte ranges given as a pointer plus a StrCur size. String keeps its bytes either
 * inline or in a copy-on-write CowBuffer, which slices made by part() share at an offset. Every
 * String method hands its pointer and size to those Internal functions, and any write first goes
 * through xReserve or xMakePrivate so the bytes are private. A null String (size StrCur::none())
 * is kept apart from an empty one (String(0)), and several functions return one or the other on
 * purpose.
 */
#include "foundation/base/String.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/base/Error.h"
#include "foundation/base/NumberFormat.h"
#include "foundation/base/BusyLock.h"

namespace Kolm {

namespace {

// The value every stepping function returns when no character is left; the search and conversion
// loops all stop on it.
constexpr uint32_t EndMarker = Char::EndMarker;

// Reading bytes as unsigned lets tests such as `>= 0x80` and the lead masks work without sign
// extension.
inline const unsigned char* uc(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Search folds the needle and the text through this one helper, so both sides are lowered the same
// way when case is ignored.
inline Char lowerOf(Char c, bool caseSensitive) { return caseSensitive ? c : c.lower(); }

// Sizes are 32-bit: a text that would not fit is refused before anything
// is written, instead of wrapping around. Callers compute the size in 64
// bits and pass it here before they allocate.
int checkedSize(int64_t bytes) {
    // The bound is INT32_MAX - 1 because sizes exclude the terminator: bytes + 1 must still fit an
    // int when the storage is allocated.
    if (bytes < 0 || bytes > INT32_MAX - 1) throw errMemAllocFailed() << LatinConst("String: text too long");
    return static_cast<int>(bytes);
}

// The last code point UTF-8 (and UTF-16) can carry. Four UTF-8 bytes could
// spell values up to 0x1FFFFF, but those are not characters: a lead byte
// from 0xF5 up, or 0xF4 followed by 0x90 or more, never starts a valid
// sequence.
constexpr uint32_t MaxCodePoint = 0x10FFFF;
constexpr unsigned char FirstBadLead = 0xF5;

// The UTF-8 form of a code point that goes into a text; the encoder itself
// writes values up to 0x1FFFFF, which no text may hold.
int textUtf8(Char c, unsigned char* out) {
    // The check comes before encoding, so a value above U+10FFFF never reaches a text's bytes.
    if (c.unicode() > MaxCodePoint) throw errBadCharacter("Char::utf8()");
    return c.utf8(out);
}

}  // namespace

// ---------------------------------------------------------------------------
// LatinChar, StrCur, StringReader

LatinChar::LatinChar(char c) : m_c(c) {
    // Only 0x00..0x7F are accepted; the error carries the offending byte's value as an int.
    if (static_cast<unsigned char>(c) >= 0x80) {
        Error e(1, "LatinChar::LatinChar");
        e << static_cast<int>(static_cast<unsigned char>(c));
        throw e;
    }
}

// Takes both counts of the reader's cursor, so the pair stays in step.
StrCur::StrCur(const StringReader& reader) : bytes(reader.cur.bytes), chars(reader.cur.chars) {}

// The lead's bit pattern gives the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
// gives 3, and 11110xxx gives 4 when below 0xF5. For example 0xE2 & 0xF0 == 0xE0 gives 3. A
// continuation byte (10xxxxxx) or a higher lead throws with the byte's value.
int StrCur::chnum(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0 && lead < FirstBadLead) return 4;
    Error e(1, "_chnum(), char=");
    e << static_cast<int>(lead);
    throw e;
}

Char StrCur::next(const unsigned char* text, unsigned limit, bool latin) {
    // A negative offset or one at or past the limit yields the end marker and leaves the cursor
    // unchanged, so repeated calls at the end keep returning it.
    if (bytes < 0 || static_cast<unsigned>(bytes) >= limit) return Char(EndMarker);
    unsigned char lead = text[bytes];
    // With `latin` set, every byte is taken as one character without looking at its bits.
    if (latin || lead < 0x80) {
        ++bytes;
        ++chars;
        return Char(lead);
    }
    int n = chnum(lead);
    // A sequence cut off by the limit ends the text instead of yielding part of a character, and
    // the cursor does not move.
    if (static_cast<unsigned>(bytes) + static_cast<unsigned>(n) > limit) return Char(EndMarker);
    // The mask keeps the lead's payload bits: n=2 gives 0x1F, n=3 gives 0x0F, n=4 gives 0x07. For
    // C3 A9 this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = lead & (0xFFu >> (n + 1));
    for (int i = 1; i < n; ++i) {
        unsigned char b = text[bytes + i];
        // After 0xF4 a byte from 0x90 up would go past U+10FFFF: it breaks
        // the sequence like a byte that is no continuation at all.
        if ((b & 0xC0) != 0x80 || (i == 1 && lead == 0xF4 && b >= 0x90)) {
            // Only the lead is consumed: the byte that broke the sequence
            // may well start the next character.
            ++bytes;
            ++chars;
            return Char('?');
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // A whole sequence moves the byte offset by its length but the character count by one.
    bytes += n;
    ++chars;
    return Char(cp);
}

Char StrCur::prev(const unsigned char* text, bool latin) {
    // Stepping back from the start turns the cursor into none; unwinded and lastIndexOf rely on
    // that to notice that they ran off the start.
    if (bytes <= 0) {
        *this = none();
        return Char(EndMarker);
    }
    // With `latin` set, one byte back is one character back.
    if (latin) {
        --bytes;
        --chars;
        return Char(text[bytes]);
    }
    // Walks back over continuation bytes to the candidate lead. A fourth continuation byte in a
    // row cannot belong to any one character, so it throws.
    int lead = bytes - 1;
    while (lead > 0 && (text[lead] & 0xC0) == 0x80) {
        if (bytes - lead >= 4) throw errBadCharacter();
        --lead;
    }
    // The probe decodes forward from the candidate lead, limited to the current offset. Only when
    // it lands exactly here did a whole character lie behind the cursor.
    StrCur probe(lead, chars - 1);
    Char c = Char(EndMarker);
    // When the candidate is still a continuation byte (only possible at offset 0) or a refused
    // lead, nothing is decoded: the probe stays put and the '?' branch below is taken.
    if ((text[lead] & 0xC0) != 0x80 && text[lead] < FirstBadLead) c = probe.next(text, static_cast<unsigned>(bytes), false);
    if (probe.bytes != bytes) {
        // Not a whole sequence behind us: step back over one byte only, as
        // forward stepping would have read it.
        --bytes;
        --chars;
        return Char('?');
    }
    // A whole character: the byte offset jumps to its lead, the count drops by one.
    bytes = lead;
    --chars;
    return c;
}

// Reads the character at the cursor without moving it. It throws when the cursor sits inside a
// sequence or on a lead chnum refuses. The limit of unsigned(-1) sets no bound, so the sequence is
// read as far as its lead says.
Char StrCur::get(const unsigned char* text) const {
    unsigned char lead = text[bytes];
    if ((lead & 0xC0) == 0x80 || lead >= FirstBadLead) throw errBadCharacter();
    StrCur probe(*this);
    return probe.next(text, static_cast<unsigned>(-1), false);
}

// Measures up to `limit` bytes and `maxChars` characters (a negative value means no bound for
// either), stopping earlier at a zero byte.
StrCur StrCur::size(const unsigned char* text, int limit, int maxChars) {
    StrCur c;
    if (!text) return c;
    // Fast path: with only a byte bound and no byte of 0x80 or above, bytes and characters are the
    // same count, cut at the first zero byte.
    if (limit >= 0 && maxChars < 0 && Internal::isStrLatin(text, limit)) {
        const void* zero = std::memchr(text, 0, static_cast<size_t>(limit));
        int n = zero ? static_cast<int>(static_cast<const unsigned char*>(zero) - text) : limit;
        return StrCur(n, n);
    }
    try {
        // With limit < 0 the unsigned cast gives the largest value, so only the zero byte stops
        // the walk. A sequence cut by the limit makes next() return the end marker, and the size
        // stops before it.
        while ((limit < 0 || c.bytes < limit) && (maxChars < 0 || c.chars < maxChars) && text[c.bytes] != 0) {
            if (c.next(text, static_cast<unsigned>(limit), false).isEnd()) break;
        }
    } catch (Error& e) {
        int n = limit;
        if (n < 0) n = static_cast<int>(std::strlen(reinterpret_cast<const char*>(text)));
        e.appendText(String("utf8.size().dump: ") + Internal::dumpBuffer(text, n), 2);
        throw;
    }
    return c;
}

// Moves n characters forward; a negative n moves back. The result is none when the text ends first
// or when this cursor is none. Latin example: (3,3) wound 2 in 10 bytes gives (5,5), while wound 8
// gives none, since 11 > 10.
StrCur StrCur::winded(const unsigned char* text, int n, int byteSize, bool latin) const {
    if (isNone()) return none();
    if (n < 0) return unwinded(text, -n, latin);
    if (latin) return bytes + n > byteSize ? none() : StrCur(bytes + n, chars + n);
    StrCur c(*this);
    for (int i = 0; i < n; ++i)
        if (c.next(text, static_cast<unsigned>(byteSize), false).isEnd()) return none();
    return c;
}

// Mirror of winded. Unwinding to exactly offset 0 succeeds, because prev() only fails when it
// starts at offset 0 or below.
StrCur StrCur::unwinded(const unsigned char* text, int n, bool latin) const {
    if (isNone()) return none();
    if (n < 0) return winded(text, -n, INT_MAX, latin);
    if (latin) return bytes - n < 0 ? none() : StrCur(bytes - n, chars - n);
    StrCur c(*this);
    for (int i = 0; i < n; ++i) {
        c.prev(text, false);
        if (c.isNone()) return none();
    }
    return c;
}

// A reader whose search failed counts as at the end, as does one whose cursor reached the byte
// size.
bool StringReader::atEnd() const { return !found() || cur.bytes >= str->byteSize(); }

// Past the end this gives the end marker instead of reading past the text.
Char StringReader::get() const {
    if (atEnd()) return Char(EndMarker);
    return cur.get(uc(str->constData()));
}

// Steps with the string's own byte size as limit and its latin flag, so a reader never leaves the
// text.
Char StringReader::next() {
    if (!found()) return Char(EndMarker);
    return cur.next(uc(str->constData()), static_cast<unsigned>(str->byteSize()), str->isLatin());
}

// Steps back with the string's latin flag; at the start the cursor becomes none.
Char StringReader::prev() {
    if (!found()) return Char(EndMarker);
    return cur.prev(uc(str->constData()), str->isLatin());
}

// ---------------------------------------------------------------------------
// Internal byte-level functions

namespace Internal {

// Code points 9..13 (tab to carriage return) and 32 are handled inline, as are 0x85 and 0xA0. The
// end marker never counts as space; everything else goes to Char's helper.
bool isSpace(uint32_t c) {
    if (c < 0x80) return (c >= 9 && c <= 13) || c == 32;
    if (c == 0x85 || c == 0xA0) return true;
    if (c == EndMarker) return false;
    return Char::isSpace_helper(c);
}

// An aligned word never crosses a page boundary, so reading the whole word
// that holds the terminator is safe even where it runs past the string's
// last byte; the address sanitizer cannot know that and is told to look away.
typedef uint32_t __attribute__((may_alias)) AliasedWord;

// Returns the byte length up to the first zero and sets isLatin false once any byte has its top
// bit. A null pointer gives 0 with isLatin true.
__attribute__((no_sanitize("address")))
int strlen(const char* text, bool& isLatin) {
    isLatin = true;
    if (!text) return 0;
    const char* p = text;
    // Byte by byte up to a word boundary, then a word at a time: a word
    // holds a zero byte when (w - 0x01..) & ~w & 0x80.. is non-zero.
    while (reinterpret_cast<uintptr_t>(p) % sizeof(uint32_t)) {
        if (!*p) return static_cast<int>(p - text);
        if (static_cast<unsigned char>(*p) & 0x80) isLatin = false;
        ++p;
    }
    // The word loop ends at the first word holding a zero. That word's bytes are not tested for
    // the top bit here; the tail loop below tests them up to the zero only.
    for (;;) {
        uint32_t w = *reinterpret_cast<const AliasedWord*>(p);
        // Example: w = 0x41004142 gives (0x3FFF4041 & 0xBEFFBEBD) & 0x80808080 = 0x00800000, so a
        // zero byte is flagged; a word of non-zero bytes gives 0.
        if ((w - 0x01010101u) & ~w & 0x80808080u) break;
        if (w & 0x80808080u) isLatin = false;
        p += sizeof w;
    }
    // Finishes byte by byte inside the word that holds the zero, so the length and isLatin both
    // stop exactly at it.
    while (*p) {
        if (static_cast<unsigned char>(*p) & 0x80) isLatin = false;
        ++p;
    }
    return static_cast<int>(p - text);
}

// True for null or n <= 0. The memcpy reads each word without alignment or aliasing concerns and
// never past bytes + n.
bool isStrLatin(const unsigned char* bytes, int n) {
    if (!bytes || n <= 0) return true;
    const unsigned char* p = bytes;
    const unsigned char* end = bytes + n;
    while (p < end && reinterpret_cast<uintptr_t>(p) % sizeof(uint32_t)) {
        if (*p & 0x80) return false;
        ++p;
    }
    for (; end - p >= 4; p += 4) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        if (w & 0x80808080u) return false;
    }
    for (; p < end; ++p)
        if (*p & 0x80) return false;
    return true;
}

// Uses the same lead lengths as chnum. It gives false for a refused lead, a sequence cut off by n,
// a byte that is not a continuation where one is due, or 0xF4 followed by 0x90 or more.
bool checkUTf8(const unsigned char* bytes, int n) {
    for (int i = 0; i < n;) {
        unsigned char lead = bytes[i];
        int len = 0;
        if (lead < 0x80) len = 1;
        else if ((lead & 0xE0) == 0xC0) len = 2;
        else if ((lead & 0xF0) == 0xE0) len = 3;
        else if ((lead & 0xF8) == 0xF0 && lead < FirstBadLead) len = 4;
        if (len == 0 || i + len > n) return false;
        for (int k = 1; k < len; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        if (lead == 0xF4 && bytes[i + 1] >= 0x90) return false;
        i += len;
    }
    return true;
}

// Upper-case hex, two digits per byte: {0x0A, 0xFF} gives "0AFF".
String dumpBuffer(const void* bytes, int n) {
    static const char digits[] = "0123456789ABCDEF";
    // Null or no bytes gives an empty, non-null String.
    if (!bytes || n <= 0) return String(0);
    String out;
    // The doubled size is computed in 64 bits, so a huge n is refused instead of wrapping.
    char* p = out.alloc(checkedSize(int64_t(n) * 2));
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < n; ++i) {
        p[2 * i] = digits[b[i] >> 4];
        p[2 * i + 1] = digits[b[i] & 15];
    }
    out.setSize(StrCur(n * 2, n * 2));
    return out;
}

// Writes `count` copies of c's UTF-8 form and returns the bytes written. The character is checked
// before the count, so an out-of-range fill throws even when count is 0.
int fill(unsigned char* out, Char c, int count) {
    unsigned char seq[4];
    int len = textUtf8(c, seq);
    if (count <= 0) return 0;
    const size_t total = static_cast<size_t>(count) * static_cast<size_t>(len);
    if (len == 1) {
        std::memset(out, seq[0], total);
    } else {
        // One copy, then the filled part doubled until the end: a handful of
        // block copies instead of one per character.
        std::memcpy(out, seq, static_cast<size_t>(len));
        // Example with count 5 and len 2: total 10. After the first copy done is 2; copying 2
        // bytes makes 4, copying 4 makes 8, and the last copy takes min(8, 2) = 2 bytes to reach
        // 10.
        for (size_t done = static_cast<size_t>(len); done < total; done *= 2)
            std::memcpy(out + done, out, std::min(done, total - done));
    }
    return static_cast<int>(total);
}

// Built on first use and never deleted, so it remains valid even while other statics are being
// destroyed.
const String& sTrue() {
    static const String* s = new String("true");
    return *s;
}

// Same lifetime as sTrue().
const String& sFalse() {
    static const String* s = new String("false");
    return *s;
}

// The local multibyte form is handled as UTF-8, with stray bytes escaped as described below.
bool multiByteIsUTF8() { return true; }

// n < 0 compares the whole texts, n > 0 only the first n characters, and n == 0 always gives
// equal. An empty side (bytes <= 0, none included) sorts first, and two empty sides are equal.
int strcmp(const unsigned char* a, const StrCur& aSize, const unsigned char* b, const StrCur& bSize, int n) {
    if (a == b && aSize == bSize) return 0;
    if (n == 0) return 0;
    bool aEmpty = aSize.bytes <= 0, bEmpty = bSize.bytes <= 0;
    if (aEmpty || bEmpty) return aEmpty == bEmpty ? 0 : (aEmpty ? -1 : 1);
    if (n < 0) {
        // UTF-8 byte order is code-point order, so bytes decide.
        int m = std::memcmp(a, b, static_cast<size_t>(std::min(aSize.bytes, bSize.bytes)));
        if (m) return m;
        return aSize.chars - bSize.chars;
    }
    StrCur ca, cb;
    bool aLatin = aSize.isLatin(), bLatin = bSize.isLatin();
    // When one side runs out first, that side sorts first; otherwise the first differing code
    // points decide.
    for (int i = 0; i < n; ++i) {
        Char x = ca.next(a, static_cast<unsigned>(aSize.bytes), aLatin);
        Char y = cb.next(b, static_cast<unsigned>(bSize.bytes), bLatin);
        if (x.isEnd() || y.isEnd()) return x.isEnd() == y.isEnd() ? 0 : (x.isEnd() ? -1 : 1);
        if (x != y) return static_cast<int>(x.unicode()) - static_cast<int>(y.unicode());
    }
    return 0;
}

// Steps character by character even for n < 0, because lowering acts on code points and not on the
// byte order memcmp relies on.
int stricmp(const unsigned char* a, const StrCur& aSize, const unsigned char* b, const StrCur& bSize, int n) {
    if (a == b && aSize == bSize) return 0;
    if (n == 0) return 0;
    bool aEmpty = aSize.bytes <= 0, bEmpty = bSize.bytes <= 0;
    if (aEmpty || bEmpty) return aEmpty == bEmpty ? 0 : (aEmpty ? -1 : 1);
    StrCur ca, cb;
    bool aLatin = aSize.isLatin(), bLatin = bSize.isLatin();
    for (int i = 0; n < 0 || i < n; ++i) {
        Char x = ca.next(a, static_cast<unsigned>(aSize.bytes), aLatin);
        Char y = cb.next(b, static_cast<unsigned>(bSize.bytes), bLatin);
        if (x.isEnd() || y.isEnd()) return x.isEnd() == y.isEnd() ? 0 : (x.isEnd() ? -1 : 1);
        x = x.lower();
        y = y.lower();
        if (x != y) return static_cast<int>(x.unicode()) - static_cast<int>(y.unicode());
    }
    return 0;
}

namespace {

// Compares the needle with the text from `at`, limited to the needle's character count, so 0 means
// the text at `at` begins with the needle.
int compareAt(const unsigned char* text, const StrCur& size, const StrCur& at, const unsigned char* needle,
              const StrCur& needleSize, bool caseSensitive) {
    StrCur rest = size - at;
    return caseSensitive ? strcmp(text + at.bytes, rest, needle, needleSize, needleSize.chars)
                         : stricmp(text + at.bytes, rest, needle, needleSize, needleSize.chars);
}

}  // namespace

// Returns the cursor of the first match at or after `from`, or none. It gives none at once when
// the text or needle is empty, `from` is negative, or fewer characters remain than the needle
// holds.
StrCur indexOf(const unsigned char* text, const StrCur& size, const unsigned char* needle, const StrCur& needleSize,
               const StrCur& from, bool caseSensitive) {
    int n = needleSize.chars;
    if (size.chars <= 0 || n <= 0 || from.chars < 0 || size.chars - from.chars < n) return StrCur::none();
    bool latin = size.isLatin();
    // A text with no byte of 0x80 or above gives none for a needle that has such bytes, without
    // searching.
    if (latin && !needleSize.isLatin()) return StrCur::none();
    unsigned limit = static_cast<unsigned>(size.bytes);
    // A one-character needle is a plain scan comparing folded code points; `here` is the start of
    // the character just read.
    if (n == 1) {
        StrCur nc;
        Char want = lowerOf(nc.next(needle, static_cast<unsigned>(needleSize.bytes), needleSize.isLatin()), caseSensitive);
        StrCur c = from;
        for (;;) {
            StrCur here = c;
            Char x = c.next(text, limit, latin);
            if (x.isEnd()) return StrCur::none();
            if (lowerOf(x, caseSensitive) == want) return here;
        }
    }
    // Rolling hash over code points: h = 2h + c. The window's oldest
    // character has been doubled n-1 times; from 33 characters on that has
    // shifted it out of the 32 bits anyway, so it is only subtracted below.
    uint32_t hn = 0, hw = 0;
    // The needle's hash over its folded code points: for n=3 this is 4*c0 + 2*c1 + c2.
    StrCur nc;
    for (int i = 0; i < n; ++i)
        hn = 2 * hn + lowerOf(nc.next(needle, static_cast<unsigned>(needleSize.bytes), needleSize.isLatin()), caseSensitive).unicode();
    // The window runs from ws to we over n characters of the text; it is filled once here, then
    // slid one character per round.
    StrCur ws = from, we = from;
    for (int i = 0; i < n; ++i) {
        Char x = we.next(text, limit, latin);
        if (x.isEnd()) return StrCur::none();
        hw = 2 * hw + lowerOf(x, caseSensitive).unicode();
    }
    for (;;) {
        // Equal hashes do not prove a match, so compareAt confirms before ws is returned.
        if (hw == hn && compareAt(text, size, ws, needle, needleSize, caseSensitive) == 0) return ws;
        Char entering = we.next(text, limit, latin);
        if (entering.isEnd()) return StrCur::none();
        // Example with n=3: the leaving character was weighted 4, so it is removed as c << 2
        // before the doubling and the entering character are added.
        Char leaving = ws.next(text, limit, latin);
        if (n < 33) hw -= lowerOf(leaving, caseSensitive).unicode() << (n - 1);
        hw = 2 * hw + lowerOf(entering, caseSensitive).unicode();
    }
}

// Searches backward, starting from `from` or from the last start that leaves room for the needle,
// whichever is earlier. A negative `from` means that last start.
StrCur lastIndexOf(const unsigned char* text, const StrCur& size, const unsigned char* needle, const StrCur& needleSize,
                   StrCur from, bool caseSensitive) {
    int n = needleSize.chars;
    if (size.chars <= 0 || n <= 0 || size.chars < n) return StrCur::none();
    bool latin = size.isLatin();
    if (latin && !needleSize.isLatin()) return StrCur::none();
    // Example: with a text of 10 characters and a needle of 3, the last possible start is
    // character 7.
    StrCur last = size.unwinded(text, n, latin);  // the last start that leaves room
    StrCur c = (from.chars < 0 || from.chars > last.chars) ? last : from;
    for (;;) {
        if (compareAt(text, size, c, needle, needleSize, caseSensitive) == 0) return c;
        // Stepping back past the start makes c none, which ends the search.
        c.prev(text, latin);
        if (c.isNone()) return StrCur::none();
    }
}

// An empty prefix matches only an empty text, so "abc".startsWith("") is false.
bool startsWith(const unsigned char* text, const StrCur& size, const unsigned char* prefix, const StrCur& prefixSize,
                bool caseSensitive) {
    bool textEmpty = size.bytes <= 0, prefixEmpty = prefixSize.bytes <= 0;
    if (prefixEmpty) return textEmpty;
    if (prefixSize.chars > size.chars) return false;
    return compareAt(text, size, StrCur(), prefix, prefixSize, caseSensitive) == 0;
}

// Same rule for an empty suffix. The suffix start is found by unwinding its character count from
// the end.
bool endsWith(const unsigned char* text, const StrCur& size, const unsigned char* suffix, const StrCur& suffixSize,
              bool caseSensitive) {
    bool textEmpty = size.bytes <= 0, suffixEmpty = suffixSize.bytes <= 0;
    if (suffixEmpty) return textEmpty;
    if (suffixSize.chars > size.chars) return false;
    StrCur at = size.unwinded(text, suffixSize.chars, size.isLatin());
    return compareAt(text, size, at, suffix, suffixSize, caseSensitive) == 0;
}

// Replaces every non-overlapping occurrence in one pass, scanning from left to right.
String replace(const String& text, const String& before, const String& after, bool caseSensitive) {
    // An empty text or an empty `before` gives the text back unchanged, sharing its storage.
    if (text.isEmpty() || before.isEmpty()) return text;
    const unsigned char* p = uc(text.constData());
    const unsigned char* b = uc(before.constData());
    StrCur size = text.size();
    // Occurrences never overlap, and what a replacement produced is never
    // searched again: the scan resumes after the matched text.
    std::vector<std::pair<StrCur, StrCur>> hits;  // start, end of each match
    hits.reserve(64);
    StrCur from;
    for (;;) {
        // Each search starts at the end of the previous match, so "aaa" with "aa" gives a single
        // hit at 0.
        StrCur at = indexOf(p, size, b, before.size(), from, caseSensitive);
        if (at.isNone()) break;
        // A case-insensitive match may span other bytes than `before`.
        StrCur end = caseSensitive ? at + before.size() : at.winded(p, before.length(), size.bytes, size.isLatin());
        hits.emplace_back(at, end);
        from = end;
    }
    if (hits.empty()) return text;
    // The result may pass the 32-bit size even when every piece fits: it is
    // counted in 64 bits and refused before anything is written.
    int64_t bytes = size.bytes, chars = size.chars;
    // Example: "a-b-c" with "-" replaced by "::" gives 5 + 2 * (2 - 1) = 7 bytes.
    for (const auto& h : hits) {
        bytes += int64_t(after.byteSize()) - (h.second.bytes - h.first.bytes);
        chars += int64_t(after.length()) - (h.second.chars - h.first.chars);
    }
    const StrCur total(checkedSize(bytes), static_cast<int>(chars));
    // One allocation of the exact result size, filled by block copies.
    String out;
    // alloc() provides room for exactly the result's byte count, so the copies below never grow
    // the storage.
    char* o = out.alloc(total.bytes);
    const char* src = text.constData();
    StrCur done;
    int w = 0;
    // For each hit, the text between the previous match's end and this start is kept, then `after`
    // is written in place of the match.
    for (const auto& h : hits) {
        int keep = h.first.bytes - done.bytes;
        std::memcpy(o + w, src + done.bytes, static_cast<size_t>(keep));
        w += keep;
        std::memcpy(o + w, after.constData(), static_cast<size_t>(after.byteSize()));
        w += after.byteSize();
        done = h.second;
    }
    // The tail after the last match closes the result.
    std::memcpy(o + w, src + done.bytes, static_cast<size_t>(size.bytes - done.bytes));
    out.setSize(total);
    return out;
}

// Writes at most `room` code points and returns how many were written. A terminating zero follows
// only when room is left over.
int toUtf32(const unsigned char* text, const StrCur& size, uint32_t* out, int room) {
    int w = 0;
    StrCur c;
    while (w < room) {
        Char x = c.next(text, static_cast<unsigned>(size.bytes), size.isLatin());
        if (x.isEnd()) break;
        out[w++] = x.unicode();
    }
    if (w < room) out[w] = 0;
    return w;
}

int toWChar_t(const unsigned char* text, const StrCur& size, wchar_t* out, int room) {
    // Reuses the UTF-32 path, since wchar_t has the width of a code point here.
    static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wchar_t holds code points on this platform");
    return toUtf32(text, size, reinterpret_cast<uint32_t*>(out), room);
}

// A surrogate pair is never split: when only one slot remains for a character above U+FFFF,
// conversion stops before it.
int toUtf16(const unsigned char* text, const StrCur& size, unsigned short* out, int room) {
    int w = 0;
    StrCur c;
    for (;;) {
        StrCur here = c;
        Char x = c.next(text, static_cast<unsigned>(size.bytes), size.isLatin());
        if (x.isEnd()) break;
        uint32_t u = x.unicode();
        if (u >= 0x10000) {
            if (w + 2 > room) {
                c = here;
                break;
            }
            // Example U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives
            // 0xDE00.
            u -= 0x10000;
            out[w++] = static_cast<unsigned short>(0xD800 + (u >> 10));
            out[w++] = static_cast<unsigned short>(0xDC00 + (u & 0x3FF));
        } else {
            if (w + 1 > room) break;
            out[w++] = static_cast<unsigned short>(u);
        }
    }
    // The terminator is written only if it fits; the return value never counts it.
    if (w < room) out[w] = 0;
    return w;
}

namespace {

// File names on this system are bytes, not text: a name need not be UTF-8.
// A byte that is not part of a well-formed UTF-8 sequence is kept in a
// String as the code point U+DC00 + byte (a lone low surrogate, which no
// well-formed UTF-8 text contains), and turned back into that byte on the
// way out, so such a name reaches the system exactly as it came.
constexpr uint32_t EscapedByteBase = 0xDC00;

// Length of the well-formed UTF-8 sequence at text[i] (a strict reading: no
// overlong forms, no surrogates, nothing past U+10FFFF), 0 when there is none.
int wellFormedLength(const unsigned char* text, int i, int n) {
    const unsigned char lead = text[i];
    if (lead < 0x80) return 1;
    int length;
    // The second byte's bounds reject overlong forms (E0 needs A0..BF, F0 needs 90..BF),
    // surrogates (ED needs 80..9F) and values past U+10FFFF (F4 needs 80..8F). All other leads
    // take 80..BF.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 fall to the final `return 0`, since they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end is not well formed, so its lead gets escaped like any other
    // stray byte.
    if (i + length > n) return 0;
    if (text[i + 1] < low || text[i + 1] > high) return 0;
    for (int k = 2; k < length; ++k)
        if ((text[i + k] & 0xC0) != 0x80) return 0;
    return length;
}

// An escaped byte starts at text[i]: ED B2..B3 80..BF (U+DC80..U+DCFF).
bool isEscapedByte(const unsigned char* text, int i, int n) {
    // Matches exactly the encodings of U+DC80..U+DCFF, which fromLocalMultiByte makes from the
    // bytes 0x80..0xFF.
    return i + 2 < n && text[i] == 0xED && (text[i + 1] == 0xB2 || text[i + 1] == 0xB3) &&
           (text[i + 2] & 0xC0) == 0x80;
}

}  // namespace

// Writes at most room - 1 bytes and then a zero, and returns the byte count. Escapes turn back
// into their single raw byte; everything else is copied as it is. A room of 0 or less writes
// nothing.
int toLocalMultiByte(const unsigned char* text, const StrCur& size, char* out, int room) {
    if (room <= 0) return 0;
    const int n = size.bytes < 0 ? 0 : size.bytes;
    int w = 0;
    for (int i = 0; i < n && w < room - 1;) {
        if (text[i] == 0xED && isEscapedByte(text, i, n)) {
            // Decodes the three bytes: ED B3 BF gives 0xDCFF, written out as the byte 0xFF.
            const uint32_t cp = (uint32_t(text[i] & 0x0F) << 12) | (uint32_t(text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            out[w++] = static_cast<char>(cp - EscapedByteBase);
            i += 3;
        } else {
            out[w++] = static_cast<char>(text[i++]);
        }
    }
    out[w] = 0;
    return w;
}

// When the whole input is well-formed UTF-8 it becomes a plain String. Otherwise the well-formed
// prefix is kept, and from there each byte that starts no well-formed sequence is escaped.
String fromLocalMultiByte(const char* text, int byteLen) {
    if (!text) return String();
    bool latin = true;
    // A negative length means measuring up to the first zero byte.
    if (byteLen < 0) byteLen = strlen(text, latin);
    const unsigned char* bytes = uc(text);
    int i = 0;
    while (i < byteLen) {
        const int length = wellFormedLength(bytes, i, byteLen);
        if (length == 0) break;
        i += length;
    }
    if (i == byteLen) return String(bytes, byteLen);
    // Not UTF-8 throughout: every stray byte is escaped (see above).
    std::string escaped(reinterpret_cast<const char*>(bytes), static_cast<size_t>(i));
    while (i < byteLen) {
        const int length = wellFormedLength(bytes, i, byteLen);
        if (length > 0) {
            escaped.append(reinterpret_cast<const char*>(bytes + i), static_cast<size_t>(length));
            i += length;
            continue;
        }
        // Example: byte 0xFF gives 0xDCFF, encoded as ED B3 BF. Only bytes 0x80..0xFF get here,
        // because bytes below 0x80 are always well formed.
        const uint32_t cp = EscapedByteBase + bytes[i++];
        escaped += static_cast<char>(0xE0 | (cp >> 12));
        escaped += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        escaped += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return String(uc(escaped.data()), static_cast<int>(escaped.size()));
}

namespace {

// Units of UTF-16 up to count (or the first zero); code points through `emit`.
template <class Emit>
void walkUtf16(const unsigned short* text, int count, Emit emit) {
    // A negative count measures up to the first zero unit.
    int n = count;
    if (n < 0)
        for (n = 0; text[n];) ++n;
    for (int i = 0; i < n; ++i) {
        uint32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDFFF) {
            // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            if (u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
                ++i;
            } else {
                // A lone surrogate, or a low one that comes first, throws with a hex dump of the
                // 2n input bytes.
                Error e(1, "getUcsFromUtf16(). dump:");
                e.appendText(dumpBuffer(text, n * 2), 1);
                throw e;
            }
        }
        emit(u);
    }
}

// The UTF-8 length follows from the code point: under 0x80 one byte, under 0x800 two, under
// 0x10000 three, otherwise four.
int utf8Len(uint32_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4; }

}  // namespace

// Null input gives an empty size. The sums run in 64 bits and are refused by checkedSize before
// any allocation.
StrCur sizeFromUtf16(const unsigned short* text, int count) {
    if (!text) return StrCur();
    int64_t bytes = 0, chars = 0;
    walkUtf16(text, count, [&](uint32_t u) {
        bytes += utf8Len(u);
        ++chars;
    });
    return StrCur(checkedSize(bytes), static_cast<int>(chars));
}

// Two passes over the input: one measures, so the second encodes into an allocation of exactly
// that size. Null input gives a null String.
String fromUtf16(const unsigned short* text, int count) {
    if (!text) return String();
    StrCur size = sizeFromUtf16(text, count);
    String out;
    unsigned char* o = reinterpret_cast<unsigned char*>(out.alloc(size.bytes));
    int w = 0;
    walkUtf16(text, count, [&](uint32_t u) { w += Char(u).utf8(o + w); });
    out.setSize(size);
    return out;
}

// A value above U+10FFFF throws here, before anything is allocated.
StrCur sizeFromUtf32(const uint32_t* text, int count) {
    if (!text) return StrCur();
    int64_t bytes = 0;
    int chars = 0;
    for (int i = 0; count < 0 ? text[i] != 0 : i < count; ++i) {
        if (text[i] > MaxCodePoint) throw errBadCharacter("Char::utf8()");
        bytes += utf8Len(text[i]);
        ++chars;
    }
    return StrCur(checkedSize(bytes), chars);
}

// The second loop runs size.chars times, which with count < 0 equals the number of units before
// the zero.
String fromUtf32(const uint32_t* text, int count) {
    if (!text) return String();
    StrCur size = sizeFromUtf32(text, count);
    String out;
    unsigned char* o = reinterpret_cast<unsigned char*>(out.alloc(size.bytes));
    int w = 0;
    for (int i = 0; i < size.chars; ++i) w += Char(text[i]).utf8(o + w);
    out.setSize(size);
    return out;
}

}  // namespace Internal

// ---------------------------------------------------------------------------
// Storage

String::String() noexcept : m_buf(nullptr), m_start(), m_size(StrCur::none()) { m_inline[0] = 0; }

// The result is empty but not null; the heap is used only when reserve + 1 passes the inline size.
String::String(int reserve) : String() {
    m_size = StrCur();
    if (reserve + 1 > InlineSize) xBufallo(reserve + 1, false, false);
    xTerminate();
}

// A null pointer or negative length leaves the String null.
String::String(const LatinConst& text) : String() {
    if (!text.ptr || text.len < 0) return;
    const unsigned char* p = uc(text.ptr);
    // A constant is meant to be ASCII; one that is not is still counted right.
    StrCur size = Internal::isStrLatin(p, text.len) ? StrCur(text.len, text.len) : StrCur::size(p, text.len);
    xSetBytes(p, size);
}

// The length is measured up to the first zero byte.
String::String(const char* utf8) : String(uc(utf8), -1) {}

String::String(const char* utf8, int byteLen) : String(uc(utf8), byteLen) {}

// With a negative length, strlen measures and reports whether all bytes are below 0x80. With a
// given length, `latin` stays false and StrCur::size does the counting, using its own fast path.
String::String(const unsigned char* utf8, int byteLen) : String() {
    if (!utf8) return;
    bool latin = false;
    if (byteLen < 0) byteLen = Internal::strlen(reinterpret_cast<const char*>(utf8), latin);
    // Stepping stops at a zero byte and before a sequence cut off by the
    // end, so the counts always describe whole characters.
    StrCur size = latin ? StrCur(byteLen, byteLen) : StrCur::size(utf8, byteLen);
    xSetBytes(utf8, size);
}

// The counts are taken as given; a size of zero or fewer bytes leaves the String null.
String::String(const unsigned char* utf8, const StrCur& size) : String() {
    if (!utf8 || size.bytes <= 0) return;
    xSetBytes(utf8, size);
}

// Null text or a zero count gives an empty, non-null String, unlike the Char* constructor, which
// stays null.
String::String(const wchar_t* text, int count) : String() {
    static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wchar_t holds code points on this platform");
    m_size = StrCur();
    if (!text || count == 0) {
        xTerminate();
        return;
    }
    *this = Internal::fromUtf32(reinterpret_cast<const uint32_t*>(text), count);
    if (isNull()) *this = String(0);
}

String::String(const Char* text, int count) : String() {
    static_assert(sizeof(Char) == sizeof(uint32_t), "Char is one code point");
    if (!text || count == 0) return;
    *this = Internal::fromUtf32(reinterpret_cast<const uint32_t*>(text), count);
}

// A count of 0 or less leaves the String null. The byte total len * count is checked in 64 bits
// first.
String::String(Char c, int count) : String() {
    if (count <= 0) return;
    unsigned char seq[4];
    int len = textUtf8(c, seq);
    unsigned char* p = reinterpret_cast<unsigned char*>(alloc(checkedSize(static_cast<int64_t>(len) * count)));
    Internal::fill(p, c, count);
    setSize(StrCur(len * count, count));
}

String::String(const std::string& utf8) : String(uc(utf8.data()), static_cast<int>(utf8.size())) {}

// A heap buffer is shared by one retain, slices included (their start offset is copied too);
// inline bytes are copied. A null source gives a null copy.
String::String(const String& other) : String() {
    if (other.m_buf) {
        other.m_buf->retain();
        m_buf = other.m_buf;
        m_start = other.m_start;
        m_size = other.m_size;
    } else if (!other.isNull()) {
        std::memcpy(m_inline, other.m_inline, static_cast<size_t>(other.m_size.bytes));
        m_size = other.m_size;
        xTerminate();
    }
}

// A heap buffer is taken over and the source left null; inline bytes are copied and the source
// keeps them.
String::String(String&& other) noexcept : String() {
    if (other.m_buf) {
        m_buf = other.m_buf;
        m_start = other.m_start;
        m_size = other.m_size;
        other.m_buf = nullptr;
        other.m_start = StrCur();
        other.m_size = StrCur::none();
        other.m_inline[0] = 0;
    } else if (!other.isNull()) {
        std::memcpy(m_inline, other.m_inline, static_cast<size_t>(other.m_size.bytes));
        m_size = other.m_size;
        xTerminate();
    }
}

// The inline case has no buffer; a null m_buf is passed to release as well.
String::~String() { CowBuffer<char>::release(m_buf); }

// The new buffer is retained before the old one is released, so assigning a slice of the same
// buffer cannot free it in between.
String& String::operator=(const String& other) {
    if (this == &other) return *this;
    CowBuffer<char>* old = m_buf;
    if (other.m_buf) {
        other.m_buf->retain();
        m_buf = other.m_buf;
        m_start = other.m_start;
        m_size = other.m_size;
    } else {
        m_buf = nullptr;
        m_start = StrCur();
        m_size = other.m_size;
        if (isNull())
            m_inline[0] = 0;
        else {
            std::memcpy(m_inline, other.m_inline, static_cast<size_t>(m_size.bytes));
            xTerminate();
        }
    }
    CowBuffer<char>::release(old);
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this == &other) return *this;
    // An inline source has nothing to take over, so the copy assignment does the work.
    if (!other.m_buf) return *this = static_cast<const String&>(other);
    CowBuffer<char>::release(m_buf);
    m_buf = other.m_buf;
    m_start = other.m_start;
    m_size = other.m_size;
    other.m_buf = nullptr;
    other.m_start = StrCur();
    other.m_size = StrCur::none();
    other.m_inline[0] = 0;
    return *this;
}

String String::fromUtf16(const unsigned short* text, int count) { return Internal::fromUtf16(text, count); }
String String::fromUtf32(const unsigned int* text, int count) { return Internal::fromUtf32(text, count); }
String String::fromLocalMultiByte(const char* text, int byteLen) { return Internal::fromLocalMultiByte(text, byteLen); }
String String::fromStdString(const std::string& utf8) { return String(utf8); }

// The shared null String; it is never deleted, so it stays usable during shutdown.
const String& String::empty() {
    static const String* s = new String();
    return *s;
}

// Only called on fresh Strings here, so no held buffer is replaced. It picks the heap when bytes +
// 1 passes the inline size, otherwise the inline area, and always writes the terminator.
void String::xSetBytes(const unsigned char* bytes, const StrCur& size) {
    if (size.bytes + 1 > InlineSize) {
        m_buf = CowBuffer<char>::create(static_cast<uint64_t>(size.bytes) + 1);
        m_start = StrCur();
    }
    m_size = size;
    std::memcpy(xWPtr(), bytes, static_cast<size_t>(size.bytes));
    xTerminate();
}

// Back to the null state, giving up any buffer share.
void String::xDrop() {
    CowBuffer<char>::release(m_buf);
    m_buf = nullptr;
    m_start = StrCur();
    m_size = StrCur::none();
    m_inline[0] = 0;
}

// Copy-on-write: before any write the text must be ours alone. The
// temporary extra reference tells us whether anybody else holds the buffer;
// if so the text is copied under the buffer's busy lock and our reference
// dropped afterwards (outside the lock, because it may free the buffer).
void String::xMakePrivate(bool heapOnly) const {
    CowBuffer<char>* old = m_buf;
    if (!old) return;
    // Only an owner can add owners, so a count of 1 seen by the only owner
    // stays 1: the common case needs no read-modify-write at all.
    if (old->refs.load(std::memory_order_acquire) == 1) return;
    // The temporary reference tells the two cases apart: a previous value of 1 means nobody else
    // held it after all, so the extra reference is dropped at once.
    if (old->refs.fetch_add(1, std::memory_order_acq_rel) == 1) {
        old->refs.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    int n = std::max(m_size.bytes, 0);
    CowBuffer<char>* fresh = nullptr;
    {
        // The buffer's BusyLock is held while the bytes are read, covering the copy of the text.
        BusyLock lock(old->waiters, old->busy);
        // A previous value of 2 means only this String and the temporary reference remained, so
        // the buffer is already private and no copy is made.
        if (old->refs.fetch_sub(1, std::memory_order_acq_rel) == 2) return;  // the others left meanwhile
        const char* src = old->data + m_start.bytes;
        // A short text goes inline unless heapOnly is set. In the inline case `fresh` stays null,
        // so m_buf becomes null below.
        if (!heapOnly && n + 1 <= InlineSize) {
            std::memcpy(m_inline, src, static_cast<size_t>(n));
            m_inline[n] = 0;
        } else {
            fresh = CowBuffer<char>::create(static_cast<uint64_t>(n) + 1);
            std::memcpy(fresh->data, src, static_cast<size_t>(n));
            fresh->data[n] = 0;
        }
    }
    // The copy starts at offset 0; the old share is dropped only after the lock is gone.
    m_buf = fresh;
    m_start = StrCur();
    CowBuffer<char>::release(old);
}

// Storage for n bytes (terminator included). Above the inline size, or when
// forced, the text goes to a private heap buffer at offset 0; otherwise a
// held buffer is given up for the inline area. The caller keeps the size
// within what the new storage holds.
void String::xBufallo(int n, bool keep, bool force) const {
    // `keep` decides whether the current bytes carry over into the new storage.
    int have = std::max(m_size.bytes, 0);
    if (n > InlineSize || force) {
        if (m_buf) {
            xMakePrivate(true);
            // A slice that starts inside the buffer is moved to offset 0, after privatizing, so
            // the capacity check below counts from the start.
            if (m_start.bytes) {
                if (keep) std::memmove(m_buf->data, m_buf->data + m_start.bytes, static_cast<size_t>(have));
                m_start = StrCur();
            }
            // The buffer is only ever grown here, never shrunk.
            if (static_cast<uint64_t>(n) > m_buf->capacity) m_buf->resize(static_cast<uint64_t>(n), 1);
        } else {
            CowBuffer<char>* fresh = CowBuffer<char>::create(static_cast<uint64_t>(n));
            // At most n - 1 bytes are copied, leaving room for the terminator.
            if (keep) std::memcpy(fresh->data, m_inline, static_cast<size_t>(std::min(have, n - 1)));
            m_buf = fresh;
            m_start = StrCur();
        }
    } else if (m_buf) {
        // The text fits inline: at most InlineSize - 1 bytes are copied back, then the buffer
        // share is released.
        CowBuffer<char>* old = m_buf;
        if (keep) std::memcpy(m_inline, old->data + m_start.bytes, static_cast<size_t>(std::min(have, InlineSize - 1)));
        m_buf = nullptr;
        m_start = StrCur();
        CowBuffer<char>::release(old);
    }
}

// A null String becomes empty, and the storage never ends up smaller than the current size.
// Example: start 20, capacity 30 and need 12 gives 32 > 30, so the text is moved into a buffer of
// its own at offset 0.
unsigned char* String::xReserve(int newBytes) {
    if (m_size.bytes < 0) m_size = StrCur();
    newBytes = std::max(newBytes, m_size.bytes);
    int need = newBytes + 1;
    xMakePrivate();
    bool fits = m_buf ? static_cast<uint64_t>(m_start.bytes) + static_cast<uint64_t>(need) <= m_buf->capacity : need <= InlineSize;
    if (!fits) xBufallo(need, true, false);
    return xWPtr();
}

// For a slice the bytes may be followed by more of the shared buffer instead of a zero; c_str()
// puts the zero in place.
const char* String::constData() const { return reinterpret_cast<const char*>(xPtr()); }

const char* String::c_str() const {
    // A null String hands out a literal empty C string, not a null pointer.
    if (isNull()) return "";
    ensureEOS();
    return constData();
}

// The pointer is to private, terminated bytes, so writing through it changes no other String.
char* String::data() {
    xReserve(m_size.bytes);
    xTerminate();
    return reinterpret_cast<char*>(xWPtr());
}

// The old content is discarded; the String is left empty with room for n bytes. The caller fills
// them and then calls setSize.
char* String::alloc(int n) {
    xDrop();
    m_size = StrCur();
    if (n < 0) n = 0;
    xReserve(n);
    xTerminate();
    return reinterpret_cast<char*>(xWPtr());
}

// Keeps the content. Shrinking counts the characters in the first n bytes, and a text that then
// fits goes back to the inline area.
char* String::realloc(int n) {
    if (n < 0) n = 0;
    if (m_size.bytes > n) truncate(StrCur::size(xPtr(), n));
    xReserve(n);
    if (m_buf && n + 1 <= InlineSize) xBufallo(n + 1, true, false);
    xTerminate();
    return reinterpret_cast<char*>(xWPtr());
}

// Counts the characters in the first byteLen bytes. The count stops at a zero byte or before a
// cut-off sequence, so the size may end up below byteLen. It throws when byteLen plus the
// terminator passes xRoom().
void String::setSize(int byteLen) {
    if (m_size.bytes < 0) xReserve(0);
    if (byteLen < 0) byteLen = 0;
    if (byteLen + 1 > xRoom()) throw errOutOfRange("String::setSize");
    setSize(StrCur::size(xPtr(), byteLen));
}

// The counts are taken as given; the callers here derive them while filling the bytes.
void String::setSize(const StrCur& size) {
    if (m_size.bytes < 0) xReserve(0);
    m_size = size;
    xTerminate();
}

// The inline area always has room for the zero. For a heap buffer the byte after the text is
// checked, and only when it is not already zero are the bytes made private and terminated.
const String& String::ensureEOS() const {
    if (isNull()) return *this;
    if (!m_buf) {
        m_inline[m_size.bytes] = 0;
        return *this;
    }
    uint64_t after = static_cast<uint64_t>(m_start.bytes) + static_cast<uint64_t>(m_size.bytes);
    if (after < m_buf->capacity && m_buf->data[after] == 0) return *this;
    xMakePrivate();
    if (m_buf && static_cast<uint64_t>(m_start.bytes) + m_size.bytes + 1 > m_buf->capacity)
        xBufallo(m_size.bytes + 1, true, false);
    const_cast<unsigned char*>(xPtr())[m_size.bytes] = 0;
    return *this;
}

// Forces the text into a private heap buffer of its own, even when it is short.
const String& String::castToDynamic() const {
    if (isNull()) return *this;
    xBufallo(m_size.bytes + 1, true, true);
    m_buf->data[m_size.bytes] = 0;
    return *this;
}

// The first pass counts units, two for each character above U+FFFF, so the buffer gets exactly the
// needed size.
Buffer<unsigned short, 256>& String::toUtf16(Buffer<unsigned short, 256>& out) const {
    // The caller's buffer is grown to the whole text rather than cutting it.
    StrCur size = m_size.bytes < 0 ? StrCur() : m_size;
    int units = 0;
    StrCur c;
    for (Char x = c.next(xPtr(), static_cast<unsigned>(size.bytes), isLatin()); !x.isEnd();
         x = c.next(xPtr(), static_cast<unsigned>(size.bytes), isLatin()))
        units += x.unicode() >= 0x10000 ? 2 : 1;
    out.resize(units);
    // The room passed is units + 1, so the converter's room checks never stop it short of the last
    // character.
    Internal::toUtf16(xPtr(), size, out.data(), units + 1);
    return out;
}

// Room is passed as n + 1 because the converter writes at most room - 1 bytes. Escapes shrink from
// three bytes to one, so the output always fits, and the buffer is cut to what was written.
Buffer<char, 256>& String::toLocalMultiByte(Buffer<char, 256>& out) const {
    int n = byteSize();
    out.resize(n);
    // Escaped bytes shrink back to one byte each.
    out.resize(Internal::toLocalMultiByte(xPtr(), StrCur(n, length()), out.data(), n + 1));
    return out;
}

Buffer<unsigned short, 256> String::toUtf16() const {
    Buffer<unsigned short, 256> out;
    toUtf16(out);
    return out;
}

Buffer<char, 256> String::toLocalMultiByte() const {
    Buffer<char, 256> out;
    toLocalMultiByte(out);
    return out;
}

// Exactly byteSize bytes are copied, so a slice with no terminator after it converts too.
std::string String::toStdString() const { return std::string(constData(), static_cast<size_t>(byteSize())); }

// Room equals length(), so the converter writes no terminator; the u32string keeps its own.
std::u32string String::toUtf32() const {
    std::u32string out(static_cast<size_t>(length()), U'\0');
    if (!out.empty()) Internal::toUtf32(xPtr(), m_size, reinterpret_cast<uint32_t*>(out.data()), length());
    return out;
}

// ---------------------------------------------------------------------------
// Access and search

StringReader String::begin() const { return StringReader(this, isNull() ? StrCur::none() : StrCur(), 0); }
// A null String's end reader holds none, so it reports atEnd() like a failed search.
StringReader String::end() const { return StringReader(this, isNull() ? StrCur::none() : m_size, 0); }

// Out of range gives the end marker rather than reading past the text.
Char String::at(int i) const {
    // For a text with bytes of 0x80 or above this steps i characters from the start; out of range
    // gives the end marker.
    if (i < 0 || i >= length()) return Char(EndMarker);
    if (isLatin()) return Char(xPtr()[i]);
    StrCur c = StrCur().winded(xPtr(), i, m_size.bytes, false);
    if (c.isNone()) return Char(EndMarker);
    return c.next(xPtr(), static_cast<unsigned>(m_size.bytes), false);
}

// The given cursor is copied, so reading does not move it.
Char String::operator[](const StrCur& pos) const {
    StrCur c = pos;
    return c.next(xPtr(), static_cast<unsigned>(byteSize()), isLatin());
}

StringReader String::indexOf(const String& needle, const StrCur& from, bool caseSensitive) const {
    return StringReader(this, Internal::indexOf(xPtr(), m_size, needle.xPtr(), needle.m_size, from, caseSensitive));
}

// The character becomes a one-character needle of its UTF-8 bytes.
StringReader String::indexOf(Char c, const StrCur& from, bool caseSensitive) const {
    unsigned char seq[4];
    int len = c.utf8(seq);
    return StringReader(this, Internal::indexOf(xPtr(), m_size, seq, StrCur(len, 1), from, caseSensitive));
}

StringReader String::lastIndexOf(const String& needle, StrCur from, bool caseSensitive) const {
    return StringReader(this, Internal::lastIndexOf(xPtr(), m_size, needle.xPtr(), needle.m_size, from, caseSensitive));
}

// Same encoding as indexOf(Char), searching backward.
StringReader String::lastIndexOf(Char c, StrCur from, bool caseSensitive) const {
    unsigned char seq[4];
    int len = c.utf8(seq);
    return StringReader(this, Internal::lastIndexOf(xPtr(), m_size, seq, StrCur(len, 1), from, caseSensitive));
}

bool String::contains(const String& needle, bool caseSensitive) const { return indexOf(needle, StrCur(), caseSensitive).found(); }
bool String::contains(Char c, bool caseSensitive) const { return indexOf(c, StrCur(), caseSensitive).found(); }

// Walks the characters, testing each with Internal::isSpace.
bool String::containsSpaces() const {
    StringReader r = begin();
    for (Char c = r.next(); !c.isEnd(); c = r.next())
        if (Internal::isSpace(c)) return true;
    return false;
}

bool String::startsWith(const String& prefix, bool caseSensitive) const {
    return Internal::startsWith(xPtr(), m_size, prefix.xPtr(), prefix.m_size, caseSensitive);
}

bool String::endsWith(const String& suffix, bool caseSensitive) const {
    return Internal::endsWith(xPtr(), m_size, suffix.xPtr(), suffix.m_size, caseSensitive);
}

// Compares the whole texts (n = -1).
int String::compare(const String& other, bool caseSensitive) const {
    return caseSensitive ? Internal::strcmp(xPtr(), m_size, other.xPtr(), other.m_size, -1)
                         : Internal::stricmp(xPtr(), m_size, other.xPtr(), other.m_size, -1);
}

// ---------------------------------------------------------------------------
// Pieces

String String::part(StrCur start, StrCur count, bool copy) const {
    // A start at or past the end gives a null String, and a negative start means the beginning.
    // The count is cut to what remains when it runs past either count.
    if (isNull() || start.chars >= m_size.chars) return String();
    if (start.chars < 0) start = StrCur();
    StrCur rest = m_size - start;
    if (count.chars < 0 || count.chars > rest.chars || count.bytes > rest.bytes) count = rest;
    String out;
    // A heap text shares its buffer unless a copy is asked for; the slice has no zero after it,
    // which ensureEOS handles.
    if (m_buf && !copy) {
        m_buf->retain();
        out.m_buf = m_buf;
        out.m_start = m_start + start;
        out.m_size = count;
    } else {
        out.xSetBytes(xPtr() + start.bytes, count);
    }
    return out;
}

String String::part(const StringReader& start, const StrCur& count, bool copy) const { return part(start.cur, count, copy); }

// Example "héllo".mid(1, 2): the start winds to (1,1), two more characters reach (4,3), and
// part((1,1),(3,2)) gives "él".
String String::mid(int start, int count) const {
    if (isNull() || start >= length()) return String();
    if (start < 0) start = 0;
    StrCur s = StrCur().winded(xPtr(), start, m_size.bytes, isLatin());
    StrCur rest = m_size - s;
    if (count < 0 || count >= rest.chars) return part(s, rest);
    StrCur e = s.winded(xPtr(), count, m_size.bytes, isLatin());
    return part(s, e - s);
}

String String::right(int count) const {
    // A count of 0 or less gives an empty, non-null String.
    if (count <= 0) return String(0);
    return mid(std::max(0, length() - count));
}

// ---------------------------------------------------------------------------
// Modification

String& String::append(const String& text) {
    if (text.isNull()) return *this;
    // This String is empty with no buffer, so nothing of its own needs keeping.
    if (isEmpty() && !m_buf && text.m_buf) {
        // Nothing of ours to keep and no room reserved: share the other
        // text instead of copying it.
        *this = text;
        return *this;
    }
    // `keep` shares the buffer, so when xReserve makes this String private the bytes to append are
    // still read from the old buffer.
    String keep(text);  // `text` may be this very string
    int old = std::max(m_size.bytes, 0);
    // The new size is summed in 64 bits and refused before any storage changes.
    unsigned char* p = xReserve(checkedSize(static_cast<int64_t>(old) + keep.m_size.bytes));
    std::memcpy(p + old, keep.xPtr(), static_cast<size_t>(keep.m_size.bytes));
    m_size += keep.m_size;
    xTerminate();
    return *this;
}

String& String::append(Char c) {
    unsigned char seq[4];
    int len = textUtf8(c, seq);
    int old = std::max(m_size.bytes, 0);
    // The character is encoded and range-checked first, then space for its bytes is reserved.
    unsigned char* p = xReserve(checkedSize(int64_t(old) + len));
    std::memcpy(p + old, seq, static_cast<size_t>(len));
    m_size += StrCur(len, 1);
    xTerminate();
    return *this;
}

String operator+(const String& l, const String& r) {
    // An empty left side gives r back, unless r is null; then l comes back, empty or null as it
    // was.
    if (l.isEmpty()) return r.isNull() ? l : r;
    // The reservation lets both appends run without growing the storage.
    String out(l.byteSize() + r.byteSize());
    out.append(l);
    out.append(r);
    return out;
}

String operator+(const String& l, Char r) {
    String out(l);
    out.append(r);
    return out;
}

// Opens a gap (delta > 0) or closes one (delta < 0) at `at`, shifting the tail. Example: size 10,
// at 4, delta +3 gives tail 6; bytes 4..9 move to 7..12 and the size becomes 13, leaving 4..6 for
// the caller. It may clamp `at` and `delta`.
void String::move(StrCur& delta, StrCur& at, bool keep) {
    (void)keep;
    if (m_size.bytes < 0) m_size = StrCur();
    if (at.chars < 0 || at.bytes < 0) at = StrCur();
    if (at.bytes > m_size.bytes) at = m_size;
    // A shrink larger than the bytes before `at` is cut down to them.
    if (delta.bytes < 0 && -delta.bytes > at.bytes) delta = -at;
    if (delta.bytes == 0) return;
    int tail = m_size.bytes - at.bytes;
    // Storage only grows when delta is positive.
    unsigned char* p = xReserve(checkedSize(static_cast<int64_t>(m_size.bytes) + std::max(delta.bytes, 0)));
    std::memmove(p + at.bytes + delta.bytes, p + at.bytes, static_cast<size_t>(tail));
    m_size += delta;
    xTerminate();
}

// move() may clamp `at`; the copy writes at the clamped position, and `keep` guards against
// self-insertion.
void String::insert(StrCur at, const String& text) {
    if (text.isEmpty()) return;
    String keep(text);
    StrCur delta = keep.m_size;
    move(delta, at);
    std::memcpy(xWPtr() + at.bytes, keep.xPtr(), static_cast<size_t>(delta.bytes));
}

void String::insert(StrCur at, Char c) {
    unsigned char seq[4];
    int len = textUtf8(c, seq);
    insert(at, String(seq, StrCur(len, 1)));
}

// Example: size 10, erasing 3 bytes at 2 gives end 5 and delta -3, so the 5 tail bytes move to
// offset 2. A count past the end is cut to the rest.
void String::erase(const StrCur& at, const StrCur& count) {
    if (isEmpty() || at.chars < 0 || at.bytes >= m_size.bytes || count.bytes <= 0) return;
    StrCur n = count;
    StrCur rest = m_size - at;
    if (n.bytes > rest.bytes) n = rest;
    StrCur delta = -n;
    StrCur end = at + n;
    move(delta, end);
}

// The text is inserted at the start of the erased range.
void String::replace(const StrCur& at, const StrCur& count, const String& text) {
    erase(at, count);
    insert(at, text);
}

// The count is the byte length of the one character at `at`; if winding fails, everything after
// `at` is replaced.
void String::replace(const StrCur& at, Char c) {
    if (isEmpty() || at.chars < 0 || at.bytes >= m_size.bytes) return;
    StrCur one = StrCur(at).winded(xPtr(), 1, m_size.bytes, isLatin());
    StrCur count = one.isNone() ? m_size - at : one - at;
    unsigned char seq[4];
    int len = textUtf8(c, seq);
    replace(at, count, String(seq, StrCur(len, 1)));
}

void String::setCh(StrCur at, Char c) { replace(at, c); }

// The whole text is rebuilt, since Internal::replace returns a new String.
void String::replace(const String& before, const String& after, bool caseSensitive) {
    if (isEmpty() || before.isEmpty()) return;
    *this = Internal::replace(*this, before, after, caseSensitive);
}

// Example: chop(2) on "héllo" unwinds two characters from (6,5) to (4,3), leaving "hél".
void String::chop(int n) {
    if (n <= 0) return;
    if (n >= length()) {
        truncate(StrCur());
        return;
    }
    truncate(m_size.unwinded(xPtr(), n, isLatin()));
}

// The cut point is found by winding n characters from the start.
void String::truncate(int n) {
    if (n <= 0) {
        truncate(StrCur());
        return;
    }
    if (n >= length()) return;
    truncate(StrCur().winded(xPtr(), n, m_size.bytes, isLatin()));
}

// Cutting never writes into a shared buffer: only the size shrinks, and the
// terminator is put back when the text is next handed out as a C string.
void String::truncate(const StrCur& at) {
    // A cut at or before the start gives up the buffer: the result is empty, not null.
    if (at.chars < 0 || at.bytes <= 0) {
        if (m_buf) {
            CowBuffer<char>::release(m_buf);
            m_buf = nullptr;
            m_start = StrCur();
        }
        m_size = StrCur();
        xTerminate();
        return;
    }
    // A cut at or past the end changes nothing.
    if (at.bytes >= m_size.bytes) return;
    m_size = at;
    // A shared buffer is not written, so its bytes stay intact for the other holders.
    if (!m_buf) xTerminate();
}

// ---------------------------------------------------------------------------
// Derived strings

String String::leftJustify(int width, Char fill, bool cut) const {
    // A text longer than the width is cut from the left only when `cut` is set; a negative width
    // cuts everything.
    int len = length();
    if (len < width) return *this + String(fill, width - len);
    if (cut && len > width) return left(std::max(width, 0));
    return *this;
}

// Padding goes before the text, and cutting keeps the rightmost characters.
String String::rightJustify(int width, Char fill, bool cut) const {
    int len = length();
    if (len < width) return String(fill, width - len) + *this;
    if (cut && len > width) return right(std::max(width, 0));
    return *this;
}

// Space here means Internal::isSpace; the result shares storage when it can.
String String::trim() const {
    if (isEmpty()) return *this;
    StrCur endPos = m_size;
    // Trailing end first, so an all-blank text costs one pass.
    for (;;) {
        StrCur c = endPos;
        Char x = c.prev(xPtr(), isLatin());
        if (x.isEnd() || !Internal::isSpace(x)) break;
        endPos = c;
    }
    // An all-blank text gives an empty, non-null String.
    if (endPos.bytes == 0) return String(0);
    StrCur startPos;
    for (;;) {
        StrCur c = startPos;
        Char x = c.next(xPtr(), static_cast<unsigned>(endPos.bytes), isLatin());
        if (x.isEnd() || !Internal::isSpace(x)) break;
        startPos = c;
    }
    // Nothing trimmed gives this String back as it is; otherwise the trimmed part shares its
    // buffer.
    if (startPos.bytes == 0 && endPos == m_size) return *this;
    return part(startPos, endPos - startPos);
}

// CR and LF are one byte and one character each, so the bytes removed equal the characters
// removed.
String String::trimEOL() const {
    if (isEmpty()) return *this;
    const unsigned char* p = xPtr();
    int n = m_size.bytes;
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n')) --n;
    if (n == m_size.bytes) return *this;
    if (n == 0) return String(0);
    int removed = m_size.bytes - n;
    return part(StrCur(), StrCur(n, m_size.chars - removed));
}

namespace {

// The original byte size is only a starting reservation; mapping may change a character's byte
// length, and append grows the storage as needed.
String mapCase(const String& s, bool upper) {
    if (s.isEmpty()) return s;
    String out(s.byteSize());
    StringReader r = s.begin();
    for (Char c = r.next(); !c.isEnd(); c = r.next()) out.append(upper ? c.upper() : c.lower());
    return out;
}

}  // namespace

String String::asLower() const { return mapCase(*this, false); }
String String::asUpper() const { return mapCase(*this, true); }

// Example: "a,,b" split on "," gives "a", "", "b"; with SkipEmpty it gives "a", "b"; "a," gives
// "a", "". An empty separator or a null String gives an empty list.
StringList String::split(const String& sep, unsigned flags, bool caseSensitive) const {
    StringList out;
    if (sep.isEmpty() || isNull()) return out;
    StrCur from;
    for (;;) {
        StrCur at = Internal::indexOf(xPtr(), m_size, sep.xPtr(), sep.m_size, from, caseSensitive);
        StrCur stop = at.isNone() ? m_size : at;
        if (stop.bytes > from.bytes)
            out.push_back(part(from, stop - from));
        else if (!(flags & SkipEmpty))
            out.push_back(String(0));
        if (at.isNone()) break;
        // A case-insensitive match may span other bytes than `sep`, so the next search starts
        // after winding sep's character count.
        from = caseSensitive ? at + sep.m_size : at.winded(xPtr(), sep.length(), m_size.bytes, isLatin());
    }
    return out;
}

StringList String::split(Char sep, unsigned flags, bool caseSensitive) const {
    return split(String(sep, 1), flags, caseSensitive);
}

// Negative indexes count from the end of the counted parts. Example: "a/b/c" with start -2 and end
// -1 gives n = 3, so parts 1..2, which is "b/c".
String String::section(const String& sep, int start, int end, unsigned flags) const {
    StringList parts = split(sep, 0, !(flags & SectionCaseInsensitive));
    if (parts.empty()) return String();
    std::vector<int> counted;  // indexes of the parts that count
    for (int i = 0; i < static_cast<int>(parts.size()); ++i)
        if (!(flags & SkipEmpty) || !parts[i].isEmpty()) counted.push_back(i);
    int n = static_cast<int>(counted.size());
    if (start < 0) start += n;
    if (end < 0) end += n;
    if (start < 0) start = 0;
    if (end >= n) end = n - 1;
    if (n == 0 || start > end) return String();
    String out;
    // A leading separator is added only when the first counted part is not the first piece.
    if ((flags & SectionIncludeLeadingSep) && counted[start] > 0) out.append(sep);
    for (int i = start; i <= end; ++i) {
        if (i > start) out.append(sep);
        out.append(parts[counted[i]]);
    }
    if ((flags & SectionIncludeTrailingSep) && counted[end] < static_cast<int>(parts.size()) - 1) out.append(sep);
    // A range that was found never yields a null result, even when its parts are all empty.
    if (out.isNull()) out = String(0);
    return out;
}

// An empty list gives a null String. The reservation counts one separator more than is written.
String String::join(const StringList& list, const String& sep) {
    if (list.empty()) return String();
    int bytes = 0;
    for (const String& s : list) bytes += s.byteSize() + sep.byteSize();
    String out(bytes);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out.append(sep);
        out.append(list[i]);
    }
    return out;
}

// The char is taken as an unsigned byte value and used as a code point.
String String::join(const StringList& list, char sep) { return join(list, String(Char(static_cast<unsigned char>(sep)), 1)); }

// ---------------------------------------------------------------------------
// Argument escapes

namespace Internal {

namespace {

// The escape at r (just after its '%'): its number and where it ends, or a
// number of -1 when no digit follows.
int readEscape(const String& pattern, StrCur& r) {
    // Example: "%12x" read from just after the '%' gives 12, with r left on 'x'. No digit gives -1
    // and leaves r unmoved.
    const unsigned char* p = uc(pattern.constData());
    unsigned limit = static_cast<unsigned>(pattern.byteSize());
    bool latin = pattern.isLatin();
    int64_t number = -1;
    for (;;) {
        StrCur c = r;
        Char x = c.next(p, limit, latin);
        int d = x.isEnd() ? -1 : Char::digitValue(x);
        if (d < 0) break;
        // Long digit runs stop growing at INT32_MAX instead of overflowing.
        number = std::min<int64_t>((number < 0 ? 0 : number) * 10 + d, INT32_MAX);
        r = c;
    }
    return static_cast<int>(number);
}

}  // namespace

// Example: pattern "x%1y%1" (6 bytes, escapes 4 bytes, 2 occurrences), arg "ab", pad 1, fill ' '
// gives 6 - 4 + 2 * (2 + 1) = 8 bytes.
StrCur ArgEscapeData::resultLen(const StrCur& pattern, const StrCur& arg, int padCount, Char fill) const {
    unsigned char seq[4];
    const int64_t pad = std::max(padCount, 0);
    const int64_t fillLen = pad > 0 ? textUtf8(fill, seq) : 0;
    // Many occurrences of a long argument easily pass the 32-bit size: the
    // size is counted in 64 bits and refused before the result is made.
    const int64_t bytes = int64_t(pattern.bytes) - escBytes + int64_t(occurrences) * (arg.bytes + pad * fillLen);
    const int64_t chars = int64_t(pattern.chars) - escChars + int64_t(occurrences) * (arg.chars + pad);
    return StrCur(checkedSize(bytes), static_cast<int>(chars));
}

// Only the lowest-numbered escape counts, with every occurrence of it; a '%' without a digit is
// plain text.
void findArgEscapes(const String& pattern, ArgEscapeData& data) {
    data = ArgEscapeData();
    const unsigned char* p = uc(pattern.constData());
    unsigned limit = static_cast<unsigned>(pattern.byteSize());
    bool latin = pattern.isLatin();
    StrCur c;
    for (;;) {
        StrCur escStart = c;
        Char x = c.next(p, limit, latin);
        if (x.isEnd()) break;
        if (x != Char('%')) continue;
        StrCur escEnd = c;
        int number = readEscape(pattern, escEnd);
        if (number < 0) continue;
        StrCur span = escEnd - escStart;
        // A lower number starts the count over, discarding what the higher one gathered.
        if (number < data.lowest) {
            data.lowest = number;
            data.occurrences = 0;
            data.escBytes = 0;
            data.escChars = 0;
        }
        if (number == data.lowest) {
            ++data.occurrences;
            data.escBytes += span.bytes;
            data.escChars += span.chars;
        }
        // Scanning resumes after the digits, so they are never read as text.
        c = escEnd;
    }
}

String replaceArgEscapes(const String& pattern, const ArgEscapeData& data, const String& arg, int padCount, Char fillChar,
                         bool padBefore) {
    // Without an escape the pattern comes back unchanged.
    if (!data.found()) return pattern;
    if (padCount < 0) padCount = 0;
    StrCur total = data.resultLen(pattern.size(), arg.size(), padCount, fillChar);
    String out;
    unsigned char* o = reinterpret_cast<unsigned char*>(out.alloc(total.bytes));
    const unsigned char* p = uc(pattern.constData());
    unsigned limit = static_cast<unsigned>(pattern.byteSize());
    bool latin = pattern.isLatin();
    int w = 0;
    StrCur c, copied;
    for (;;) {
        StrCur escStart = c;
        Char x = c.next(p, limit, latin);
        if (x.isEnd()) break;
        if (x != Char('%')) continue;
        StrCur escEnd = c;
        int number = readEscape(pattern, escEnd);
        if (number < 0) continue;
        c = escEnd;
        // Escapes with other numbers stay in the output, because copying resumes from `copied`,
        // which lies before them.
        if (number != data.lowest) continue;
        std::memcpy(o + w, p + copied.bytes, static_cast<size_t>(escStart.bytes - copied.bytes));
        w += escStart.bytes - copied.bytes;
        if (padBefore) w += fill(o + w, fillChar, padCount);
        std::memcpy(o + w, arg.constData(), static_cast<size_t>(arg.byteSize()));
        w += arg.byteSize();
        if (!padBefore) w += fill(o + w, fillChar, padCount);
        copied = escEnd;
    }
    // The rest of the pattern after the last replaced escape closes the result.
    std::memcpy(o + w, p + copied.bytes, limit - static_cast<unsigned>(copied.bytes));
    out.setSize(total);
    return out;
}

}  // namespace Internal

// The pattern is scanned twice: once to count the escapes, once to replace them.
String String::xArg(const String& arg, int padCount, Char fill, bool padBefore) const {
    Internal::ArgEscapeData data;
    Internal::findArgEscapes(*this, data);
    if (!data.found()) return *this;
    return Internal::replaceArgEscapes(*this, data, arg, padCount, fill, padBefore);
}

// A positive width pads before the argument and a negative one pads after; the padding is the
// width minus the argument's length, never below 0.
String String::a(const String& arg, int fieldWidth, Char fill) const {
    const int64_t width = fieldWidth < 0 ? -int64_t(fieldWidth) : fieldWidth;
    // A width past what any text can hold is kept at the largest int; the
    // result's size check then refuses it, if the pattern has an escape.
    const int64_t padCount = std::clamp<int64_t>(width - arg.length(), 0, INT32_MAX);
    return xArg(arg, static_cast<int>(padCount), fill, fieldWidth > 0);
}

String String::a(const char* arg, int fieldWidth, Char fill) const { return a(String(arg), fieldWidth, fill); }
// A null wide string passes a null String as the argument.
String String::a(const wchar_t* arg, int fieldWidth, Char fill) const {
    return a(arg ? String(arg) : String(), fieldWidth, fill);
}
String String::a(Char arg, int fieldWidth, Char fill) const { return a(String(arg, 1), fieldWidth, fill); }
String String::a(char arg, int fieldWidth, Char fill) const {
    return a(Char(static_cast<unsigned char>(arg)), fieldWidth, fill);
}
// Booleans become the shared "true" or "false" texts, with no padding.
String String::a(bool arg) const { return xArg(arg ? Internal::sTrue() : Internal::sFalse(), 0, Char(' '), true); }
String String::a(int arg, const char* fmt) const { return a(static_cast<long long>(arg), fmt); }
String String::a(unsigned int arg, const char* fmt) const { return a(static_cast<unsigned long long>(arg), fmt); }
String String::a(long arg, const char* fmt) const { return a(static_cast<long long>(arg), fmt); }
String String::a(unsigned long arg, const char* fmt) const { return a(static_cast<unsigned long long>(arg), fmt); }
// The number is formatted with `fmt` first, then substituted without padding.
String String::a(long long arg, const char* fmt) const {
    return xArg(Internal::longLongToString(arg, fmt), 0, Char(' '), true);
}
String String::a(unsigned long long arg, const char* fmt) const {
    return xArg(Internal::unsLongLongToString(arg, fmt), 0, Char(' '), true);
}
String String::a(double arg, const char* fmt) const { return xArg(Internal::doubleToString(arg, fmt), 0, Char(' '), true); }

}  // namespace Kolm
