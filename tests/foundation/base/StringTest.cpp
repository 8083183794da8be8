/*
 * Checks String, a UTF-8 text that keeps byte and character counts together in `StrCur`. It holds
 * up to 63 bytes inline and larger texts in reference-counted shared buffers, with copy-on-write
 * and substrings as views into the parent. The groups cover storage and the 32-bit size limit,
 * construction from other encodings, UTF-8 stepping and validation, search and pieces,
 * modification, argument escapes, and a Python oracle for many string operations. Helpers turn
 * results into `std::string`, read a buffer's reference count, capture the `Error` a call throws,
 * and step through raw bytes character by character.
 */
#include "foundation/base/String.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/Error.h"

using namespace Kolm;

namespace {

// Converts to `std::string` for comparison and printing in gtest.
std::string str(const String& s) { return s.toStdString(); }

// Flattens a `StringList` into a vector that compares with brace lists.
std::vector<std::string> strs(const StringList& list) {
    std::vector<std::string> out;
    for (const String& s : list) out.push_back(str(s));
    return out;
}

// Gives 0 for an inline text, which has no shared buffer, otherwise the live reference count.
int refsOf(const String& s) { return s.sharedBuffer() ? s.sharedBuffer()->refs.load() : 0; }

// The error a call throws, or a code of -1 when it throws none.
template <class F>
Error thrown(F f) {
    // The callable is run once. Any `Error` is returned as caught, so tests can check code and
    // text with ordinary expectations.
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return Error(-1);
}

// Every character of a text by forward stepping, with its byte limit.
std::vector<uint32_t> stepAll(const std::string& bytes) {
    // The end marker is pushed as the last entry, so a case lists it explicitly. The guard of 100
    // steps stops the loop if no end is ever reported.
    std::vector<uint32_t> out;
    StrCur c;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int guard = 0; guard < 100; ++guard) {
        Char x = c.next(p, static_cast<unsigned>(bytes.size()), false);
        out.push_back(x.unicode());
        if (x.isEnd()) break;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage: inline up to 63 bytes, shared buffers beyond, copy on write.

TEST(StringStorage, InlineLimitAndFirstHeapBuffer) {
    // 63 bytes is the largest inline text: no shared buffer.
    String s63(std::string(63, 'a'));
    EXPECT_EQ(s63.sharedBuffer(), nullptr);
    EXPECT_EQ(s63.size(), StrCur(63, 63));

    String s64(std::string(64, 'a'));
    ASSERT_NE(s64.sharedBuffer(), nullptr);
    // The first heap buffer is 256 bytes even for 64 bytes of text, as the capacity table below
    // gives for any size up to 256.
    EXPECT_EQ(s64.sharedBuffer()->capacity, 256u);
    EXPECT_STREQ(s64.c_str(), std::string(64, 'a').c_str());

    // Growing an inline text past 63 bytes moves it out, keeping every byte.
    String grown(s63);
    // One more byte moves the copy to the heap, while the source it was copied from stays inline.
    grown += "b";
    ASSERT_NE(grown.sharedBuffer(), nullptr);
    EXPECT_EQ(str(grown), std::string(63, 'a') + "b");
    EXPECT_EQ(s63.sharedBuffer(), nullptr);
}

TEST(StringStorage, CapacityRule) {
    struct Case {
        uint64_t n;
        int shift;
        uint64_t want;
    } cases[] = {{0, 0, 0},     {1, 0, 256},    {100, 0, 256},  {256, 0, 256},   {257, 0, 512},
                 {300, 0, 512}, {511, 1, 512},  {512, 0, 512},  {1025, 0, 1025}, {1101, 1, 2202}};
    // In the table, 0 stays 0, 1 to 256 round to 256 and 257 to 512 round to 512. 1025 with no
    // shift is kept as is. With shift 1, 1101 doubles to 2202 while 511 gives 512.
    for (const Case& c : cases) EXPECT_EQ(CowBase::roundCapacity(c.n, c.shift), c.want) << c.n << " shift " << c.shift;

    // Sizes that cannot be represented fail cleanly instead of wrapping.
    Error e = thrown([] { CowBase::memRealloc(nullptr, ~0UL, 8); });
    EXPECT_EQ(e.code(), Error::MemAllocFailed);
    EXPECT_EQ(str(e.text()), "Memory allocation failed");

    // A text past the 32-bit size is refused, not wrapped around, as storage
    // that cannot be had.
    EXPECT_EQ(thrown([] { String(Char(0x20AC), 0x40000000); }).code(), Error::MemAllocFailed);

    // Appending one byte at a time reallocates only when the doubling runs out.
    String s;
    uint64_t lastCap = 0;
    int moves = 0;
    // 5000 one-byte appends may change capacity at most eight times, which only geometric growth
    // stays within.
    for (int i = 0; i < 5000; ++i) {
        s += 'x';
        // Inline storage has no buffer and counts as capacity 0.
        uint64_t cap = s.sharedBuffer() ? s.sharedBuffer()->capacity : 0;
        if (cap != lastCap) ++moves, lastCap = cap;
    }
    EXPECT_EQ(s.length(), 5000);
    EXPECT_LE(moves, 8);
}

// True when an error is the refusal of a text past the 32-bit size (and
// not a failed allocation, which says only "Memory allocation failed").
bool refusedAsTooLong(const Error& e) {
    // The text tells a refusal for size apart from an ordinary allocation failure with the same
    // code.
    return e.code() == Error::MemAllocFailed && str(e.text()).find("String: text too long") != std::string::npos;
}

// Results whose size passes 2^31 bytes although every piece is small: the
// size is counted without wrapping and the call is refused before anything
// is allocated or written, leaving the text as it was. Sizes that wrapped
// to a negative value and to exactly 0 are both among the cases.
TEST(StringStorage, ResultsPastTheSizeLimitAreRefusedBeforeWriting) {
    // Builds a pattern by plain concatenation, so the pattern itself stays small.
    auto repeated = [](const char* piece, int times) {
        std::string s;
        for (int i = 0; i < times; ++i) s += piece;
        return String(s);
    };
    // Each case's pieces are small, but the products pass 2^31 bytes. 70000 escapes × 32768 bytes
    // = 2,293,760,000. 65536 × 65536 = 2^32, which wraps to exactly 0 in 32 bits. 40000 × 60000
    // padding characters = 2.4e9. 600,000,000 fills of a 4-byte character = 2.4e9. A width of
    // `INT32_MIN` asks for 2^31 fill characters.
    const String arg32k(std::string(32768, 'x'));
    const String arg64k(std::string(65536, 'y'));
    const String pattern70k = repeated("%1", 70000);
    const String pattern64k = repeated("%1", 65536);
    const String pattern40k = repeated("%1", 40000);
    const String bracket("[%1]");
    const struct {
        const char* what;
        const String& pattern;
        std::function<String()> call;
    } args[] = {
        {"70000 x 32 KiB", pattern70k, [&] { return pattern70k.a(arg32k); }},
        {"65536 x 64 KiB, 2^32", pattern64k, [&] { return pattern64k.a(arg64k); }},
        {"padding", pattern40k, [&] { return pattern40k.a(String("x"), 60000, Char('.')); }},
        {"four-byte fill", bracket, [&] { return bracket.a(String("x"), 600000000, Char(0x10348)); }},
        {"smallest width", bracket, [&] { return bracket.a(String("x"), INT32_MIN, Char('.')); }},
    };
    // The pattern's bytes are recorded before the call and compared after, so a refused call must
    // not have touched them.
    for (const auto& c : args) {
        SCOPED_TRACE(c.what);
        const std::string before = str(c.pattern);
        EXPECT_TRUE(refusedAsTooLong(thrown(c.call)));
        EXPECT_EQ(str(c.pattern), before);
    }
    // An enormous width is harmless where there is nothing to fill.
    EXPECT_EQ(str(String("plain").a(String("x"), INT32_MIN, Char('.'))), "plain");

    // 65537 `"a"` replaced by 32 KiB each gives 65537 × 32768 = 2^31 + 32768 bytes. 65536 `"ab"`
    // by 64 KiB gives 2^32, wrapping to 0. The last case matches `"A"` with `"a"` only when case
    // is ignored.
    const struct {
        const char* what;
        String text;
        String before;
        String after;
        bool caseSensitive;
    } replaces[] = {
        {"65537 x 32 KiB", repeated("a", 65537), String("a"), arg32k, true},
        {"65536 x 64 KiB, 2^32", repeated("ab", 65536), String("ab"), arg64k, true},
        {"ignoring case", repeated("A", 65537), String("a"), arg32k, false},
    };
    for (const auto& c : replaces) {
        SCOPED_TRACE(c.what);
        String text = c.text;
        const StrCur size = text.size();
        // Both the member `replace` and `Internal::replace` must refuse, and the text keeps its
        // size and bytes.
        EXPECT_TRUE(refusedAsTooLong(thrown([&] { text.replace(c.before, c.after, c.caseSensitive); })));
        EXPECT_EQ(text.size(), size);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(refusedAsTooLong(thrown([&] { Internal::replace(c.text, c.before, c.after, c.caseSensitive); })));
    }

    // A hexadecimal dump of more than 1 GiB would pass it too; the bytes are
    // never read, so untouched (unbacked) pages serve as the input.
    const size_t dumped = (size_t(1) << 30) + 4096;
    // Read-only anonymous pages with `MAP_NORESERVE` take address space but no memory. Two hex
    // digits per byte turn 2^30 + 4096 bytes into more than 2^31 output bytes.
    void* bytes = ::mmap(nullptr, dumped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Skipped where the address space cannot be had.
    if (bytes == MAP_FAILED) GTEST_SKIP() << "no address space for the dump input";
    EXPECT_TRUE(refusedAsTooLong(thrown([&] { Internal::dumpBuffer(bytes, static_cast<int>(dumped)); })));
    ::munmap(bytes, dumped);
}

// A text two bytes short of the limit is kept; a character that would take
// it past the limit is refused and the text stays whole. The text's room is
// taken with alloc() and never written, so its pages cost nothing (they
// read as zero bytes, which are characters like any other).
TEST(StringStorage, TextAtTheSizeLimit) {
    // The three characters below need 3, 4 and 2 bytes. Even the 2-byte one, which would bring the
    // text to `INT32_MAX` bytes, is refused.
    const int size = INT32_MAX - 2;
    String big;
    Error made = thrown([&] {
        // `alloc` reserves room and `setSize` declares it used without writing. The untouched
        // pages read as zero bytes.
        big.alloc(size);
        big.setSize(StrCur(size, size));
    });
    // Machines without room for a 2 GiB text skip the test. Any other error fails it.
    if (made.code() == Error::MemAllocFailed) GTEST_SKIP() << "no memory for a 2 GiB text";
    ASSERT_EQ(made.code(), -1) << str(made.text());
    ASSERT_EQ(big.size(), StrCur(size, size));
    for (Char c : {Char(0x20AC), Char(0x10348), Char(0xE9)}) {
        EXPECT_TRUE(refusedAsTooLong(thrown([&] { big.append(c); }))) << c.unicode();
        EXPECT_EQ(big.size(), StrCur(size, size));
    }
    EXPECT_TRUE(refusedAsTooLong(thrown([&] { big.insert(StrCur(0, 0), String("abc")); })));
    EXPECT_TRUE(refusedAsTooLong(thrown([&] { big += String("abc"); })));
    EXPECT_EQ(big.size(), StrCur(size, size));
    // After the refusals the terminator is still right after the last byte.
    EXPECT_EQ(big.constData()[size], '\0');
}

TEST(StringStorage, CopyIsSharedUntilWritten) {
    String first(std::string(100, 'q'));
    EXPECT_EQ(refsOf(first), 1);
    String copy = first;
    EXPECT_EQ(copy.sharedBuffer(), first.sharedBuffer());
    EXPECT_EQ(refsOf(first), 2);
    // Writing to the shared copy detaches it first: it gets its own buffer and the original's
    // count drops back to 1.
    copy.setCh(StrCur(0, 0), Char('Z'));
    EXPECT_NE(copy.sharedBuffer(), first.sharedBuffer());
    EXPECT_EQ(refsOf(first), 1);
    EXPECT_EQ(str(first), std::string(100, 'q'));
    EXPECT_EQ(str(copy), "Z" + std::string(99, 'q'));
}

TEST(StringStorage, SubstringSharesAndMovesInlineOnWrite) {
    String big(std::string(1000, 'b'));
    // `part` makes a view into the parent's buffer, raising its count to 2.
    String piece = big.part(StrCur(500, 500), StrCur(10, 10));
    EXPECT_EQ(piece.sharedBuffer(), big.sharedBuffer());
    EXPECT_EQ(refsOf(big), 2);
    // Appending detaches the view. Its 11 bytes fit inline, so no new heap buffer is made and the
    // parent's count falls back to 1.
    piece += "!";
    EXPECT_EQ(piece.sharedBuffer(), nullptr);
    EXPECT_EQ(refsOf(big), 1);
    EXPECT_EQ(str(piece), std::string(10, 'b') + "!");
    EXPECT_EQ(str(big), std::string(1000, 'b'));
}

TEST(StringStorage, EnsureEosOnSharedPieceCopiesFirst) {
    std::string text = std::string(40, 'x') + std::string(60, 'y');
    String big(text);
    String piece = big.mid(10, 70);  // ends inside the parent: no zero behind it
    ASSERT_EQ(piece.sharedBuffer(), big.sharedBuffer());
    // `constData` has no terminator of its own: it reads on to the parent's zero, 100 - 10 = 90
    // bytes.
    EXPECT_EQ(std::strlen(piece.constData()), 90u);  // still reads into the parent
    // A terminator cannot be written into the shared buffer without cutting the parent, so
    // `ensureEOS` copies the view to private storage first.
    piece.ensureEOS();
    EXPECT_NE(piece.sharedBuffer(), big.sharedBuffer());
    EXPECT_EQ(std::string(piece.c_str()), text.substr(10, 70));
    EXPECT_EQ(str(big), text);

    // A text whose terminator is already there is left alone.
    String whole = big;
    // This copy reaches the parent's end, where a zero already follows, so it keeps sharing.
    whole.ensureEOS();
    EXPECT_EQ(whole.sharedBuffer(), big.sharedBuffer());
}

TEST(StringStorage, CastToDynamicAndRawAccess) {
    String s("short");
    // `castToDynamic` moves even a short text into a heap buffer.
    s.castToDynamic();
    ASSERT_NE(s.sharedBuffer(), nullptr);
    EXPECT_EQ(str(s), "short");

    String filled;
    // `alloc` returns writable room. The bytes become part of the text only once `setSize`
    // declares them.
    char* p = filled.alloc(300);
    std::memset(p, 'k', 300);
    filled.setSize(300);
    EXPECT_EQ(filled.size(), StrCur(300, 300));
    // Shrinking to 2 bytes moves the text back inline and returns its terminated bytes.
    char* q = filled.realloc(2);
    EXPECT_EQ(filled.sharedBuffer(), nullptr);
    EXPECT_EQ(std::string(q), "kk");

    String shared = String(std::string(80, 'm'));
    String other = shared;
    other.data()[0] = 'M';  // data() makes the text private before handing it out
    EXPECT_EQ(str(shared), std::string(80, 'm'));
    EXPECT_EQ(str(other), "M" + std::string(79, 'm'));
}

// Copies of one shared text are taken, written and dropped from several
// threads at once; each thread must only ever see its own changes.
TEST(StringStorage, SharedTextAcrossThreads) {
    // A 300-byte heap text that every thread copies; its own buffer must end with a single
    // reference.
    const String base(std::string(300, 'a'));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes its own mark (`'A' + t`). `piece` starts at most at 199, so it is a
        // full 90-character view. `small` is 20 characters, small enough to go inline when
        // written.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                String copy = base;
                String piece = copy.mid(i % 200, 90);
                String small = copy.mid(i % 50, 20);
                Char mark('A' + t);
                copy.setCh(StrCur(5, 5), mark);
                piece += Char('z');
                small.insert(StrCur(0, 0), mark);
                // Any foreign mark, or a wrong length, in a thread's copies would show a write
                // leaking through a shared buffer. Failures are counted atomically and checked
                // once after the join.
                if (copy.at(5) != mark || copy.at(4) != Char('a') || copy.length() != 300) ++failures;
                if (piece.length() != 91 || piece.at(90) != Char('z') || piece.at(0) != Char('a')) ++failures;
                if (small.length() != 21 || small.at(0) != mark) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(str(base), std::string(300, 'a'));
    // With every copy gone, the base's buffer is back to one reference and its bytes are
    // unchanged.
    EXPECT_EQ(refsOf(base), 1);
}

// ---------------------------------------------------------------------------
// Construction: null and empty, encodings and their errors.

TEST(StringConstruct, NullAndEmpty) {
    // A String is null when it holds nothing. The table shows which constructors give null and
    // which give an empty but non-null text. A reservation, or an empty wide string, is non-null.
    // A zero-length `Char` array or a zero repeat count is null.
    const wchar_t* wideEmpty = L"";
    const Char chars[] = {Char('a'), Char(0)};
    struct Case {
        const char* what;
        String s;
        bool null;
        int length;
    } cases[] = {
        {"default", String(), true, 0},
        {"reserve", String(10), false, 0},
        {"big reserve", String(500), false, 0},
        {"latin const", String(LatinConst("abc")), false, 3},
        {"null latin const", String(LatinConst()), true, 0},
        {"null pointer", String(static_cast<const char*>(nullptr)), true, 0},
        {"zero-terminated", String(reinterpret_cast<const unsigned char*>("h\xC3\xA9"), -1), false, 2},
        {"zero size", String(reinterpret_cast<const unsigned char*>("abc"), StrCur(0, 0)), true, 0},
        {"wide empty", String(wideEmpty), false, 0},
        {"wide count 0", String(L"abc", 0), false, 0},
        {"wide", String(L"a\u00e9\U0001F600"), false, 3},
        {"chars null", String(static_cast<const Char*>(nullptr), 3), true, 0},
        {"chars count 0", String(chars, 0), true, 0},
        {"chars to zero", String(chars, -1), false, 1},
        {"repeat 0", String(Char('x'), 0), true, 0},
        {"repeat", String(Char(0x20AC), 3), false, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.isNull(), c.null) << c.what;
        EXPECT_EQ(c.s.length(), c.length) << c.what;
    }
    // The repeated euro sign is stored as three 3-byte sequences, 9 bytes in all.
    EXPECT_EQ(str(String(Char(0x20AC), 3)), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_TRUE(String::empty().isNull());
    // Comparison treats a null text as equal to an empty one.
    EXPECT_EQ(String(), String(""));  // null reads as empty
}

TEST(StringConstruct, Utf16RoundTripAndUnpairedSurrogate) {
    // The pair `0xD83D 0xDE00` forms one character, so 5 units become 4 characters in 1 + 2 + 4 +
    // 3 = 10 bytes.
    const unsigned short units[] = {'a', 0xE9, 0xD83D, 0xDE00, 0x4E2D, 0};
    String s = String::fromUtf16(units);
    EXPECT_EQ(str(s), "a\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD");
    EXPECT_EQ(s.size(), StrCur(10, 4));
    // Converting back yields the same 5 units, with a zero unit written after them.
    Buffer<unsigned short, 256> back = s.toUtf16();
    ASSERT_EQ(back.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], units[i]) << i;
    EXPECT_EQ(back.constData()[5], 0);

    // A long text does not fit the inline room; the buffer grows for it.
    std::u16string many(400, u'\u00e9');
    Buffer<unsigned short, 256> out;
    // 800 units exceed the buffer's 256 inline units, so it must grow.
    String(std::string(800, 'x')).toUtf16(out);
    EXPECT_EQ(out.size(), 800);
    (void)many;

    // A low surrogate without a high one before it throws code 1. The message ends with a hex dump
    // of the input units.
    const unsigned short lone[] = {'a', 0xDC00, 'b'};
    Error e = thrown([&] { String::fromUtf16(lone, 3); });
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(str(e.text()), "getUcsFromUtf16(). dump: 610000DC6200");

    // Without room the conversion stops before a pair that does not fit.
    unsigned short small[3] = {9, 9, 9};
    const char* text = "a\xF0\x9F\x98\x80";
    // With room for 2 units, `'a'` takes one and the pair would need two more. Conversion stops at
    // 1 and writes a zero into the second unit.
    int n = Internal::toUtf16(reinterpret_cast<const unsigned char*>(text), StrCur(5, 2), small, 2);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(small[0], 'a');
    EXPECT_EQ(small[1], 0);
}

TEST(StringConstruct, LocalMultiByte) {
    // These checks assume a UTF-8 local encoding.
    EXPECT_TRUE(Internal::multiByteIsUTF8());
    String s = String::fromLocalMultiByte("gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(s.size(), StrCur(6, 4));
    Buffer<char, 256> b = s.toLocalMultiByte();
    EXPECT_EQ(std::string(b.constData()), "gr\xC3\xBC\xC3\x9F");

    char room[4];
    // 4 bytes of room hold 3 characters plus a terminator; the return value is 3.
    EXPECT_EQ(Internal::toLocalMultiByte(reinterpret_cast<const unsigned char*>("abcdef"), StrCur(6, 6), room, 4), 3);
    EXPECT_STREQ(room, "abc");

}

// File names are bytes: whatever is not UTF-8 comes back as the same bytes,
// and the text in between stays readable.
TEST(StringConstruct, LocalBytesThatAreNotUtf8RoundTrip) {
    // Every byte that is not part of well-formed UTF-8 becomes one character of its own. The 9
    // bytes of the Latin-1 case are therefore 9 characters.
    const struct {
        std::string bytes;
        int chars;  // characters of the String
    } cases[] = {
        {"a\x80z", 3},                  // a lone continuation byte
        {"\xFF.png", 5},                // a byte that starts nothing
        {"caf\xE9 menu", 9},            // Latin-1 text
        {"gr\xC3\xBC\xC3", 4},        // a sequence cut off at the end
        {"\xC0\x80", 2},               // an overlong zero
        {"\xED\xB2\x80", 3},          // what an escaped byte looks like, as bytes
        {"\xF4\x90\x80\x80", 4},     // past U+10FFFF
        {"ok \xE2\x82\xAC", 4},       // well-formed: unchanged
    };
    for (const auto& c : cases) {
        const String s = String::fromLocalMultiByte(c.bytes.data(), int(c.bytes.size()));
        EXPECT_EQ(s.length(), c.chars) << c.bytes;
        const Buffer<char, 256> back = s.toLocalMultiByte();
        // The bytes must come back exactly, including input that looks like an escaped byte, so
        // the two are never confused.
        EXPECT_EQ(std::string(back.constData(), size_t(back.size())), c.bytes);
    }
    // The readable part is there as text.
    EXPECT_TRUE(String::fromLocalMultiByte("caf\xE9 menu").endsWith(String(" menu")));
}

TEST(StringConstruct, LatinChar) {
    // A byte with the high bit set, here 233, cannot make a `LatinChar` and throws code 1 with the
    // value in decimal.
    EXPECT_EQ(static_cast<char>(LatinChar('a')), 'a');
    Error e = thrown([] { LatinChar c('\xE9'); (void)c; });
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(str(e.text()), "LatinChar::LatinChar 233");
}

// ---------------------------------------------------------------------------
// UTF-8 stepping.

TEST(StringUtf8, MalformedBytesReadAsQuestionMarkOrEnd) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<uint32_t> chars;
    } cases[] = {
        {"bad continuation", "a\xC3(b", {'a', '?', '(', 'b', Char::EndMarker}},
        {"cut at the limit", "ab\xE2\x82", {'a', 'b', Char::EndMarker}},
        {"four bytes", "\xF0\x9F\x98\x80!", {0x1F600, '!', Char::EndMarker}},
        {"three bytes", "\xE2\x82\xAC", {0x20AC, Char::EndMarker}},
    };
    // A bad continuation reads as `'?'`, and stepping resumes on the next byte, so `'('` is not
    // swallowed. A sequence cut off by the limit reads as the end.
    for (const Case& c : cases) EXPECT_EQ(stepAll(c.bytes), c.chars) << c.what;

    // Measuring stops before the cut-off sequence: counts stay whole.
    EXPECT_EQ(String("ab\xE2\x82", 4).size(), StrCur(2, 2));
    // The bad lead and its non-continuation follower count as two separate characters.
    EXPECT_EQ(String("a\xC3(b", 4).size(), StrCur(4, 4));
}

TEST(StringUtf8, BadLeadBytesThrow) {
    // `chnum` gives a sequence length from its lead byte. Continuation bytes and bytes from `F8`
    // up throw code 1, naming the byte in decimal.
    for (unsigned char lead : {0x80, 0xBF, 0xF8, 0xFF}) {
        Error e = thrown([&] { StrCur::chnum(lead); });
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(str(e.text()), "_chnum(), char= " + std::to_string(lead));
    }
    Error e = thrown([] { String("ok\x80", 3); });
    // The constructor's message appends a dump of the whole input it was measuring.
    EXPECT_EQ(str(e.text()), "_chnum(), char= 128 : utf8.size().dump: 6F6B80");

    const auto* bad = reinterpret_cast<const unsigned char*>("\x80");
    // The single-character readers `get` and `prev` throw `BadCharacter` instead of code 1. Here
    // `prev` steps back from the end over four continuation bytes.
    EXPECT_EQ(thrown([&] { StrCur().get(bad); }).code(), Error::BadCharacter);
    const auto* five = reinterpret_cast<const unsigned char*>("a\x80\x80\x80\x80");
    EXPECT_EQ(thrown([&] { StrCur(5, 5).prev(five, false); }).code(), Error::BadCharacter);
}

// UTF-8 ends at U+10FFFF. The four-byte forms above it (a lead from F5 up,
// or F4 followed by 90 or more) are refused like the other bytes that cannot
// start a character, so no text ever holds a code point that UTF-16 cannot
// carry. Code points written into a text are held to the same range.
TEST(StringUtf8, CodePointsAboveTheUnicodeRangeAreRefused) {
    const struct {
        std::string bytes;
        const char* text;  // the error's text up to the dump
    } refused[] = {
        {"\xF7\xBF\xBF\xBF", "_chnum(), char= 247"},
        {"a\xF5\x80\x80\x80", "_chnum(), char= 245"},
        {"\xF6\x90\x80\x80z", "_chnum(), char= 246"},
        // F4 90 would be U+110000: the lead reads as '?' and the byte after
        // it cannot start a character.
        {"\xF4\x90\x80\x80", "_chnum(), char= 144"},
        {"ab\xF4\xBF\xBF\xBF", "_chnum(), char= 191"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const int n = static_cast<int>(r.bytes.size());
        // Both ways of building a String from bytes refuse with the same message prefix.
        for (const Error& e : {thrown([&] { String(r.bytes.data(), n); }),
                               thrown([&] { String::fromStdString(r.bytes); })}) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(str(e.text()).rfind(std::string(r.text) + " : utf8.size().dump: ", 0), 0u) << str(e.text());
        }
        // Bytes from the system (file names) are kept instead, escaped.
        const Buffer<char, 256> back = String::fromLocalMultiByte(r.bytes.data(), n).toLocalMultiByte();
        EXPECT_EQ(std::string(back.constData(), size_t(back.size())), r.bytes);
        // `checkUTf8` rejects the same bytes.
        EXPECT_FALSE(Internal::checkUTf8(reinterpret_cast<const unsigned char*>(r.bytes.data()), n));
    }
    for (unsigned char lead : {0xF5, 0xF6, 0xF7}) EXPECT_EQ(thrown([&] { StrCur::chnum(lead); }).code(), 1) << int(lead);
    const auto* above = reinterpret_cast<const unsigned char*>("\xF4\x90\x80\x80");
    EXPECT_EQ(thrown([&] { StrCur().get(reinterpret_cast<const unsigned char*>("\xF7\xBF\xBF\xBF")); }).code(),
              Error::BadCharacter);
    StrCur c;
    // Stepping forward over `F4 90` reads the lead as `'?'` and advances a single byte.
    EXPECT_EQ(c.next(above, 4, false), Char('?'));
    EXPECT_EQ(c, StrCur(1, 1));

    // The top of the range is kept and survives UTF-16 both ways.
    String top("\xF4\x8F\xBF\xBF\xF0\x90\x80\x80");
    EXPECT_EQ(top.size(), StrCur(8, 2));
    EXPECT_TRUE(Internal::checkUTf8(reinterpret_cast<const unsigned char*>(top.constData()), 8));
    Buffer<unsigned short, 256> units = top.toUtf16();
    ASSERT_EQ(units.size(), 4);
    EXPECT_EQ(units[0], 0xDBFF);
    EXPECT_EQ(units[1], 0xDFFF);
    EXPECT_EQ(str(String::fromUtf16(units.constData(), units.size())), str(top));

    // Code points past the range are not written into a text.
    const uint32_t beyond[] = {'a', 0x110000};
    const Char beyondChars[] = {Char('a'), Char(0x1FFFFF)};
    String kept("kept");
    // Every route that writes a code point refuses one past the range with `BadCharacter` and
    // `"Char::utf8()"`. `kept` stays unchanged through all of them.
    for (const Error& e : {thrown([] { String(Char(0x110000), 1); }),
                           thrown([&] { String::fromUtf32(beyond, 2); }),
                           thrown([&] { String(beyondChars, 2); }),
                           thrown([&] { String(reinterpret_cast<const wchar_t*>(beyond), 2); }),
                           thrown([&] { kept.append(Char(0x110000)); }),
                           thrown([&] { kept.insert(StrCur(1, 1), Char(0x1FFFFF)); }),
                           thrown([&] { kept.replace(StrCur(1, 1), Char(0x110000)); }),
                           thrown([&] { String("[%1]").a(String("x"), 3, Char(0x110000)); })}) {
        EXPECT_EQ(e.code(), Error::BadCharacter);
        EXPECT_EQ(str(e.text()), "Char::utf8()");
    }
    EXPECT_EQ(str(kept), "kept");
}

TEST(StringUtf8, BackwardStepsAndWinding) {
    // Sequences of 1, 2, 3 and 4 bytes: 10 bytes, 4 characters.
    String s("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");  // a é € 😀
    ASSERT_EQ(s.size(), StrCur(10, 4));
    // A reader placed at the end; each `prev` returns the character before it.
    StringReader r = s.end();
    EXPECT_EQ(r.prev(), Char(0x1F600));
    EXPECT_EQ(r.prev(), Char(0x20AC));
    // After two steps back the position is the euro's start: byte 3, character 2.
    EXPECT_EQ(r.pos(), StrCur(3, 2));
    EXPECT_EQ(r.prev(), Char(0xE9));
    EXPECT_EQ(r.prev(), Char('a'));
    // Stepping before the first character gives the end marker, and the position becomes none.
    EXPECT_TRUE(r.prev().isEnd());
    EXPECT_TRUE(r.pos().isNone());

    const auto* p = reinterpret_cast<const unsigned char*>(s.constData());
    // Winding 3 characters forward from the start passes 1 + 2 + 3 bytes, reaching byte 6. Five
    // characters exceed the four there, giving none.
    EXPECT_EQ(StrCur().winded(p, 3, 10, false), StrCur(6, 3));
    EXPECT_TRUE(StrCur().winded(p, 5, 10, false).isNone());
    // Unwinding 2 characters back from the end passes the 4-byte and 3-byte characters, reaching
    // byte 3, character 2.
    EXPECT_EQ(StrCur(10, 4).unwinded(p, 2, false), StrCur(3, 2));
    EXPECT_TRUE(StrCur(10, 4).unwinded(p, 5, false).isNone());
    EXPECT_EQ(s.at(2), Char(0x20AC));
    // `at` past the last character, or at a negative index, yields the end marker rather than
    // throwing.
    EXPECT_TRUE(s.at(4).isEnd());
    EXPECT_TRUE(String("abc").at(-1).isEnd());
    EXPECT_EQ(s[StrCur(1, 1)], Char(0xE9));
    // `size` with a limit of 2 characters stops after them, at 3 bytes.
    EXPECT_EQ(StrCur::size(p, 10, 2), StrCur(3, 2));
}

TEST(StringUtf8, MeasuringCStrings) {
    // Lengths around the word-at-a-time scan, at every alignment.
    char buffer[64];
    // Offsets 0 to 3 and lengths up to 19 cover misaligned starts and tails around the
    // word-at-a-time scan. `latin` must be cleared by a high-bit byte even when it is the last
    // byte.
    for (int offset = 0; offset < 4; ++offset) {
        for (int len = 0; len < 20; ++len) {
            char* p = buffer + offset;
            std::memset(p, 'x', static_cast<size_t>(len));
            p[len] = 0;
            bool latin = false;
            EXPECT_EQ(Internal::strlen(p, latin), len);
            EXPECT_TRUE(latin);
            if (len > 0) {
                p[len - 1] = '\xC3';
                EXPECT_EQ(Internal::strlen(p, latin), len);
                EXPECT_FALSE(latin) << offset << "/" << len;
                EXPECT_FALSE(Internal::isStrLatin(reinterpret_cast<unsigned char*>(p), len));
            }
        }
    }
    const auto* ok = reinterpret_cast<const unsigned char*>("a\xC3\xA9\xE2\x82\xAC");
    // Five bytes cut the euro sequence short, so the same text fails.
    EXPECT_TRUE(Internal::checkUTf8(ok, 6));
    EXPECT_FALSE(Internal::checkUTf8(ok, 5));
    EXPECT_FALSE(Internal::checkUTf8(reinterpret_cast<const unsigned char*>("\x80"), 1));
    // `dumpBuffer` prints each byte as two upper-case hex digits.
    EXPECT_EQ(str(Internal::dumpBuffer("\x01\xAB\xff", 3)), "01ABFF");
}

// ---------------------------------------------------------------------------
// Search, compare, pieces.

TEST(StringSearch, CompareRules) {
    // Only the sign of `compare` is defined, so it is reduced to -1, 0 or 1.
    auto sgn = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sgn(String("abc").compare(String("abd"))), -1);
    EXPECT_EQ(sgn(String("ab").compare(String("abc"))), -1);
    EXPECT_EQ(sgn(String("").compare(String("a"))), -1);
    EXPECT_EQ(String("ABC").compare(String("abc"), false), 0);
    // Texts order by code point: U+00E9 before U+20AC.
    EXPECT_LT(String("\xC3\xA9"), String("\xE2\x82\xAC"));  // code-point order
    const auto* a = reinterpret_cast<const unsigned char*>("abcX");
    const auto* b = reinterpret_cast<const unsigned char*>("abcY");
    // The last argument limits how many characters are compared: 3 stops before the difference, 4
    // returns the byte difference, and 0 compares nothing.
    EXPECT_EQ(Internal::strcmp(a, StrCur(4, 4), b, StrCur(4, 4), 3), 0);
    EXPECT_EQ(Internal::strcmp(a, StrCur(4, 4), b, StrCur(4, 4), 4), 'X' - 'Y');
    EXPECT_EQ(Internal::strcmp(a, StrCur(4, 4), b, StrCur(4, 4), 0), 0);
}

TEST(StringSearch, EdgeRules) {
    String s("one two one");
    EXPECT_EQ(s.indexOf(String("one")).pos(), StrCur(0, 0));
    // From character 1 the second `"one"` is found at 8. From 9 only two characters remain, so
    // nothing is found.
    EXPECT_EQ(s.indexOf(String("one"), StrCur(1, 1)).pos(), StrCur(8, 8));
    EXPECT_FALSE(s.indexOf(String("one"), StrCur(9, 9)).found());
    // An empty needle is never found.
    EXPECT_FALSE(s.indexOf(String("")).found());
    EXPECT_FALSE(s.indexOf(String("one"), StrCur::none()).found());
    EXPECT_FALSE(s.indexOf(String("\xC3\xA9")).found());  // ASCII text, non-ASCII needle
    EXPECT_EQ(s.lastIndexOf(String("one")).pos(), StrCur(8, 8));
    // Searching backwards from 7 skips the `"one"` at 8, which starts after that position, and
    // finds the one at 0.
    EXPECT_EQ(s.lastIndexOf(String("one"), StrCur(7, 7)).pos(), StrCur(0, 0));
    EXPECT_EQ(s.lastIndexOf(Char('o')).pos(), StrCur(8, 8));
    // Ignoring case, `'T'` finds the `'t'` at 4.
    EXPECT_EQ(s.indexOf(Char('T'), StrCur(), false).pos(), StrCur(4, 4));

    // A needle longer than 32 characters: the hash no longer subtracts.
    std::string hay = std::string(50, 'a') + "needle-that-is-longer-than-thirty-two-characters" + "tail";
    String h(hay);
    // The long needle is found at character 50.
    EXPECT_EQ(h.indexOf(String("needle-that-is-longer-than-thirty-two-characters")).pos(), StrCur(50, 50));

    EXPECT_TRUE(String("").startsWith(String("")));
    // A non-empty text never starts with the empty text, while an empty text does.
    EXPECT_FALSE(String("abc").startsWith(String("")));
    EXPECT_FALSE(String("ab").startsWith(String("abc")));
    EXPECT_TRUE(String("abc").endsWith(String("BC"), false));
    EXPECT_TRUE(String("x y").containsSpaces());
    // A multi-byte Unicode blank counts as a space.
    EXPECT_TRUE(String("x\xE2\x80\x83y").containsSpaces());
    EXPECT_FALSE(String("xy").containsSpaces());
}

TEST(StringPieces, MidPartAndSharing) {
    String abcd("abcd");
    // A start at or past the end gives null. A count of -1 means to the end. A negative start is
    // clamped to 0 with the count kept, so `mid(-2, 2)` is `"ab"`. A count running past the end is
    // cut.
    EXPECT_TRUE(abcd.mid(5, 3).isNull());
    EXPECT_TRUE(abcd.mid(4).isNull());
    EXPECT_EQ(str(abcd.mid(1, -1)), "bcd");
    EXPECT_EQ(str(abcd.mid(-2, 2)), "ab");
    EXPECT_EQ(str(abcd.mid(2, 100)), "cd");
    EXPECT_EQ(str(abcd.right(2)), "cd");
    EXPECT_EQ(str(abcd.left(3)), "abc");
    // Positions and counts are in characters: `mid(1, 2)` takes the 2-byte character and one more.
    EXPECT_EQ(str(String("h\xC3\xA9llo").mid(1, 2)), "\xC3\xA9l");

    String big(std::string(200, 'p'));
    // A view shares the parent's buffer and records its start in bytes and characters.
    String view = big.mid(50, 100);
    EXPECT_EQ(view.sharedBuffer(), big.sharedBuffer());
    EXPECT_EQ(view.start(), StrCur(50, 50));
    // The third argument forces a private copy that still compares equal.
    String copied = big.part(StrCur(50, 50), StrCur(100, 100), true);
    EXPECT_NE(copied.sharedBuffer(), big.sharedBuffer());
    EXPECT_EQ(copied, view);
}

TEST(StringModify, InsertEraseReplaceAt) {
    String s("h\xC3\xA9llo");  // hello with é
    // Inserting at byte 3, character 2 puts the euro sign after the 2-byte character.
    s.insert(StrCur(3, 2), String("\xE2\x82\xAC"));
    EXPECT_EQ(str(s), "h\xC3\xA9\xE2\x82\xACllo");
    EXPECT_EQ(s.size(), StrCur(9, 6));
    // Erasing 5 bytes and 2 characters from character 1 removes the 2-byte and 3-byte characters
    // together.
    s.erase(StrCur(1, 1), StrCur(5, 2));
    EXPECT_EQ(str(s), "hllo");
    s.replace(StrCur(1, 1), StrCur(2, 2), String("EL"));
    EXPECT_EQ(str(s), "hELo");
    // Replacing the 1-byte `'h'` with a 4-byte character gives 4 + 3 = 7 bytes and 4 characters.
    s.replace(StrCur(0, 0), Char(0x1F600));
    EXPECT_EQ(s.size(), StrCur(7, 4));
    s.insert(StrCur(100, 100), Char('!'));  // clamped to the end
    EXPECT_EQ(str(s), "\xF0\x9F\x98\x80" "ELo!");

    // A shift of -10 from position 2 is clamped to the two characters before it and written back
    // as -2. The text from position 2 moves over them, leaving `"cdef"`.
    StrCur delta(-10, -10), at(2, 2);
    String m("abcdef");
    m.move(delta, at);
    EXPECT_EQ(delta, StrCur(-2, -2));
    EXPECT_EQ(str(m), "cdef");

    String n;
    // Inserting into a null text at a default position works.
    n.insert(StrCur(), String("x"));
    EXPECT_EQ(str(n), "x");
}

TEST(StringModify, ReplaceAll) {
    // Matches are replaced left to right without overlap, so `"aa"` in `"aaa"` matches once,
    // giving `"ba"`.
    struct Case {
        const char* text;
        const char* before;
        const char* after;
        bool cs;
        const char* want;
    } cases[] = {
        {"aaa", "aa", "b", true, "ba"},
        {"aaa", "a", "a", true, "aaa"},
        {"abcABC", "b", "xyz", false, "axyzcAxyzC"},
        {"abab", "ab", "", true, ""},
        {"x", "yy", "z", true, "x"},
        {"h\xC3\xA9h\xC3\xA9", "\xC3\xA9", "e", true, "hehe"},
    };
    for (const Case& c : cases) {
        String s(c.text);
        s.replace(String(c.before), String(c.after), c.cs);
        EXPECT_EQ(str(s), c.want) << c.text << " / " << c.before;
        // The kept counts must match a fresh measure of the expected bytes (-1 means
        // zero-terminated).
        EXPECT_EQ(s.size(), StrCur::size(reinterpret_cast<const unsigned char*>(c.want), -1));
    }
    // Many occurrences in a long text.
    std::string text;
    // 1000 repeats of three characters, where each `'-'` becomes two: 3000 + 1000 = 4000.
    for (int i = 0; i < 1000; ++i) text += "ab-";
    String s(text);
    s.replace(String("-"), String("--"), true);
    EXPECT_EQ(s.length(), 4000);
}

TEST(StringModify, ChopTruncateJustify) {
    // `chop` removes characters from the end and empties the text when asked for more. `truncate`
    // keeps the given count of characters, with a negative count giving empty. The justify methods
    // pad to the width, and cut only when their third argument is true.
    struct Case {
        const char* what;
        String got;
        const char* want;
    } cases[] = {
        {"chop 2", [] { String s("abcd"); s.chop(2); return s; }(), "ab"},
        {"chop 0", [] { String s("abcd"); s.chop(0); return s; }(), "abcd"},
        {"chop all", [] { String s("abcd"); s.chop(9); return s; }(), ""},
        {"truncate 2", [] { String s("a\xC3\xA9" "cd"); s.truncate(2); return s; }(), "a\xC3\xA9"},
        {"truncate -1", [] { String s("abcd"); s.truncate(-1); return s; }(), ""},
        {"truncate long", [] { String s("abcd"); s.truncate(10); return s; }(), "abcd"},
        {"left pad", String("ab").leftJustify(4, Char('.')), "ab.."},
        {"left cut", String("abcdef").leftJustify(3, Char('.'), true), "abc"},
        {"left no cut", String("abcdef").leftJustify(3, Char('.')), "abcdef"},
        {"right pad", String("ab").rightJustify(4, Char(0xB7)), "\xC2\xB7\xC2\xB7" "ab"},
        {"right cut", String("abcdef").rightJustify(3, Char('.'), true), "def"},
    };
    for (const Case& c : cases) EXPECT_EQ(str(c.got), c.want) << c.what;

    // Cutting a shared text moves only its own view.
    String big(std::string(100, 'c'));
    String copy = big;
    // Chopping a shared copy only shortens its own view; the buffer is still shared.
    copy.chop(50);
    EXPECT_EQ(copy.sharedBuffer(), big.sharedBuffer());
    EXPECT_EQ(copy.length(), 50);
    // `c_str` yields exactly the view's 50 bytes, where `constData` would run on into the parent.
    EXPECT_EQ(std::string(copy.c_str()), std::string(50, 'c'));
    EXPECT_EQ(big.length(), 100);
}

TEST(StringModify, TrimSplitSectionJoin) {
    // `trim` strips ASCII and multi-byte Unicode blanks from both ends.
    EXPECT_EQ(str(String(" \t\xC2\xA0x\xE2\x80\x83").trim()), "x");
    EXPECT_EQ(str(String("x\r\n\n").trimEOL()), "x");
    EXPECT_EQ(str(String("  ").trim()), "");
    // Trimming an all-blank text gives an empty text, not a null one. A null text stays null.
    EXPECT_FALSE(String("  ").trim().isNull());
    EXPECT_TRUE(String().trim().isNull());
    String big("  " + std::string(100, 't') + "  ");
    // Trimming a heap text returns a view into the same buffer.
    EXPECT_EQ(big.trim().sharedBuffer(), big.sharedBuffer());

    using V = std::vector<std::string>;
    EXPECT_EQ(strs(String("a,b").split(",", String::SkipEmpty)), (V{"a", "b"}));
    EXPECT_EQ(strs(String(",a,,b,").split(",", String::SkipEmpty)), (V{"a", "b"}));
    // Without `SkipEmpty`, leading, doubled and trailing separators give empty parts: 5 in all.
    EXPECT_EQ(strs(String(",a,,b,").split(",")), (V{"", "a", "", "b", ""}));
    // An empty separator gives an empty list.
    EXPECT_TRUE(String("abc").split(String("")).empty());
    // With case ignored, the `Char` separator splits at both `'X'` and `'x'`.
    EXPECT_EQ(strs(String("aXbxc").split(Char('x'), 0, false)), (V{"a", "b", "c"}));

    // `",a,b,,c,d"` has fields 0 to 5: empty, a, b, empty, c, d. Negative indexes count from the
    // end. Flag 1 skips empty fields, so `{0, 0, 1}` gives `"a"`. Flags 2 and 4 keep the leading
    // and trailing separator. An end past the last field is clamped, as in `{5, 9}`.
    struct Case {
        int start, end;
        unsigned flags;
        const char* want;
    } cases[] = {
        {0, 0, 0, ""},        {1, 1, 0, "a"},        {1, 2, 0, "a,b"},     {-2, -1, 0, "c,d"},
        {0, 0, 1, "a"},       {-1, -1, 1, "d"},      {1, 2, 1, "b,c"},     {1, 1, 2, ",a"},
        {1, 1, 4, "a,"},      {1, 1, 6, ",a,"},      {5, 9, 0, "d"},        {1, 100, 1, "b,c,d"},
    };
    String text(",a,b,,c,d");
    for (const Case& c : cases)
        EXPECT_EQ(str(text.section(",", c.start, c.end, c.flags)), c.want) << c.start << ".." << c.end << " f" << c.flags;
    // A start past the last field, or after the end, gives null.
    EXPECT_TRUE(text.section(",", 6, 9).isNull());
    EXPECT_TRUE(text.section(",", 3, 2).isNull());
    EXPECT_EQ(str(String("aXbxc").section("x", 1, 1, String::SectionCaseInsensitive)), "b");

    // Joining nothing gives null; a null element joins as an empty part.
    EXPECT_TRUE(String::join({}, String(",")).isNull());
    EXPECT_EQ(str(String::join({String("a"), String(), String("c")}, ',')), "a,,c");
}

// ---------------------------------------------------------------------------
// Argument escapes with string-like arguments (numbers: NumberFormatTest).

TEST(StringArgs, EscapesAndPadding) {
    // Only the lowest escape number is replaced, at every place it occurs. A positive width pads
    // before and a negative one after. `%12` is escape 12, not `%1` followed by 2. An argument's
    // own text is not scanned again, so an inserted `"%2"` stays.
    struct Case {
        const char* what;
        String got;
        const char* want;
    } cases[] = {
        {"lowest twice", String("%1 and %1, not %2").a(String("x"), 0, Char(' ')), "x and x, not %2"},
        {"only %2", String("%2 %1").a(3, "d"), "%2 3"},
        {"no escape", String("100%").a(1, "d"), "100%"},
        {"pad before", String("[%1]").a(String("ab"), 5, Char('.')), "[...ab]"},
        {"pad after", String("[%1]").a(String("ab"), -5, Char('.')), "[ab...]"},
        {"wide fill", String("[%1]").a(String("ab"), 3, Char(0x20AC)), "[\xE2\x82\xAC" "ab]"},
        {"no pad when long", String("[%1]").a(String("abcdef"), 3, Char('.')), "[abcdef]"},
        {"escape 12", String("%12 %3").a(String("x")), "%12 x"},
        {"escape 0", String("%0 %1").a(String("x")), "x %1"},
        {"chained", String("%1 of %2").a(3, "d").a(10, "d"), "3 of 10"},
        {"bool", String("%1").a(true), "true"},
        {"char", String("<%1>").a(Char(0xE9)), "<\xC3\xA9>"},
        {"wide", String("<%1>").a(L"w\u00e9"), "<w\xC3\xA9>"},
        {"text arg", String("%1%2").a("%2"), "%2%2"},
        {"unicode pattern", String("\xC3\xA9%1\xC3\xA9").a(String("\xE2\x82\xAC"), 2, Char('-')), "\xC3\xA9-\xE2\x82\xAC\xC3\xA9"},
        {"percent at end", String("50% %1 %").a(String("x")), "50% x %"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(c.got), c.want) << c.what;
        EXPECT_EQ(c.got.size(), StrCur::size(reinterpret_cast<const unsigned char*>(c.want), -1)) << c.what;
    }
    // Any decimal digit counts, not only ASCII: U+0663 ARABIC-INDIC DIGIT THREE.
    EXPECT_EQ(str(String("%\xD9\xA3|%4").a(String("x"))), "x|%4");

    // For `"%3 %2 %2 %5"` the lowest number is 2. It occurs twice, with 2 bytes of escape text
    // each, so 4 bytes in all.
    Internal::ArgEscapeData d;
    Internal::findArgEscapes(String("%3 %2 %2 %5"), d);
    EXPECT_EQ(d.lowest, 2);
    EXPECT_EQ(d.occurrences, 2);
    EXPECT_EQ(d.escBytes, 4);
}

// ---------------------------------------------------------------------------
// Python's str as the oracle: random texts over ASCII, Latin-1, Greek,
// Cyrillic and a few Unicode blanks, every case checked against what Python
// computes for it. Texts travel as hex so nothing is lost on the way.

namespace {

// The script prints one line per check: the operation, the text in hex, two arguments in hex (or
// `-` when unused), then the expected result. The lower and upper mappings keep any character
// whose mapping would be longer than one character.
const char* kOracleScript = R"PY(
import random
random.seed(20144)
alpha = "ab,; \t\nAB\u00e4\u00c4\u00e9\u00c9\u00df\u03a3\u03c3\u03b1\u0391\u0414\u0434\u0416\u0436\u20ac\u4e2d\U0001F600\u00a0\u2003xyz"
ws = " \t\n\u00a0\u2003"
def text(lo, hi): return "".join(random.choice(alpha) for _ in range(random.randint(lo, hi)))
def hx(s): return s.encode("utf-8").hex() or "-"
def lower(s): return "".join(c.lower() if len(c.lower()) == 1 else c for c in s)
def upper(s): return "".join(c.upper() if len(c.upper()) == 1 else c for c in s)
for i in range(400):
    s = text(0, 90); a = text(1, 3); b = text(0, 3)
    print("split", hx(s), hx(a), "-", ",".join(hx(p) for p in s.split(a)))
    print("splitskip", hx(s), hx(a), "-", ",".join(hx(p) for p in s.split(a) if p))
    print("replace", hx(s), hx(a), hx(b), hx(s.replace(a, b)))
    print("lower", hx(s), "-", "-", hx(lower(s)))
    print("upper", hx(s), "-", "-", hx(upper(s)))
    print("trim", hx(s), "-", "-", hx(s.strip(ws)))
    print("find", hx(s), hx(a), "-", s.find(a))
    print("rfind", hx(s), hx(a), "-", s.rfind(a))
    print("ifind", hx(s), hx(a), "-", lower(s).find(lower(a)))
    st = random.randint(0, 100); n = random.randint(-1, 60)
    print("mid", hx(s), str(st), str(n), hx(s[st:] if n < 0 else s[st:st + n]))
    t = text(0, 10)
    print("cmp", hx(s[:10]), hx(t), "-", (s[:10] > t) - (s[:10] < t))
    print("starts", hx(s), hx(s[:3] + b), "-", int(s.startswith(s[:3] + b)))
    print("ends", hx(s), hx(b), "-", int(s.endswith(b)) if b else int(s == ""))
)PY";

// `"-"` stands for an empty text. Other fields are read two hex digits per byte.
String unhex(const std::string& h) {
    if (h == "-") return String(0);
    std::string bytes;
    for (size_t i = 0; i + 1 < h.size(); i += 2) bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return String(bytes);
}

// Lower-case hex per byte. An empty text becomes `"-"`, so fields split at whitespace never
// vanish.
std::string hex(const String& s) {
    std::string out;
    char b[3];
    for (int i = 0; i < s.byteSize(); ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(s.constData()[i]));
        out += b;
    }
    return out.empty() ? "-" : out;
}

