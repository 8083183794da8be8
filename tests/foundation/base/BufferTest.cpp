/*
 * Tests Buffer, an element array with an inline area, a zero terminator kept behind its contents,
 * and dynamic storage that copies share until one of them writes. Bytes and Small are char buffers
 * with 1024 and 16 inline slots, and str and small convert between them and text so cases read as
 * strings. The tests cover the sizing rule, copy-on-write and views, clamped pieces and edits,
 * search and ordering, constructors and overflow errors, and copies written from several threads.
 */
#include "foundation/base/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/Error.h"

using namespace Kolm;

namespace {

using Bytes = Buffer<char, 1024>;
using Small = Buffer<char, 16>;

// An empty buffer can have a null constData, so str substitutes an empty string. size, not a
// terminator, gives the length.
std::string str(const Small& b) { return std::string(b.constData() ? b.constData() : "", b.size()); }

// A length of -1 makes the constructor measure the C string up to its terminator.
Small small(const char* text) { return Small(text, -1); }

}  // namespace

// The capacities of the sizing rule: inline up to N - 1 elements, a fresh
// buffer gets exactly what it needs from 512 elements on and steps of 256
// below, an existing one that grows doubles the request.
TEST(Buffer, CapacitiesFollowTheSizingRule) {
    Bytes inlineFull(std::string(1023, 'i').c_str(), 1023);
    EXPECT_FALSE(inlineFull.isDynamic());
    EXPECT_EQ(inlineFull.capacity(), 1023);

    // 1024 elements plus the terminator is one too many for the inline area. As a fresh request of
    // 1025, which is at least 512, it gets exactly 1025, so the capacity is 1024.
    std::string text(1024, 'x');
    Bytes big(text.c_str(), 1024);
    ASSERT_TRUE(big.isDynamic());
    EXPECT_EQ(big.capacity(), 1025 - 1);
    // Growing asks for 1100 + 1 = 1101 and doubles it to 2202, so the capacity is 2201.
    big.resize(1100);
    EXPECT_EQ(big.capacity(), 2202 - 1);
    EXPECT_EQ(std::memcmp(big.constData(), text.data(), 1024), 0) << "growth keeps the contents";

    struct Case {
        int request;  // elements, terminator included
        int allocated;
    } cases[] = {{300, 512}, {256, 256}, {100, 256}, {257, 512}, {511, 512}, {512, 512}, {700, 700}};
    // Requests below 512 round up to a multiple of 256: 100 becomes 256, and 257 and 300 become
    // 512. From 512 on, a request is taken as is, so 700 stays 700.
    for (const Case& c : cases) {
        Buffer<char, 8> b;
        b.compact(c.request - 1);  // room for request - 1 elements plus the terminator
        EXPECT_EQ(b.capacity() + 1, c.allocated) << "request " << c.request;
    }
    Buffer<char, 8> forced("abc", 3);
    // Forcing dynamic storage for three elements asks for 4, which rounds up to 256, giving a
    // capacity of 255.
    forced.castToDynamic();
    EXPECT_TRUE(forced.isDynamic());
    EXPECT_EQ(forced.capacity(), 255);
    EXPECT_EQ(str(Small(forced.constData(), forced.size())), "abc");
}

