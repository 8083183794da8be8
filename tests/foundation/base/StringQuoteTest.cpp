/*
 * Checks three escaping methods of String that rewrite the text in place: `quoteHTML`,
 * `quoteJSON`, and `quoteBash`, whose flag bits choose which characters get a backslash. Each case
 * checks the bytes, and that the kept character count equals a fresh count of the expected text,
 * since String stores byte and character counts separately. A final test checks that quoting
 * returns the same object and that copy-on-write leaves a shared original untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/String.h"

namespace {

using Kolm::StrCur;
using Kolm::String;

// Takes `byteSize` bytes rather than stopping at a zero, so texts holding a zero byte compare
// whole.
std::string bytes(const String& s) { return std::string(s.constData(), static_cast<size_t>(s.byteSize())); }

// Builds a string from bytes that may hold a zero byte.
String fromBytes(const std::string& b, int chars) {
    // Byte and character counts are given explicitly, since measuring would stop at the zero byte.
    return String(reinterpret_cast<const unsigned char*>(b.data()), StrCur(static_cast<int32_t>(b.size()), chars));
}

TEST(StringQuote, Html) {
    const std::pair<const char*, const char*> cases[] = {
        {"a<b&c", "a&lt;b&amp;c"},
        {"&amp;", "&amp;amp;"},  // ampersands first, so entities are not mangled twice
        {"<tag attr=\"x\" b='y'>", "&lt;tag attr=\"x\" b='y'&gt;"},  // quotes stay
        {"plain", "plain"},
        {"", ""},
        {"\xc3\xa9<\xe2\x82\xac>", "\xc3\xa9&lt;\xe2\x82\xac&gt;"},
    };
    for (const auto& c : cases) {
        String s(c.first);
        EXPECT_EQ(bytes(s.quoteHTML()), c.second) << c.first;
        // `quoteHTML` above changed `s` itself, so its stored length must now equal the expected
        // text's.
        EXPECT_EQ(s.length(), String(c.second).length()) << "character count kept right for " << c.first;
    }
    String zero = fromBytes(std::string("a\0b", 3), 3);
    // The zero byte becomes a numeric entity: 3 bytes grow to 7 bytes and 7 characters.
    EXPECT_EQ(bytes(zero.quoteHTML()), "a&#00;b");
    EXPECT_EQ(zero.size(), StrCur(7, 7));
}

TEST(StringQuote, Json) {
    const std::pair<const char*, const char*> cases[] = {
        {"a\tb", "a\tb"},  // tabs and other control characters stay
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\n", "C:\\\\dir\\\\n"},  // a backslash before n is not a line feed
        {"l1\nl2\r\n", "l1\\nl2\\r\\n"},
        {"\b\f\x01\x1f", "\\b\\f\x01\x1f"},
        {"\xc3\xbc\n", "\xc3\xbc\\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        String s(c.first);
        EXPECT_EQ(bytes(s.quoteJSON()), c.second) << c.first;
        EXPECT_EQ(s.length(), String(c.second).length()) << c.first;
    }
}

TEST(StringQuote, Bash) {
    struct Case {
        int flags;
        const char* text;
        const char* expected;
    };
    // Bit 1 doubles backslashes and bit 2 puts one before an apostrophe. For `a\'b` both give the
    // same bytes by different routes. Bit 4 covers double quotes, 8 and 16 the shell's special
    // characters, and 31 all of them.
    const Case cases[] = {
        {1 | 2, "it\\'s", "it\\\\\\'s"},
        {1, "a\\'b", "a\\\\'b"},
        {2, "a\\'b", "a\\\\'b"},  // only the apostrophe; the backslash stays single
        {4, "say \"x\"", "say \\\"x\\\""},
        {8, "a*b?c;d|e>f<g", "a\\*b\\?c\\;d\\|e\\>f\\<g"},
        {16, "!~`/$(){}[]", "\\!\\~\\`\\/\\$\\(\\)\\{\\}\\[\\]"},
        {0, "*'\"\\$", "*'\"\\$"},
        {8, "!$", "!$"},
        {31, "\\'\"*$ x", "\\\\\\'\\\"\\*\\$ x"},
        {8, "\xc3\xbc*", "\xc3\xbc\\*"},
    };
    for (const Case& c : cases) {
        String s(c.text);
        EXPECT_EQ(bytes(s.quoteBash(c.flags)), c.expected) << c.flags << " " << c.text;
        EXPECT_EQ(s.length(), String(c.expected).length()) << c.text;
    }
}

TEST(StringQuote, WorksInPlaceAndLeavesCopiesAlone) {
    String original(std::string(100, 'x') + "<&>");
    String copy = original;
    String& result = copy.quoteHTML();
    // The method returns `*this`, so calls can be chained.
    EXPECT_EQ(&result, &copy);
    EXPECT_EQ(bytes(original), std::string(100, 'x') + "<&>");
    EXPECT_EQ(bytes(copy), std::string(100, 'x') + "&lt;&amp;&gt;");

    String nothing;
    // A null text stays null when quoted.
    EXPECT_TRUE(nothing.quoteJSON().isNull());
}

}  // namespace
