/*
 * Checks PropertyList's XML parsing, its bool reading of values, the nesting limit, and that
 * copying, assigning and destroying very deep trees works without recursion. parse returns an
 * optional value and, on failure, writes a reason through its second argument. Two helpers build
 * and measure chains of single-item arrays for the depth tests.
 */
#include "applet/platform/PropertyList.h"

#include <gtest/gtest.h>

using Applet::PropertyList;

namespace {

TEST(PropertyListTest, ReadsNestedValuesInDocumentOrder) {
    // The document mixes entities, non-ASCII text, padded numbers, empty containers and a date,
    // and its keys must come back in the order they were written.
    auto plist = PropertyList::parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//x//DTD PLIST 1.0//EN" "x.dtd">
<plist version="1.0">
<dict>
  <key>name</key><string> spaced &amp; “quoted” </string>
  <key>count</key><integer> -42 </integer>
  <key>ratio</key><real>0.25</real>
  <key>on</key><true/>
  <key>list</key><array><integer>1</integer><dict/><string/></array>
  <key>when</key><date>2024-01-01T00:00:00Z</date>
</dict>
</plist>)");
    ASSERT_TRUE(plist);
    ASSERT_TRUE(plist->isDictionary());
    EXPECT_EQ(plist->keys(), (std::vector<std::string>{"name", "count", "ratio", "on", "list", "when"}));
    // Whitespace inside a string is kept as written, while &amp; is decoded.
    EXPECT_EQ(plist->find("name")->text(), " spaced & \u201Cquoted\u201D ");
    EXPECT_EQ(plist->find("count")->integerValue(), -42);
    EXPECT_DOUBLE_EQ(plist->find("ratio")->realValue(), 0.25);
    EXPECT_TRUE(plist->find("on")->boolValue());
    const PropertyList* list = plist->find("list");
    ASSERT_EQ(list->items().size(), 3u);
    EXPECT_TRUE(list->items()[1].isDictionary());
    EXPECT_EQ(list->items()[2].text(), "");
    EXPECT_EQ(plist->find("when")->type(), PropertyList::Type::Date);
    EXPECT_EQ(plist->find("missing"), nullptr);
}

TEST(PropertyListTest, RefusesDocumentsThatAreNotPropertyLists) {
    const char* documents[] = {
        "",
        "<dict/>",                                              // no <plist>
        "<plist version=\"1.0\"></plist>",                      // no value
        "<plist><string>a</string><string>b</string></plist>",  // two values
        "<plist><dict><key>a</key></dict></plist>",             // key without value
        "<plist><dict><string>a</string></dict></plist>",       // value without key
        "<plist><array><key>a</key></array></plist>",           // key outside a dictionary
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><real></real></plist>",
        "<plist><set/></plist>",
        "<plist><string><string/></string></plist>",
        "<plist><array></plist>",                               // mismatched tag
    };
    // Each rejection must also give a reason, so an empty one fails the test.
    for (const char* document : documents) {
        std::string why;
        EXPECT_FALSE(PropertyList::parse(document, &why)) << document;
        EXPECT_FALSE(why.empty()) << document;
    }
}

TEST(PropertyListTest, BoolValueFollowsTheUsualReading) {
    struct Case {
        PropertyList value;
        bool expected;
    };
    // YES, yes, true and a padded, signed nonzero number read as true; NO, false, an all-zero
    // number, the empty string and a dictionary read as false.
    const Case cases[] = {
        {PropertyList::boolean(true), true},   {PropertyList::boolean(false), false},
        {PropertyList::integer(2), true},      {PropertyList::integer(0), false},
        {PropertyList::string("YES"), true},   {PropertyList::string("yes"), true},
        {PropertyList::string("true"), true},  {PropertyList::string("  +007"), true},
        {PropertyList::string("NO"), false},   {PropertyList::string("000"), false},
        {PropertyList::string(""), false},     {PropertyList::string("false"), false},
        {PropertyList::dictionary(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.boolValue(), c.expected) << c.value.text();
}

// Builds depth empty arrays nested inside one another; for example, depth 2 gives <plist
// version="1.0"><array><array></array></array></plist>.
std::string nestedArrays(size_t depth) {
    std::string xml = "<plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i)
        xml += "<array>";
    for (size_t i = 0; i < depth; ++i)
        xml += "</array>";
    return xml + "</plist>";
}

// How many arrays are nested in value, counted without recursion.
size_t depthOf(const PropertyList& value) {
    size_t depth = 0;
    // Follows the first item down, stopping at a non-array or an empty array, so a lone empty
    // array counts as 1.
    for (const PropertyList* at = &value; at->isArray(); at = &at->items()[0]) {
        ++depth;
        if (at->items().empty())
            break;
    }
    return depth;
}

TEST(PropertyListTest, NestingIsBoundedWithAClearReason) {
    struct Case {
        size_t depth;
        bool accepted;
    };
    // kMaxDepth is the deepest accepted nesting, one more level is refused, and 200000 checks that
    // a far deeper document fails with the same reason.
    const Case cases[] = {{PropertyList::kMaxDepth, true}, {PropertyList::kMaxDepth + 1, false}, {200000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::string why;
        std::optional<PropertyList> plist = PropertyList::parse(nestedArrays(c.depth), &why);
        ASSERT_EQ(plist.has_value(), c.accepted) << why;
        if (c.accepted)
            EXPECT_EQ(depthOf(*plist), c.depth);
        else
            EXPECT_NE(why.find("nested more than 10000 levels deep"), std::string::npos) << why;
    }
}

TEST(PropertyListTest, DeepTreesAreCopiedAndDestroyedWithoutRecursion) {
    // Far deeper than a call stack could follow level by level.
    const size_t depth = 500000;
    PropertyList deep = PropertyList::string("bottom");
    // Each pass wraps the tree in a new one-item array, moving rather than copying, so building
    // stays linear.
    for (size_t i = 0; i < depth; ++i) {
        PropertyList outer = PropertyList::array();
        outer.append(std::move(deep));
        deep = std::move(outer);
    }
    // Both copy construction and copy assignment over a dictionary must walk all 500000 levels.
    PropertyList copy = deep;
    EXPECT_EQ(depthOf(copy), depth);
    {
        PropertyList assigned = PropertyList::dictionary();
        assigned = copy;
        EXPECT_EQ(depthOf(assigned), depth);
        assigned = PropertyList::string("replaced"); // the deep tree it held goes
    }
    // A part of a tree assigned over the whole keeps what lay below it.
    copy = copy.items()[0];
    // A child assigned over its own parent must keep its contents after the parent goes, leaving
    // 499999 levels.
    EXPECT_EQ(depthOf(copy), depth - 1);
    // Move assignment must likewise drop the tree it replaces without recursing through it.
    copy = std::move(deep);
    EXPECT_EQ(depthOf(copy), depth);
}

} // namespace