TEST(Buffer, CopyOnWriteLeavesOtherOwnersUntouched) {
    std::string text(2000, 'x');
    Bytes first(text.c_str(), 2000);
    Bytes copy = first;
    EXPECT_TRUE(first.isShared());
    EXPECT_TRUE(copy.isShared());
    EXPECT_EQ(copy.constData(), first.constData()) << "a copy shares until written";
    // Writing through data() detaches the writer, which leaves the other owner as the only holder
    // and no longer shared.
    copy.data()[0] = 'y';
    EXPECT_FALSE(first.isShared());
    EXPECT_FALSE(copy.isShared());
    EXPECT_EQ(first[0], 'x');
    EXPECT_EQ(copy[0], 'y');
    EXPECT_EQ(copy.constData()[2000], 0) << "terminator behind the contents";

    // A view that fits the inline area comes home when written.
    Bytes view = first.mid(10, 5);
    // mid returns a view that shares first's storage. Pushing one element makes six, which fit
    // inline, so the view copies out and gives up its share, leaving first unshared.
    EXPECT_TRUE(view.isShared());
    view.push_back('!');
    EXPECT_FALSE(view.isDynamic());
    EXPECT_EQ(std::string(view.constData()), "xxxxx!");
    EXPECT_EQ(first.size(), 2000);
    EXPECT_FALSE(first.isShared());

    // Assigning a view of itself keeps the storage alive.
    Bytes self(text.c_str(), 2000);
    self = self.right(3);
    EXPECT_EQ(std::string(self.constData(), 3), "xxx");
}

TEST(Buffer, PiecesClampTheirRange) {
    Small ten = small("0123456789");
    struct Case {
        Small piece;
        const char* expected;
    } cases[] = {
        {ten.right(3), "789"}, {ten.left(4), "0123"},      {ten.mid(12, 2), ""},     {ten.mid(-3, 2), "01"},
        {ten.mid(8, -1), "89"}, {ten.part(5, 100), "56789"}, {ten.right(20), "0123456789"}, {ten.left(-1), "0123456789"},
    };
    // Pieces clamp instead of failing. mid(-3, 2) starts at 0 and keeps two elements. A negative
    // length or a count past the end runs to the end, and a start beyond the end gives an empty
    // piece.
    for (const Case& c : cases) EXPECT_EQ(str(c.piece), c.expected);
}

TEST(Buffer, EditingMovesTheTail) {
    Small b = small("abcdef");
    b.insert(2, "XY", 2);
    EXPECT_EQ(str(b), "abXYcdef");
    b.erase(1, 3);
    EXPECT_EQ(str(b), "acdef");
    b.erase(4, 100);
    EXPECT_EQ(str(b), "acde");
    b.erase(10, 2);  // beyond the contents: nothing
    b.erase(-1, 2);  // the part before 0 counts against n
    EXPECT_EQ(str(b), "cde");
    b.push_front('<');
    b.push_back('>');
    b.insert(99, '.');  // clamped to the end
    EXPECT_EQ(str(b), "<cde>.");
    b.insert(1, b);  // inserting itself reads the contents before the gap
    EXPECT_EQ(str(b), "<<cde>.cde>.");

    int delta = -5, at = 2;
    // Moving by -5 at 2 can remove only the two elements before position 2. delta comes back as -2
    // and the leading << is gone.
    b.move(delta, at);
    EXPECT_EQ(delta, -2) << "a shrink is clamped to the elements before at";
    EXPECT_EQ(str(b), "cde>.cde>.");
    delta = 3;
    at = 50;
    // at is clamped to the size 10 and three elements are added there. With the third argument
    // set, the new elements read as zero, as the check on b[11] shows.
    b.move(delta, at, true);
    EXPECT_EQ(at, 10);
    EXPECT_EQ(b.size(), 13);
    EXPECT_EQ(b[11], 0);

    // Growing past the inline area through edits keeps every element.
    Small grow;
    std::string expected;
    // 600 single pushes pass the 16-element inline area and then several growth steps.
    for (int i = 0; i < 600; ++i) {
        char c = static_cast<char>('a' + i % 26);
        grow.push_back(c);
        expected += c;
    }
    EXPECT_TRUE(grow.isDynamic());
    EXPECT_EQ(std::string(grow.constData(), grow.size()), expected);
}

