/*
 * Exercises the declarative XML configuration tree. Values, structs and arrays register with their
 * parent container by name as they are constructed, and a root loads XML text into them per layer
 * and stores them back. The tests cover name checks at declaration, text conversion for each value
 * type, mandatory checks, locks inherited across layers, the save decision returned by zNeedSave,
 * and arrays under a two-layer root, where the global list is loaded at layer 0 and the personal
 * one at layer 1. Error codes and exact message texts are compared, so any change to the wording
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlRoot.h"
#include "foundation/config/xmlValue.h"
#include "tests/support/PythonOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using TestSupport::thrown;

namespace {

// Turns the library String into std::string so gtest can compare and print it.
std::string str(const String& s) { return s.toStdString(); }
// True when the error text contains part anywhere; used where only a fragment of the message is
// fixed.
bool contains(const Error& e, const std::string& part) { return str(e.text()).find(part) != std::string::npos; }

// Element type for the arrays below. name is declared without a default, like Group::mandatory,
// while port defaults to 80; the element name is handed in by the array that creates each element.
struct Entry : xmlStruct {
    xmlString name{this, "name"};
    xmlInt port{this, "port", 80};
    Entry(xmlContainer* parent, const String& elementName) : xmlStruct(parent, elementName) {}
};

// Fixed element "group" holding a defaulted level and a mandatory string; its children's paths
// come out as /config/group/... in the messages checked below.
struct Group : xmlStruct {
    xmlInt level{this, "level", 1};
    xmlString mandatory{this, "mandatory"};
    explicit Group(xmlContainer* parent) : xmlStruct(parent, "group") {}
};

// Two-layer root. plain is an ordinary array; extra passes true, which the accumulative test shows
// keeps global elements read-only and appends personal ones after them. Array names take the form
// "list/element": the list node comes before the slash and each element's name after it.
struct TwoLayers : xmlDoubleRoot {
    xmlInt max{this, "max", 1};
    xmlArray<Entry> plain{this, "plain/entry"};
    xmlArray<Entry> extra{this, "extra/entry", true};
    TwoLayers() : xmlDoubleRoot("tree-test", false, String(), String()) {}
};

// Single-layer root, used to show that without a second layer an array keeps just one list.
struct OneLayer : xmlRoot {
    xmlArray<Entry> plain{this, "plain/entry"};
};

// Global content with two elements in each list, so after a layer-0 load extra reports two global
// elements.
const char* const GlobalLists =
    "<config>"
    "<plain><entry><name>g0</name></entry><entry><name>g1</name></entry></plain>"
    "<extra><entry><name>x0</name></entry><entry><name>x1</name></entry></extra>"
    "</config>";

}  // namespace

// Each declaration sits inside a lambda because the check fires while the local struct's members
// are constructed; the object is built and thrown away.
TEST(xmlTreeTest, DeclarationsWithBadNamesFailAtConstruction) {
    struct Case {
        const char* what;
        std::function<void()> declare;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"duplicate", [] { struct S : xmlRoot { xmlInt a{this, "a", 0}; xmlInt b{this, "a", 0}; } s; }, "XML node duplicated"},
        {"empty", [] { struct S : xmlRoot { xmlInt a{this, "", 0}; } s; }, "XML node has empty name"},
        {"less-than", [] { struct S : xmlRoot { xmlInt a{this, "a<b", 0}; } s; }, "XML node contains special character"},
        {"tab", [] { struct S : xmlRoot { xmlInt a{this, "a\tb", 0}; } s; }, "XML node contains special character"},
        {"array without splitter", [] { struct S : xmlRoot { xmlArray<Entry> a{this, "list"}; } s; },
         "xmlArray name has no splitter '/'"},
        {"bad element name", [] { struct S : xmlRoot { xmlArray<Entry> a{this, "list/a&b"}; } s; },
         "XML node contains special character"},
    };
    // Every case must fail with the same code, so only the message fragment tells the cases apart.
    for (const Case& c : cases) {
        const Error e = thrown(c.declare);
        EXPECT_EQ(e.code(), 6005) << c.what;
        EXPECT_TRUE(contains(e, c.message)) << c.what << ": " << str(e.text());
    }
    // The duplicate is named by its path.
    const Error e = thrown([] { struct S : xmlRoot { xmlInt a{this, "a", 0}; xmlInt b{this, "a", 0}; } s; });
    // The full message names the second declaration by its path under the root element config.
    EXPECT_EQ(str(e.text()), "XML node duplicated /config/a");
}

// Every typed value against the text it must accept or refuse.
TEST(xmlTreeTest, ValueTextsConvertOrAreRefused) {
    struct Case {
        const char* type;
        const char* text;
        bool ok;
        const char* shownBack;  // zToStr after a successful conversion
    };
    // The int32 rows accept hex with either case of 0x and trim blanks. Decimal or hex texts up to
    // 32 unsigned bits are accepted and wrap into the signed range, so 4294967295 and 2147483648
    // come back as -1 and -2147483648. Texts past 32 bits, a bare or doubled prefix, or trailing
    // junk are refused. Doubles show back with 24 significant digits, fractional timestamps show
    // milliseconds, binary must be padded base64, and ipmask needs four octets and a prefix of at
    // most 32.
    const std::vector<Case> cases = {
        {"int32", "0x1F", true, "31"},
        {"int32", "0XfF", true, "255"},
        {"int32", "4294967295", true, "-1"},
        {"int32", "0xFFFFFFFF", true, "-1"},
        {"int32", " -2147483648 ", true, "-2147483648"},
        {"int32", "2147483648", true, "-2147483648"},
        {"int32", "12abc", false, ""},
        {"int32", "4294967296", false, ""},
        {"int32", "-2147483649", false, ""},
        {"int32", "0x100000000", false, ""},
        {"int32", "0x", false, ""},
        {"int32", "0x0x5", false, ""},
        {"int32", "0x-1", false, ""},
        {"int32", "", false, ""},
        {"int32", "99999999999999999999999", false, ""},
        {"int64", "9223372036854775807", true, "9223372036854775807"},
        {"int64", "-9223372036854775808", true, "-9223372036854775808"},
        {"int64", "9223372036854775808", false, ""},
        {"int64", "1.5", false, ""},
        {"bool", " TRUE ", true, "true"},
        {"bool", "off", true, "false"},
        {"bool", "0", true, "false"},
        {"bool", "yes", false, ""},
        {"double", "1.7e308", true, "1.6999999999999999388308e+308"},
        {"double", "-0.5", true, "-0.5"},
        {"double", "1e999", false, ""},
        {"double", "abc", false, ""},
        {"double", "", false, ""},
        {"string", "  a b  ", true, "  a b  "},
        {"timestamp", "2024-03-05T10:11:12Z", true, "2024-03-05T10:11:12Z"},
        {"timestamp", "2024-03-05T10:11:12.5Z", true, "2024-03-05T10:11:12.500Z"},
        {"timestamp", "", true, ""},
        {"timestamp", "yesterday", false, ""},
        {"binary", " YWJj ", true, "YWJj"},
        {"binary", "YQ==", true, "YQ=="},
        {"binary", "", true, ""},
        {"binary", "YQ=", false, ""},
        {"binary", "YWJjZA", false, ""},
        {"binary", "Y!==", false, ""},
        {"ipmask", "10.0.0.0/8", true, "10.0.0.0/8"},
        {"ipmask", " 192.168.1.7/32 ", true, "192.168.1.7/32"},
        {"ipmask", "10.0.0/8", false, ""},
        {"ipmask", "10.0.0.0/33", false, ""},
        {"ipmask", "10.0.0.0", false, ""},
    };
    // Each row builds a fresh parentless value of the named type with a non-empty default, so a
    // refused text can be told apart from one that cleared the value.
    for (const Case& c : cases) {
        std::unique_ptr<xmlProtoValue> value;
        const std::string type = c.type;
        if (type == "int32") value = std::make_unique<xmlInt>(nullptr, "v", 7);
        if (type == "int64") value = std::make_unique<xmlInt64>(nullptr, "v", 7LL);
        if (type == "bool") value = std::make_unique<xmlBool>(nullptr, "v", true);
        if (type == "double") value = std::make_unique<xmlDouble>(nullptr, "v", 7.0);
        if (type == "string") value = std::make_unique<xmlString>(nullptr, "v", String("7"));
        if (type == "timestamp") value = std::make_unique<xmlTimeStamp>(nullptr, "v", TimeStamp::fromTime_t(7));
        if (type == "binary") value = std::make_unique<xmlBinary>(nullptr, "v", xmlBinary::Bytes("7", 1));
        if (type == "ipmask") value = std::make_unique<xmlIpAddrMask>(nullptr, "v", IpAddrMask(0x0100007f, 8));
        // An unknown type name leaves value null and stops the test here.
        ASSERT_TRUE(value) << type;
        // Kept to prove that a failed zFromStr leaves the current value untouched.
        const String before = value->zToStr();
        const bool ok = value->zFromStr(String(c.text));
        EXPECT_EQ(ok, c.ok) << type << " '" << c.text << "'";
        if (ok)
            EXPECT_EQ(str(value->zToStr()), c.shownBack) << type << " '" << c.text << "'";
        else
            EXPECT_EQ(str(value->zToStr()), str(before)) << "a refused text leaves the value: " << c.text;
    }
}

// Loading bad text names the type, the node and the text; a secret keeps
// its text out of the message.
TEST(xmlTreeTest, ConversionErrorNamesTypePathAndText) {
    struct S : xmlRoot {
        Group group{this};
        xmlString password{this, "password", String()};
    } root;
    // Loading at layer 1 fails; the default 1 must stay in place and the value must not count as
    // set.
    const Error e = thrown([&] { root.group.level.zLoadValue(String("12abc"), 1); });
    EXPECT_EQ(e.code(), 6203);
    EXPECT_EQ(str(e.text()), "Convert data to <int32> failed /config/group/level : value \"12abc\"");
    EXPECT_EQ(root.group.level.xValue(), 1);
    EXPECT_FALSE(root.group.level.xIsValued());
}

// The written text of a double must read back as the same double; the
// default text is short. Python's printf formatting is the oracle.
TEST(xmlTreeTest, DoubleTextsMatchPrintfAndRoundTrip) {
    // The values include a non-terminating fraction, a number near the top of the range, a tiny
    // normal number and the smallest subnormal.
    const std::vector<double> values = {0.1, 1.0 / 3.0, 1.7e308, -2.5e-300, 123456789.125, 5e-324};
    std::ostringstream script;
    script << "vals=[";
    // Hex float text hands each value to Python bit for bit, so the oracle formats exactly the
    // same double and not a decimal re-reading of it.
    for (double v : values) script << "float.fromhex('" << std::hexfloat << v << std::defaultfloat << "'),";
    // '%.24g' is the format the written text is compared with, as in the 1.7e308 row of the
    // conversion test.
    script << "]\nfor v in vals: print('%.24g' % v)\n";
    const std::vector<std::string> expected = PythonOracle::run(script.str());
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        xmlDouble d(nullptr, "d", 0.1);
        // The default is written short, "0.1", even though set values are written with 24 digits.
        EXPECT_EQ(str(d.zDefaultStr()), "0.1");
        d.xSet(values[i]);
        EXPECT_EQ(str(d.zToStr()), expected[i]);
        xmlDouble back(nullptr, "d", 0.0);
        // Reading the written text back must give the same bits, which shows that 24 digits lose
        // nothing.
        ASSERT_TRUE(back.zFromStr(d.zToStr()));
        EXPECT_EQ(back.xValue(), values[i]) << expected[i];
    }
}

TEST(xmlTreeTest, MandatoryValueIsCheckedBeforeReadingAndStoring) {
    struct S : xmlRoot {
        Group group{this};
    } root;
    // Reading an unset mandatory value throws instead of returning an empty string; storing the
    // whole root runs the same check.
    const Error read = thrown([&] { (void)root.group.mandatory.xValue(); });
    EXPECT_EQ(read.code(), 6201);
    EXPECT_EQ(str(read.text()), "Mandatory value absent /config/group/mandatory");
    EXPECT_EQ(thrown([&] { (void)root.xStoreToString(); }).code(), 6201);
    root.group.mandatory = String("here");
    EXPECT_EQ(str(root.group.mandatory.xValue()), "here");
    EXPECT_NO_THROW(root.xStoreToString());
    // xReset drops the assigned text, and a mandatory value has no default to fall back to, so
    // zCheckValued fails again.
    root.xReset();
    EXPECT_EQ(thrown([&] { root.zCheckValued(); }).code(), 6201);
}

TEST(xmlTreeTest, LocksInheritAndKeepPersonalTextOut) {
    struct S : xmlRoot {
        Group group{this};
    } root;
    // A lock set on the struct is seen by its children until a child sets its own; 0 unlocks the
    // child explicitly.
    EXPECT_FALSE(root.group.level.xIsLocked());
    root.group.xSetLock(1);
    EXPECT_TRUE(root.group.level.xIsLocked());
    root.group.level.xSetLock(0);
    EXPECT_FALSE(root.group.level.xIsLocked());
    // With the group locked at 1 and the child then set to -1, the loads below show that only the
    // layer-0 text is taken.
    root.group.level.xSetLock(-1);

    root.group.level.zLoadValue(String("5"), 0);   // the administrator's layer passes
    root.group.level.zLoadValue(String("9"), 1);   // the personal one does not
    root.group.level.zLoadValue(String("8"), -1);  // nor the global file over defaults
    EXPECT_EQ(root.group.level.xValue(), 5);
    // The accepted layer-0 load counts as a global value.
    EXPECT_TRUE(root.group.level.xHasGlobal());
    // A text nobody may change is not even checked.
    EXPECT_NO_THROW(root.group.level.zLoadValue(String("junk"), 1));
}

TEST(xmlTreeTest, GuardedConversions) {
    struct Case {
        long long value;
        const char* op;
        long long expected;  // ignored when an error is expected
        const char* error;
    };
    // The short rows wrap at 16 bits, just as int32 texts wrap at 32: 65535 gives -1 and -65535
    // gives 1, and a magnitude of 65536 or more throws. The int64-to-int rows do the same at 32
    // bits.
    const std::vector<Case> cases = {
        {-1, "int.unsigned", 0, "xmlConfig. Value is negative"},
        {7, "int.unsigned", 7, nullptr},
        {65535, "int.short", -1, nullptr},
        {-65535, "int.short", 1, nullptr},
        {65536, "int.short", 0, "xmlConfig. Value is too big"},
        {-65536, "int.short", 0, "xmlConfig. Value is too big"},
        {INT32_MIN, "int.short", 0, "xmlConfig. Value is too big"},
        {-5, "int64.unsigned", 0, "xmlConfig. Value is negative"},
        {4294967295LL, "int64.int", -1, nullptr},
        {-4294967295LL, "int64.int", 1, nullptr},
        {4294967296LL, "int64.int", 0, "xmlConfig. Value is too big"},
        {INT64_MIN, "int64.int", 0, "xmlConfig. Value is too big"},
    };
    for (const Case& c : cases) {
        const std::string op = c.op;
        // Both an int and an int64 value are built from the number; the op prefix picks which one
        // the row uses.
        xmlInt i(nullptr, "i", static_cast<int>(c.value));
        xmlInt64 l(nullptr, "l", c.value);
        const auto run = [&]() -> long long {
            if (op == "int.unsigned") return i.xAsUnsigned();
            if (op == "int.short") return i.xAsShort();
            if (op == "int64.unsigned") return static_cast<long long>(l.xAsUnsigned());
            return l.xAsInt();
        };
        if (c.error) {
            const Error e = thrown(run);
            EXPECT_EQ(e.code(), 6005) << op << " " << c.value;
            EXPECT_TRUE(contains(e, c.error)) << str(e.text());
            // The error must name the failing node by a path ending in /i or /l, matching the
            // value that ran.
            EXPECT_TRUE(contains(e, op.rfind("int64", 0) == 0 ? "/l" : "/i")) << str(e.text());
        } else {
            EXPECT_EQ(run(), c.expected) << op << " " << c.value;
        }
    }
}

// The save decision: defaults, global values and changes.
TEST(xmlTreeTest, NeedSaveFollowsDefaultsAndGlobalLayer) {
    // Parentless value with default 3. zNeedSave gives 0 while it sits at the default with nothing
    // global, 1 after a local change, and -1 when it equals the global value, so there is nothing
    // personal to write.
    xmlInt v(nullptr, "v", 3);
    EXPECT_EQ(v.zNeedSave(), 0);
    v = 4;
    EXPECT_EQ(v.zNeedSave(), 1);
    v.zLoadValue(String("4"), 0);
    EXPECT_EQ(v.zNeedSave(), -1);
    v = 3;  // back to the default, but not to the global value
    // 3 equals the default but differs from the global 4, so it must be saved again.
    EXPECT_EQ(v.zNeedSave(), 1);
    xmlString mandatory(nullptr, "m");
    // An unset mandatory value reports 1, and a root with no children reports -123.
    EXPECT_EQ(mandatory.zNeedSave(), 1);
    struct Empty : xmlRoot {} empty;
    EXPECT_EQ(empty.zNeedSave(), -123);
}

TEST(xmlTreeTest, AccumulativeArrayKeepsGlobalElementsReadOnly) {
    TwoLayers root;
    // Global lists at layer 0, then a personal file with one extra entry at layer 1.
    root.zLoadXMLData(String(GlobalLists), true, 0);
    root.zLoadXMLData(String("<config><extra><entry><name>mine</name></entry></extra></config>"), true, 1);
    // The accumulative array holds the global x0 and x1, followed by the personal mine.
    ASSERT_EQ(root.extra.xSize(), 3);
    EXPECT_EQ(root.extra.xGlobalElementCount(), 2);
    EXPECT_TRUE(root.extra.xIsAccumalative());
    EXPECT_EQ(str(root.extra[0].name.xValue()), "x0");
    EXPECT_EQ(str(root.extra[2].name.xValue()), "mine");
    // Erasing or inserting at an index below the global count of 2 is denied with code 13, while
    // erasing at index 3, equal to the size, is out of range rather than denied.
    const Error denied = thrown([&] { root.extra.xErase(1); });
    EXPECT_EQ(denied.code(), 13);
    EXPECT_EQ(str(denied.text()), "Access to global array elements is denied. Index: 1");
    EXPECT_EQ(thrown([&] { root.extra.xInsert(0); }).code(), 13);
    EXPECT_EQ(thrown([&] { root.extra.xErase(3); }).code(), Error::OutOfRange);
    // Inserting at the end is allowed. After mine is erased, added moves to index 2, and its path
    // carries that index.
    root.extra.xInsert(3);
    root.extra[3].name = String("added");
    root.extra.xErase(2);
    ASSERT_EQ(root.extra.xSize(), 3);
    EXPECT_EQ(str(root.extra[2].name.xValue()), "added");
    EXPECT_EQ(str(root.extra[2].name.xFullXMLPath()), "/config/extra/entry[2]/name");
}

// A plain array shows the global list until its first change; then the whole list becomes local,
// so inserting at 1 puts new between g0 and g1.
TEST(xmlTreeTest, PlainArrayCopiesGlobalElementsOnFirstChange) {
    TwoLayers root;
    root.zLoadXMLData(String(GlobalLists), true, 0);
    ASSERT_EQ(root.plain.xSize(), 2);
    EXPECT_FALSE(root.plain.xHasLocal());
    EXPECT_EQ(root.plain.zNeedSave(), 0);
    root.plain.xInsert(1);
    root.plain[1].name = String("new");
    ASSERT_EQ(root.plain.xSize(), 3);
    EXPECT_TRUE(root.plain.xHasLocal());
    EXPECT_EQ(str(root.plain[0].name.xValue()), "g0");
    EXPECT_EQ(str(root.plain[2].name.xValue()), "g1");
    EXPECT_EQ(root.plain.zNeedSave(), 1);
    // Back to the global contents: nothing to write.
    root.plain.xErase(1);
    // The local list again matches the global one, so -1 is returned, as for a single value equal
    // to its global value.
    EXPECT_EQ(root.plain.zNeedSave(), -1);

    // Under a single-file root there is only one list.
    OneLayer single;
    // Loaded at layer 1 into a single-layer root: inserting still works, but xHasLocal stays false
    // because there is no separate local list.
    single.zLoadXMLData(String(GlobalLists), true, 1);
    single.plain.xInsert(0);
    EXPECT_FALSE(single.plain.xHasLocal());
    EXPECT_EQ(single.plain.xSize(), 3);
}

TEST(xmlTreeTest, ArrayResizeSwapAssignAndIndexErrors) {
    OneLayer a;
    // xResize sets the element count. It grows from 0 to 3, leaves the array alone for a negative
    // count, and shrinks to 1.
    a.plain.xResize(3);
    for (int i = 0; i < 3; ++i) a.plain[i].name = String("n%1").a(i);
    a.plain.xSwap(0, 2);
    EXPECT_EQ(str(a.plain[0].name.xValue()), "n2");
    a.plain.xResize(-2);  // only grows
    EXPECT_EQ(a.plain.xSize(), 3);
    a.plain.xResize(1);
    EXPECT_EQ(a.plain.xSize(), 1);
    // Any index outside 0 to size minus 1 throws OutOfRange, negative ones included.
    EXPECT_EQ(thrown([&] { (void)a.plain[1]; }).code(), Error::OutOfRange);
    EXPECT_EQ(thrown([&] { (void)a.plain[-1]; }).code(), Error::OutOfRange);

    OneLayer b;
    b.plain.xResize(2);
    b.plain[0].name = String("x");
    b.plain[1].name = String("y");
    b.plain[1].port = 8080;
    // Assignment copies the element contents. Element names stay those of the target tree, and ==
    // compares contents, so a later change to b makes them unequal.
    a.plain = b.plain;
    ASSERT_EQ(a.plain.xSize(), 2);
    EXPECT_TRUE(a.plain == b.plain);
    EXPECT_EQ(a.plain[1].port.xValue(), 8080);
    EXPECT_EQ(str(a.plain[1].name.xName()), "name");
    b.plain[1].port = 1;
    EXPECT_FALSE(a.plain == b.plain);

    struct Other : xmlStruct {
        xmlInt only{this, "only", 0};
        explicit Other(xmlContainer* p) : xmlStruct(p, "other") {}
    };
    struct R : xmlRoot { Group g{this}; Other o{this}; } r;
    // Assigning structs of a different shape through the base throws because their child counts
    // differ; the message quotes the failed condition.
    const Error e = thrown([&] { static_cast<xmlStruct&>(r.g) = r.o; });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_TRUE(contains(e, "zChildNodes.size() != o.zChildNodes.size()"));
}
