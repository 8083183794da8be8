#include "foundation/base/VarMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using TestSupport::thrown;

namespace {

std::string str(const String& s) { return s.toStdString(); }


}  // namespace

TEST(VarMapAssignments, PiecesAreTrimmedThenSplitAtTheFirstEquals) {
    VarMap map(String("A=1;B=2; C = 3 ;;=ignored;D=x=y;E="), Char(';'));
    EXPECT_EQ(map.count(), 5);
    EXPECT_EQ(str(map.value("A")), "1");
    EXPECT_EQ(str(map.value("B")), "2");
    EXPECT_EQ(str(map.value("C ")), " 3");
    EXPECT_EQ(str(map.value("D")), "x=y");
    EXPECT_TRUE(map.hasVar("E"));
    EXPECT_FALSE(map.value("E").isNull());
    EXPECT_TRUE(map.value("E").isEmpty());
    // The constructor stores values as written.
    VarMap raw(String("P=%Q%,Q=q"), Char(','));
    EXPECT_EQ(str(raw.value("P")), "%Q%");
}

TEST(VarMapAssignments, BadPiecesAndNamesThrow6005) {
    VarMap map;
    Error e = thrown([&] { map.appendFromStrings(String("A=1;junk;B=2"), 0, Char(';')); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(str(e.text()), "Var Map string is invalid : junk");
    EXPECT_EQ(str(map.value("A")), "1");  // what came before stays

    e = thrown([&] { map.add(String(""), String("x"), 0); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(str(e.text()), "Variable name is empty");
    EXPECT_EQ(thrown([&] { map.add(String(), String("x"), 0); }).code(), 6005);
}

TEST(VarMapAssignments, ValueVarAndDefaults) {
    VarMap map(String("A=1"), Char(';'));
    EXPECT_TRUE(map.value("missing").isNull());
    EXPECT_EQ(str(map.varDefault("missing", "fb")), "fb");
    EXPECT_EQ(str(map.varDefault("A", "fb")), "1");
    EXPECT_FALSE(map.hasVar("N"));
    map.var("N") += "made";  // created empty, then written in place
    EXPECT_EQ(str(map.value("N")), "made");
    map.add("A", "2", 0);  // replaces
    EXPECT_EQ(str(map.value("A")), "2");
    map.clear();
    EXPECT_EQ(map.count(), 0);
}

struct SubstCase {
    const char* text;
    int flags;
    const char* expected;  // null when it throws
    const char* error;     // the error text then
};

TEST(VarMapSubstitute, ReferenceFormsAndFlags) {
    VarMap map(String("HOME=/home/u;A=%B%x;B=y;E=;N=ä€"), Char(';'));
    const SubstCase cases[] = {
        {"%HOME%/x", 2, "/home/u/x", nullptr},
        {"%HOME%/x", 1, "%HOME%/x", nullptr},
        {"%HOME%/x", 0, "%HOME%/x", nullptr},
        {"%Y%", 2, "", nullptr},
        {"%Y%", 2 | 8, nullptr, "VarMapment variable has not been defined: Y"},
        {"100%", 2, "100%", nullptr},
        {"100%", 2 | 4, nullptr, "Closing percent char ('%') missed"},
        {"100%% sure", 2 | 8, "100%% sure", nullptr},
        {"%A%", 2, "yx", nullptr},  // an inserted value is expanded in turn
        {"<%E%>", 2, "<>", nullptr},
        {"%N%ö", 2, "ä€ö", nullptr},
        {"$HOME/x", 1, "", nullptr},  // the name runs to the next blank
        {"$HOME/x", 1 | 8, nullptr, "VarMapment variable has not been defined: HOME/x"},
        {"$(HOME)/x", 1, "/home/u/x", nullptr},
        {"$HOME x", 1, "/home/u x", nullptr},
        {"$ HOME.", 1, "", nullptr},
        {"\\$HOME", 1 | 4 | 8, "\\$HOME", nullptr},
        {"cost: 5$", 1, "cost: 5$", nullptr},
        {"cost: 5$", 1 | 4, nullptr, "Variable name can not be extracted"},
        {"$(HOME", 1, "$(HOME", nullptr},
        {"$(HOME", 1 | 4, nullptr, "Bracket missed"},
        {"$()", 1 | 4, nullptr, "Variable name can not be extracted"},
        {"$(B)-%B%", 3, "y-y", nullptr},
        {"$(B)-%B%", 1, "y-%B%", nullptr},
    };
    for (const SubstCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        if (c.expected) {
            EXPECT_EQ(str(map.substitute(String(c.text), c.flags)), c.expected);
        } else {
            Error e = thrown([&] { map.substitute(String(c.text), c.flags); });
            EXPECT_EQ(e.code(), 6005);
            EXPECT_EQ(str(e.text()), c.error);
        }
    }
}

TEST(VarMapSubstitute, AddingExpandsOnceAndLoopsAreStopped) {
    VarMap map;
    map.add("HOME", "/h", 2);
    map.add("X", "%HOME%/x", 2);
    EXPECT_EQ(str(map.value("X")), "/h/x");
    // Each refers to the other, but the value is expanded when added.
    map.add("A", "%B%", 2);
    map.add("B", "%A%", 2);
    EXPECT_EQ(str(map.value("A")), "");
    EXPECT_EQ(str(map.value("B")), "");
    map.add("P", "a", 2);
    map.add("P", "%P%b", 2);  // refers to the previous value
    EXPECT_EQ(str(map.value("P")), "ab");

    // Stored without expansion, these keep producing references.
    map.var("S") = "%S%";
    Error e = thrown([&] { map.substitute(String("%S%"), 2); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(str(e.text()), "Infinity loop detected : %S%");
    map.var("G") = "g$(G)";
    e = thrown([&] { map.substitute(String("$(G)"), 1); });
    EXPECT_EQ(str(e.text()), "Infinity loop detected : $(G)");
    // Exactly the limit is still fine.
    VarMap chain;
    for (int i = 0; i < VarMap::MaxReplacements; ++i)
        chain.var(String("v%1").a(i)) = i + 1 < VarMap::MaxReplacements ? String("%v%1%").a(i + 1) : String("end");
    EXPECT_EQ(str(chain.substitute(String("%v0%"), 2)), "end");
}

// Each definition may repeat the one before several times, so a short map
// grows by a factor per line: without a bound, a few hundred bytes expand
// to gigabytes. One expansion may produce at most 16 MiB, and the values
// one appendFromStrings() call adds may not pass 16 MiB together.
TEST(VarMapSubstitute, ExpansionIsCappedAt16MiB) {
    const int cap = VarMap::MaxExpandedBytes;
    ASSERT_EQ(cap, 16 << 20);
    const std::string tooLong = "Expanded text would exceed 16 MiB";
    auto eightTimes = [](char name) {
        std::string s;
        for (int i = 0; i < 8; ++i) s += std::string("%") + name + "%";
        return s;
    };
    // A is 16 bytes; B to G are 8 times the one before (G: 4 MiB), H would be
    // 32 MiB.
    std::string text = "A=0123456789abcdef";
    for (char name = 'B'; name <= 'H'; ++name) text += std::string(";") + name + "=" + eightTimes(char(name - 1));
    ASSERT_LT(text.size(), 256u);
    VarMap map;
    Error e = thrown([&] { map.appendFromStrings(String(text), VarMap::SubstPercent, Char(';')); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(str(e.text()).rfind(tooLong, 0), 0u) << str(e.text());
    EXPECT_EQ(map.value("G").byteSize(), 4 << 20);
    EXPECT_FALSE(map.hasVar("H"));

    // Every definition below 16 MiB, but together they pass it: refused in
    // one call, while separate calls may each use the whole limit.
    std::string shared = text.substr(0, text.find(";H=")) + ";G2=%G%%G%%G%";
    VarMap together;
    e = thrown([&] { together.appendFromStrings(String(shared), VarMap::SubstPercent, Char(';')); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(str(e.text()).rfind(tooLong, 0), 0u) << str(e.text());
    EXPECT_FALSE(together.hasVar("G2"));
    VarMap separate;
    separate.appendFromStrings(String(text.substr(0, text.find(";H="))), VarMap::SubstPercent, Char(';'));
    separate.add("G2", "%G%%G%%G%", VarMap::SubstPercent);
    EXPECT_EQ(separate.value("G2").byteSize(), 12 << 20);

    // The limit itself: exactly 16 MiB is fine, a byte more is not, in
    // either reference form and in strict mode as well.
    VarMap big;
    big.var("M") = String(std::string(1 << 20, 'm'));
    std::string sixteen, dollars;
    for (int i = 0; i < 16; ++i) sixteen += "%M%", dollars += "$(M)";
    EXPECT_EQ(big.substitute(String(sixteen), VarMap::SubstPercent).byteSize(), cap);
    EXPECT_EQ(big.substitute(String(dollars), VarMap::SubstDollar).byteSize(), cap);
    for (const auto& [pattern, flags] : {std::pair<std::string, int>{sixteen + "x", VarMap::SubstPercent},
                                         {"x" + dollars, VarMap::SubstDollar | VarMap::SubstStrict}}) {
        e = thrown([&] { big.substitute(String(pattern), flags); });
        EXPECT_EQ(e.code(), 6005);
        EXPECT_EQ(str(e.text()).rfind(tooLong, 0), 0u) << str(e.text());
        EXPECT_LT(e.text().byteSize(), 400) << "the error quotes only the start of the text";
    }
}

TEST(VarMapBlocks, EntriesInNameOrderWithPointersToEachStart) {
    VarMap map(String("b=2;a=1;Ä=ö€"), Char(';'));
    const std::string expected("a=1\0b=2\0\xC3\x84=\xC3\xB6\xE2\x82\xAC\0", 17);

    String utf8;
    const unsigned char* p8[3] = {};
    map.toUtf8(utf8, p8, Char(0));
    EXPECT_EQ(std::string(utf8.constData(), static_cast<size_t>(utf8.byteSize())), expected);
    EXPECT_EQ(utf8.length(), 13);
    EXPECT_STREQ(reinterpret_cast<const char*>(p8[0]), "a=1");
    EXPECT_STREQ(reinterpret_cast<const char*>(p8[1]), "b=2");
    EXPECT_STREQ(reinterpret_cast<const char*>(p8[2]), "\xC3\x84=\xC3\xB6\xE2\x82\xAC");

    Buffer<char, 256> local;
    const char* pl[3] = {};
    map.toLocalMultiByte(local, pl, Char(0));
    EXPECT_EQ(std::string(local.constData(), static_cast<size_t>(local.size())), expected);
    EXPECT_STREQ(pl[1], "b=2");

    Buffer<unsigned short, 256> utf16;
    const unsigned short* p16[3] = {};
    map.toUtf16(utf16, p16, Char(';'));
    const std::vector<unsigned short> units = {'a', '=', '1', ';', 'b', '=', '2', ';', 0xC4, '=', 0xF6, 0x20AC, ';'};
    ASSERT_EQ(utf16.size(), static_cast<int>(units.size()));
    EXPECT_EQ(std::vector<unsigned short>(utf16.constData(), utf16.constData() + utf16.size()), units);
    EXPECT_EQ(p16[2], utf16.constData() + 8);

    String empty;
    VarMap().toUtf8(empty, nullptr, Char(0));
    EXPECT_TRUE(empty.isEmpty());
}
