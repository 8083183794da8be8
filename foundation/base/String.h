#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/base/Buffer.h"
#include "foundation/base/Char.h"
#include "foundation/base/CowBuffer.h"

namespace Kolm {

class String;
class StringReader;
using StringList = std::vector<String>;

// A borrowed ASCII literal: pointer and byte length (-1 when the pointer is
// null). It never owns its bytes, so it must not outlive them; string
// constants are passed this way to avoid building a String for each use.
struct KOLM_API LatinConst {
    const char* ptr;
    int32_t len;

    constexpr LatinConst() : ptr(nullptr), len(-1) {}
    constexpr LatinConst(const char* text) : ptr(text), len(text ? length(text) : -1) {}  // NOLINT
    constexpr LatinConst(const char* text, int32_t byteLen) : ptr(text), len(text ? byteLen : -1) {}

private:
    static constexpr int32_t length(const char* text) {
        int32_t n = 0;
        while (text[n]) ++n;
        return n;
    }
};

// One byte below 0x80; any other byte throws Error(1) "LatinChar::LatinChar<value>".
class KOLM_API LatinChar {
public:
    LatinChar(char c);  // NOLINT: a char literal is the natural way to write one
    constexpr operator char() const { return m_c; }

private:
    char m_c;
};

// A size or position inside UTF-8 text: bytes first, then characters.
// (-1, -1) means "no position". The stepping functions below are the only
// place where UTF-8 is decoded.
struct KOLM_API StrCur {
    int32_t bytes = 0;
    int32_t chars = 0;

    constexpr StrCur() = default;
    constexpr StrCur(int32_t byteCount, int32_t charCount) : bytes(byteCount), chars(charCount) {}
    StrCur(const StringReader& reader);  // NOLINT: a reader stands for its position

    static constexpr StrCur none() { return StrCur(-1, -1); }
    constexpr bool isNone() const { return chars < 0; }
    constexpr bool isLatin() const { return bytes == chars; }

    constexpr StrCur operator+(const StrCur& o) const { return StrCur(bytes + o.bytes, chars + o.chars); }
    constexpr StrCur operator-(const StrCur& o) const { return StrCur(bytes - o.bytes, chars - o.chars); }
    constexpr StrCur operator-() const { return StrCur(-bytes, -chars); }
    StrCur& operator+=(const StrCur& o) { bytes += o.bytes; chars += o.chars; return *this; }
    StrCur& operator-=(const StrCur& o) { bytes -= o.bytes; chars -= o.chars; return *this; }
    constexpr bool operator==(const StrCur& o) const { return bytes == o.bytes && chars == o.chars; }
    constexpr bool operator!=(const StrCur& o) const { return !(*this == o); }

    // Length of the UTF-8 sequence that starts with `lead`; a continuation
    // byte or a byte from 0xF5 up (which could only start a value past
    // U+10FFFF) throws Error(1) "_chnum(), char=<value>".
    static int chnum(unsigned char lead);

    // Reads the character at this position and advances past it. `limit` is
    // the byte size of the text (unsigned, so -1 means unlimited). A sequence
    // cut off by the limit gives Char::EndMarker without moving; a bad
    // continuation byte (or 0xF4 followed by 0x90 or more, past U+10FFFF)
    // gives '?' and advances one byte only.
    Char next(const unsigned char* text, unsigned limit, bool latin);
    // Steps back one character and returns it; before the start the cursor
    // becomes (-1, -1) and EndMarker is returned.
    Char prev(const unsigned char* text, bool latin);
    // Decodes the character here without moving.
    Char get(const unsigned char* text) const;

    // Steps from 0 until `limit` bytes, a zero byte or `maxChars` characters
    // (-1 = all) and returns where it stopped.
    static StrCur size(const unsigned char* text, int limit, int maxChars = -1);
    // This position moved n characters forward (backward), or none() when
    // that leaves the text.
    StrCur winded(const unsigned char* text, int n, int byteSize, bool latin) const;
    StrCur unwinded(const unsigned char* text, int n, bool latin) const;
};

// A read position inside a given string. Search results are readers, so the
// caller can go on reading from the hit.
class KOLM_API StringReader {
public:
    const String* str;
    StrCur cur;
    int32_t tag;  // 0 for begin()/end(), 1 for search results

    StringReader(const String* s, const StrCur& position, int32_t t = 1) : str(s), cur(position), tag(t) {}

