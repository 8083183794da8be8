/*
 * Tests splitting text into words, where a bracketed or quoted section counts as one word. The
 * `words` helper turns the `String` list from `ItStringWords::splitToWords` into `std::string`s so
 * that whole results compare with `EXPECT_EQ`. `thrown` catches the `Error` a split raises. The
 * tests first check the bracket helpers, then the cursor-based section search, then table-driven
 * splits with their flags and errors.
 */
#include "foundation/base/StringWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/Error.h"

using namespace Kolm;

namespace {

std::vector<std::string> words(const char* text, const char* openers, unsigned flags = 0) {
    std::vector<std::string> out;
    for (const String& w : ItStringWords::splitToWords(String(text), openers, flags)) out.push_back(w.toStdString());
    return out;
}

Error thrown(const char* text, const char* openers) {
    try {
        words(text, openers);
    } catch (const Error& e) {
        return e;
    }
    // When nothing throws, the result carries code -1, so a following expectation of 6005 fails
    // instead of passing silently.
    return Error(-1);
}

}  // namespace

TEST(StringWords, BracketPairs) {
    EXPECT_EQ(Internal::bracketPartner(Char('(')), Char(')'));
    EXPECT_EQ(Internal::bracketPartner(Char('"')), Char('"'));
    EXPECT_EQ(Internal::bracketPartner(Char('%')), Char('%'));
    EXPECT_EQ(Internal::bracketPartner(Char('{')), Char('}'));
    try {
        Internal::bracketPartner(Char('x'));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 6005);
        EXPECT_EQ(e.text().toStdString(), "Invalid bracket : x");
    }
    // `lookForBracket` gives 1 for a character in the opener list, -1 for the partner of an opener
    // and 0 otherwise; the quote gives 1 because it is its own partner.
    EXPECT_EQ(Internal::lookForBracket(Char('('), "\"(["), 1);
    EXPECT_EQ(Internal::lookForBracket(Char(']'), "\"(["), -1);
    EXPECT_EQ(Internal::lookForBracket(Char('"'), "\"(["), 1);
    EXPECT_EQ(Internal::lookForBracket(Char('x'), "\"(["), 0);
}

TEST(StringWords, BracketSection) {
    String s("ab (c (d) e) f");
    const auto* p = reinterpret_cast<const unsigned char*>(s.constData());
    StrCur cursor;
    // The nested "(d)" is skipped as a whole. The opening '(' at index 3 is returned, and the
    // cursor moves to 12, just past the matching ')' at index 11.
    StrCur at = Internal::bracketSect(p, s.size(), cursor, Char('('));
    EXPECT_EQ(at, StrCur(3, 3));
    EXPECT_EQ(cursor, StrCur(12, 12));
    // Searching again from 12 finds no further opener, so the result is none.
    EXPECT_TRUE(Internal::bracketSect(p, s.size(), cursor, Char('(')).isNone());

    String open("x (a (b)");
    StrCur c2;
    try {
        // The inner "(b)" closes, but the outer bracket never does; the error names the closer it
        // expected.
        Internal::bracketSect(reinterpret_cast<const unsigned char*>(open.constData()), open.size(), c2, Char('('));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 6005);
        EXPECT_EQ(e.text().toStdString(), "Closing bracket missed : )");
    }
}

TEST(StringWords, SplitToWords) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* openers;
        unsigned flags;
        V want;
    } cases[] = {
        {"  one two\tthree ", "", 0, {"one", "two", "three"}},
        {"cmd \"a b\" (x (y) z) end", "\"(", 0, {"cmd", "a b", "x (y) z", "end"}},
        {"cmd \"a b\" (x)", "\"(", ItStringWords::KeepBrackets, {"cmd", "\"a b\"", "(x)"}},
        {"a \"\" b", "\"", 0, {"a", "", "b"}},
        {"a \"\" b", "\"", ItStringWords::SkipEmpty, {"a", "b"}},
        {"%VAR% x", "%", 0, {"VAR", "x"}},
        {"\xC3\xA9t\xC3\xA9 [\xE2\x82\xAC 1]", "[", 0, {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 1"}},
        {"", "(", 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, c.openers, c.flags), c.want) << c.text;

    Error early = thrown("a b) c", "(");
    EXPECT_EQ(early.code(), 6005);
    EXPECT_EQ(early.text().toStdString(), "Closing bracket is found before opening one: )");
    Error open = thrown("a (b c", "([");
    EXPECT_EQ(open.code(), 6005);
    // This message lists the whole opener string rather than one bracket, and it has no colon,
    // unlike the one `bracketSect` raises.
    EXPECT_EQ(open.text().toStdString(), "Closing bracket missed ([");
}