TEST(Buffer, SearchAndCompare) {
    Small b = small("aaab");
    EXPECT_EQ(b.indexOf("aab", 3, 0), 1);
    EXPECT_EQ(b.indexOf("b", 1, 0), 3);
    EXPECT_EQ(b.indexOf("abc", 3, 0), -1) << "must fit before the end";
    EXPECT_EQ(b.indexOf(nullptr, 1, 0), -1);
    EXPECT_EQ(b.indexOf('a', -2), 2) << "a negative start counts from the end";
    EXPECT_EQ(b.indexOf('a', 9), -1);

    Small empty, a = small("a"), ab = small("ab"), b2 = small("b");
    // A count of 0 compares no elements, so ab and b are equal there.
    EXPECT_EQ(ab.compare(b2, 0), 0);
    EXPECT_LT(empty.compare(a), 0);
    EXPECT_TRUE(empty < a);
    EXPECT_TRUE(empty == Small());
    EXPECT_TRUE(a < ab);
    EXPECT_TRUE(ab < b2);
    EXPECT_EQ(ab.compare(a, 1), 0) << "only the first element counts";
    EXPECT_TRUE(small("\xff") > small("a")) << "bytes compare unsigned";
    const unsigned short wide1[] = {0x0100, 0}, wide2[] = {0x00ff, 0};
    EXPECT_TRUE((Buffer<unsigned short, 4>(wide1, -1) > Buffer<unsigned short, 4>(wide2, -1)));
}

TEST(Buffer, SizesAndConstructors) {
    Buffer<int, 4> filled(7, 5);
    EXPECT_EQ(filled.size(), 5);
    EXPECT_EQ(filled[4], 7);
    // bytes() counts storage: 5 ints of 4 bytes each.
    EXPECT_EQ(filled.bytes(), 20);
    filled.resize(8, -1);
    EXPECT_EQ(filled[4], 7);
    EXPECT_EQ(filled[7], -1);

    // An embedded zero stops strlen at 2 while size stays 5. fitToData then trims the size to that
    // length.
    Small z("ab\0cd", 5);
    EXPECT_EQ(z.strlen(), 2);
    EXPECT_EQ(z.size(), 5);
    z.fitToData();
    EXPECT_EQ(z.size(), 2);
    z.clear();
    EXPECT_TRUE(!z);
    EXPECT_FALSE(~z);
    EXPECT_EQ(z.constData(), nullptr);
    EXPECT_GE(z.capacity(), 2) << "clear keeps the storage";

    try {
        Small huge;
        // INT32_MAX elements leave no room within an int for the terminator, so the resize is
        // refused with MemAllocFailed.
        huge.resize(INT32_MAX);
        FAIL() << "a size the terminator cannot follow";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::MemAllocFailed);
    }
    Small b = small("abc");
    int delta = INT32_MAX - 1, at = 0;
    // A refused move leaves the contents as they were.
    EXPECT_THROW(b.move(delta, at), Error) << "growth that would pass 32 bits";
    EXPECT_EQ(str(b), "abc");
}

// Copies of one shared buffer written from several threads: each writer
// gets its own contents, the source never changes, and under the thread
// sanitizer no race is reported.
TEST(Buffer, SharedStorageSurvivesConcurrentCopiesAndWrites) {
    // Six threads each copy the same source 300 times. Odd passes write into the copy and even
    // passes grow a view, so both ways of detaching run at once.
    std::string text(3000, 's');
    const Bytes source(text.c_str(), 3000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&source, t] {
            for (int i = 0; i < 300; ++i) {
                Bytes mine = source;
                Bytes view = mine.mid(100, 2000);
                char mark = static_cast<char>('a' + t);
                if (i % 2) {
                    mine.data()[i] = mark;
                    EXPECT_EQ(mine[i], mark);
                } else {
                    view.push_back(mark);
                    EXPECT_EQ(view[2000], mark);
                }
                EXPECT_EQ(view[0], 's');
                EXPECT_EQ(source[i], 's');
            }
        });
    for (auto& th : threads) th.join();
    // Once every copy is gone, the source is again the only owner.
    EXPECT_FALSE(source.isShared());
    EXPECT_EQ(std::string(source.constData(), 3000), text);
}