    bool found() const { return cur.chars >= 0; }
    const StrCur& pos() const { return cur; }
    bool atEnd() const;
    Char get() const;
    Char next();
    Char prev();
};

// UTF-8 text that knows its size in bytes and in characters. Up to 63 bytes
// live inside the object; longer texts live in a shared buffer used by
// copies and substrings alike and copied on the first write. The null
// string (no text) is distinct from the empty one but reads as empty.
//
// Sizes are 32-bit: an operation whose result would reach 2^31 - 1 bytes is
// refused with errMemAllocFailed ("String: text too long") before anything
// is written. Texts hold code points up to U+10FFFF only: larger ones, as
// code points or as UTF-8 bytes, are refused.
class KOLM_API String {
public:
    // split()/section() flags.
    enum : unsigned { SkipEmpty = 1, SectionIncludeLeadingSep = 2, SectionIncludeTrailingSep = 4, SectionCaseInsensitive = 8 };
    static constexpr int InlineSize = 64;

    String() noexcept;
    explicit String(int reserve);
    String(const LatinConst& text);                          // NOLINT
    String(const char* utf8);                                // NOLINT: zero-terminated UTF-8
    String(const char* utf8, int byteLen);
    String(const unsigned char* utf8, int byteLen);
    String(const unsigned char* utf8, const StrCur& size);
    String(const wchar_t* text, int count = -1);             // NOLINT
    String(const Char* text, int count);
    String(Char c, int count);
    explicit String(const std::string& utf8);
    String(const String& other);
    String(String&& other) noexcept;
    ~String();
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;

    static String fromUtf16(const unsigned short* text, int count = -1);
    static String fromUtf32(const unsigned int* text, int count = -1);
    // The local form is UTF-8 bytes. Bytes that are not well-formed UTF-8 (a
    // file name can be any bytes) are kept as the code points U+DC80..U+DCFF
    // and become the same bytes again in toLocalMultiByte(), so a name read
    // from the system goes back to it unchanged.
    static String fromLocalMultiByte(const char* text, int byteLen = -1);
    static String fromStdString(const std::string& utf8);

    // A shared, never-destroyed null string.
    static const String& empty();

    // Size queries. A null string has length 0 and size (-1, -1).
    bool isNull() const { return m_size.bytes < 0; }
    bool isEmpty() const { return m_size.bytes <= 0; }
    StrCur size() const { return m_size; }
    int length() const { return m_size.chars < 0 ? 0 : m_size.chars; }
    int byteSize() const { return m_size.bytes < 0 ? 0 : m_size.bytes; }
    bool isLatin() const { return m_size.bytes == m_size.chars; }

    // Access.
    StringReader begin() const;
    StringReader end() const;
    StringReader writeBegin() { return begin(); }
    StringReader writeEnd() { return end(); }
    Char at(int i) const;
    Char operator[](const StrCur& pos) const;
    Char operator[](const StringReader& reader) const { return (*this)[reader.cur]; }

    // Read-only bytes of the text; not necessarily zero-terminated (a
    // substring ends inside its parent). Never null.
    const char* constData() const;
    // Zero-terminated bytes; ensures the terminator first. "" for null.
    const char* c_str() const;
    // Writable zero-terminated bytes; the text is made private first.
    char* data();
    // Room for n bytes plus the terminator; alloc drops the text (the string
    // becomes empty), realloc keeps as much of it as fits. After writing the
    // bytes, setSize() fixes the size.
    char* alloc(int n);
    char* realloc(int n);
    // Declares the first byteLen bytes of the storage to be the text: the
    // characters are counted (a decoding error throws) and the terminator
    // written.
    void setSize(int byteLen);
    // The same when the caller knows the size; it is trusted, not checked.
    void setSize(const StrCur& size);
    const String& ensureEOS() const;
    const String& castToDynamic() const;

    Buffer<unsigned short, 256>& toUtf16(Buffer<unsigned short, 256>& out) const;
    Buffer<char, 256>& toLocalMultiByte(Buffer<char, 256>& out) const;
    Buffer<unsigned short, 256> toUtf16() const;
    Buffer<char, 256> toLocalMultiByte() const;
    std::string toStdString() const;
    std::u32string toUtf32() const;

    // Search. The bool switches case sensitivity (false compares lower case).
    StringReader indexOf(const String& needle, const StrCur& from = StrCur(), bool caseSensitive = true) const;
    StringReader indexOf(Char c, const StrCur& from = StrCur(), bool caseSensitive = true) const;
    StringReader lastIndexOf(const String& needle, StrCur from = StrCur::none(), bool caseSensitive = true) const;
    StringReader lastIndexOf(Char c, StrCur from = StrCur::none(), bool caseSensitive = true) const;
    bool contains(const String& needle, bool caseSensitive = true) const;
    bool contains(Char c, bool caseSensitive = true) const;
    bool containsSpaces() const;
    bool startsWith(const String& prefix, bool caseSensitive = true) const;
    bool endsWith(const String& suffix, bool caseSensitive = true) const;
    // <0, 0, >0 like strcmp; code-point order.
    int compare(const String& other, bool caseSensitive = true) const;