// Hex fields joined by commas, the format the script uses for split results.
std::string joinHex(const StringList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + hex(list[i]);
    return out;
}

}  // namespace

TEST(StringOracle, AgreesWithPythonStr) {
    // The script is written into the test build directory and run with `python3`. A nonzero exit
    // status from `pclose` fails the test before any line is checked.
    std::string script = std::string(PELTO_TEST_BINARY_DIR) + "/string_oracle.py";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kOracleScript, f);
    std::fclose(f);
    FILE* py = popen(("python3 " + script).c_str(), "r");
    ASSERT_NE(py, nullptr);
    std::string out;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, py)) > 0;) out.append(chunk, n);
    ASSERT_EQ(pclose(py), 0) << "python3 failed";

    std::istringstream lines(out);
    std::string line;
    int checked = 0;
    // The first four fields are read with `>>`. The rest of the line is the expected value, which
    // may hold commas or be empty.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string op, sh, ah, bh, want;
        fields >> op >> sh >> ah >> bh;
        std::getline(fields, want);
        // `getline` leaves the separating space in front of the expected value, so it is removed.
        if (!want.empty() && want[0] == ' ') want.erase(0, 1);
        String s = unhex(sh);
        std::string got;
        if (op == "split") got = joinHex(s.split(unhex(ah)));
        else if (op == "splitskip") got = joinHex(s.split(unhex(ah), String::SkipEmpty));
        else if (op == "replace") {
            String r = s;
            r.replace(unhex(ah), unhex(bh), true);
            got = hex(r);
            // After a replace, the kept counts must equal a fresh measure of the bytes.
            EXPECT_EQ(r.size(), StrCur::size(reinterpret_cast<const unsigned char*>(r.constData()), r.byteSize()));
        } else if (op == "lower") got = hex(s.asLower());
        else if (op == "upper") got = hex(s.asUpper());
        else if (op == "trim") got = hex(s.trim());
        else if (op == "find") got = std::to_string(s.indexOf(unhex(ah)).pos().chars);
        else if (op == "rfind") got = std::to_string(s.lastIndexOf(unhex(ah)).pos().chars);
        else if (op == "ifind") got = std::to_string(s.indexOf(unhex(ah), StrCur(), false).pos().chars);
        else if (op == "mid") got = hex(s.mid(std::stoi(ah), std::stoi(bh)));
        else if (op == "cmp") {
            int c = s.compare(unhex(ah));
            got = std::to_string((c > 0) - (c < 0));
        } else if (op == "starts") got = std::to_string(int(s.startsWith(unhex(ah))));
        else if (op == "ends") got = std::to_string(int(s.endsWith(unhex(ah))));
        else FAIL() << "unknown op " << op;
        // Python gives [""] for an empty text split, the same as here.
        EXPECT_EQ(got, want) << op << " " << sh << " " << ah << " " << bh;
        ++checked;
    }
    // More than 1000 checked lines shows the script's output was actually read.
    EXPECT_GT(checked, 1000);
}