    // Pieces. A piece of a shared text shares the buffer; `copy` asks for a
    // private copy instead (useful when a small piece of a huge text is kept
    // for long).
    String part(StrCur start, StrCur count, bool copy = false) const;
    String part(const StringReader& start, const StrCur& count, bool copy = false) const;
    String mid(int start, int count = -1) const;
    String left(int count) const { return mid(0, count); }
    String right(int count) const;

    // Modification in place.
    String& append(const String& text);
    String& append(Char c);
    String& operator+=(const String& text) { return append(text); }
    String& operator+=(Char c) { return append(c); }
    String& operator+=(const char* text) { return append(String(text)); }
    String& operator+=(char c) { return append(Char(static_cast<unsigned char>(c))); }
    void insert(StrCur at, const String& text);
    void insert(StrCur at, Char c);
    void setCh(StrCur at, Char c);
    void erase(const StrCur& at, const StrCur& count);
    void replace(const StrCur& at, Char c);
    void replace(const StrCur& at, const StrCur& count, const String& text);
    void replace(const String& before, const String& after, bool caseSensitive = true);
    // Opens (delta > 0) or closes (delta < 0, removing the bytes before
    // `at`) a gap; both arguments are clamped to what was done.
    void move(StrCur& delta, StrCur& at, bool keep = true);
    void chop(int n);
    void truncate(int n);
    void truncate(const StrCur& at);
    void clear() { *this = String(); }

    // New strings.
    String leftJustify(int width, Char fill = Char(' '), bool cut = false) const;
    String rightJustify(int width, Char fill = Char(' '), bool cut = false) const;
    String trim() const;
    String trimEOL() const;
    String asLower() const;
    String asUpper() const;

    StringList split(const String& sep, unsigned flags = 0, bool caseSensitive = true) const;
    StringList split(Char sep, unsigned flags = 0, bool caseSensitive = true) const;
    String section(const String& sep, int start, int end = -1, unsigned flags = 0) const;
    static String join(const StringList& list, const String& sep);
    static String join(const StringList& list, char sep);

    // Argument filling: every occurrence of the lowest-numbered escape %N of
    // this pattern is replaced by the argument. Strings and characters are
    // padded to |fieldWidth| with `fill` (before when positive, after when
    // negative); numbers are formatted by `fmt` ("d", "%02d", ".6g", ...).
    String a(const String& arg, int fieldWidth = 0, Char fill = Char(' ')) const;
    String a(const char* arg, int fieldWidth = 0, Char fill = Char(' ')) const;
    String a(const wchar_t* arg, int fieldWidth = 0, Char fill = Char(' ')) const;
    String a(Char arg, int fieldWidth = 0, Char fill = Char(' ')) const;
    String a(char arg, int fieldWidth = 0, Char fill = Char(' ')) const;
    String a(bool arg) const;
    String a(int arg, const char* fmt = nullptr) const;
    String a(unsigned int arg, const char* fmt = nullptr) const;
    String a(long arg, const char* fmt = nullptr) const;
    String a(unsigned long arg, const char* fmt = nullptr) const;
    String a(long long arg, const char* fmt = nullptr) const;
    String a(unsigned long long arg, const char* fmt = nullptr) const;
    String a(double arg, const char* fmt = nullptr) const;

    friend bool operator==(const String& l, const String& r) { return l.compare(r) == 0; }
    friend bool operator!=(const String& l, const String& r) { return l.compare(r) != 0; }
    friend bool operator<(const String& l, const String& r) { return l.compare(r) < 0; }
    friend bool operator<=(const String& l, const String& r) { return l.compare(r) <= 0; }
    friend bool operator>(const String& l, const String& r) { return l.compare(r) > 0; }
    friend bool operator>=(const String& l, const String& r) { return l.compare(r) >= 0; }
    friend String operator+(const String& l, const String& r);
    friend String operator+(const String& l, Char r);

    // The shared buffer (null while inline) and the text's start in it;
    // exposed for tests and for code that must know whether bytes are shared.
    const CowBuffer<char>* sharedBuffer() const { return m_buf; }
    StrCur start() const { return m_start; }

    // Quoting in place; each returns the string.
    String& quoteHTML();
    String& quoteJSON();
    String& quoteBash(int flags);

private:
    const unsigned char* xPtr() const {
        return reinterpret_cast<const unsigned char*>(m_buf ? m_buf->data + m_start.bytes : m_inline);
    }
    unsigned char* xWPtr() {
        return reinterpret_cast<unsigned char*>(m_buf ? m_buf->data + m_start.bytes : m_inline);
    }
    // Bytes usable from the text's start on, terminator included.
    int64_t xRoom() const {
        return m_buf ? static_cast<int64_t>(m_buf->capacity) - m_start.bytes : InlineSize;
    }
    void xSetBytes(const unsigned char* bytes, const StrCur& size);
    void xDrop();
    void xMakePrivate(bool heapOnly = false) const;
    void xBufallo(int n, bool keep, bool force) const;
    unsigned char* xReserve(int newBytes);
    void xTerminate() { xWPtr()[m_size.bytes] = 0; }
    String xArg(const String& arg, int padCount, Char fill, bool padBefore) const;

    mutable CowBuffer<char>* m_buf;
    mutable StrCur m_start;
    mutable StrCur m_size;
    mutable char m_inline[InlineSize];
};

// Byte-level functions behind String, used directly where a String would be
// an unnecessary copy. Sizes are StrCurs (bytes, characters).
namespace Internal {

KOLM_API bool isSpace(uint32_t c);
// Compare at most n characters (n < 0: all).
KOLM_API int strcmp(const unsigned char* a, const StrCur& aSize, const unsigned char* b, const StrCur& bSize, int n = -1);
KOLM_API int stricmp(const unsigned char* a, const StrCur& aSize, const unsigned char* b, const StrCur& bSize, int n = -1);
KOLM_API StrCur indexOf(const unsigned char* text, const StrCur& size, const unsigned char* needle, const StrCur& needleSize,
                        const StrCur& from, bool caseSensitive);
KOLM_API StrCur lastIndexOf(const unsigned char* text, const StrCur& size, const unsigned char* needle, const StrCur& needleSize,
                            StrCur from, bool caseSensitive);
KOLM_API bool startsWith(const unsigned char* text, const StrCur& size, const unsigned char* prefix, const StrCur& prefixSize,
                         bool caseSensitive);
KOLM_API bool endsWith(const unsigned char* text, const StrCur& size, const unsigned char* suffix, const StrCur& suffixSize,
                       bool caseSensitive);
// Every non-overlapping occurrence of `before` in `text`, left to right,
// replaced by `after`; returns the new text (the input when nothing matched).
KOLM_API String replace(const String& text, const String& before, const String& after, bool caseSensitive);
KOLM_API int strlen(const char* text, bool& isLatin);
KOLM_API bool isStrLatin(const unsigned char* bytes, int n);
// True when the n bytes are complete, well-formed UTF-8 sequences.
KOLM_API bool checkUTf8(const unsigned char* bytes, int n);
// Code points of the text into out (room units, a terminating 0 when room
// is left); returns the units written.
KOLM_API int toUtf32(const unsigned char* text, const StrCur& size, uint32_t* out, int room);
KOLM_API int toUtf16(const unsigned char* text, const StrCur& size, unsigned short* out, int room);
KOLM_API int toWChar_t(const unsigned char* text, const StrCur& size, wchar_t* out, int room);
KOLM_API int toLocalMultiByte(const unsigned char* text, const StrCur& size, char* out, int room);
KOLM_API String fromLocalMultiByte(const char* text, int byteLen);
KOLM_API bool multiByteIsUTF8();
// UTF-8 size of UTF-16/UTF-32 input (count -1: up to a zero unit).
KOLM_API StrCur sizeFromUtf16(const unsigned short* text, int count);
KOLM_API String fromUtf16(const unsigned short* text, int count);
KOLM_API StrCur sizeFromUtf32(const uint32_t* text, int count);
KOLM_API String fromUtf32(const uint32_t* text, int count);
// Writes `count` copies of c; returns the bytes written.
KOLM_API int fill(unsigned char* out, Char c, int count);
// Upper-case hexadecimal, two digits per byte.
KOLM_API String dumpBuffer(const void* bytes, int n);
KOLM_API const String& sTrue();
KOLM_API const String& sFalse();

// The lowest-numbered escape of a pattern and what its occurrences span.
struct KOLM_API ArgEscapeData {
    int32_t lowest = INT32_MAX;
    int32_t occurrences = 0;
    int32_t escBytes = 0;
    int32_t escChars = 0;

    bool found() const { return occurrences > 0; }
    // Exact size of the result of replacing every occurrence.
    StrCur resultLen(const StrCur& pattern, const StrCur& arg, int padCount, Char fill) const;
};
KOLM_API void findArgEscapes(const String& pattern, ArgEscapeData& data);
KOLM_API String replaceArgEscapes(const String& pattern, const ArgEscapeData& data, const String& arg, int padCount, Char fillChar,
                                  bool padBefore);

}  // namespace Internal

}  // namespace Kolm

template <>
struct std::hash<Kolm::String> {
    size_t operator()(const Kolm::String& s) const noexcept {
        return std::hash<std::string_view>()(std::string_view(s.constData(), static_cast<size_t>(s.byteSize())));
    }
};
