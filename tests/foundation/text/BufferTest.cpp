/*
 * Tests Buffer's storage modes. Data up to N-1 elements stays inline with a terminator, and longer
 * data moves to a heap block shared by copies until one of them is written. The tests also cover
 * growth on resize and elements wider than a byte.
 */
#include "foundation/text/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Kolm;

TEST(Buffer, InlineThenSharedCopyOnWrite) {
    Buffer<char, 1024> small("abc", 3);
    EXPECT_FALSE(small.isDynamic());
    // N = 1024 gives 1023 usable elements; one is kept for the terminator.
    EXPECT_EQ(small.capacity(), 1023);

    Buffer<char, 1024> inlineFull(std::string(1023, 'i').c_str(), 1023);
    EXPECT_FALSE(inlineFull.isDynamic());

    std::string text(1024, 'x');
    // 1024 chars exceed the inline capacity of 1023, so the buffer moves to the heap.
    Buffer<char, 1024> big(text.c_str(), 1024);
    ASSERT_TRUE(big.isDynamic());
    EXPECT_EQ(big.capacity(), 1024);  // exactly 1025 elements, one kept for the terminator

    // The copy shares the heap block; writing through data() detaches it, leaving both unshared
    // and the original unchanged.
    Buffer<char, 1024> copy = big;
    EXPECT_TRUE(big.isShared());
    EXPECT_TRUE(copy.isShared());
    copy.data()[0] = 'y';
    EXPECT_FALSE(big.isShared());
    EXPECT_FALSE(copy.isShared());
    EXPECT_EQ(big[0], 'x');
    EXPECT_EQ(copy[0], 'y');
    EXPECT_EQ(copy.constData()[1024], 0);

    big.resize(1100);
    // resize(1100) needs 1101 elements including the terminator; doubling gives 2202, and capacity
    // excludes the terminator slot.
    EXPECT_EQ(big.capacity(), 2202 - 1);  // grown by doubling the request of 1101
    EXPECT_EQ(std::memcmp(big.constData(), text.data(), 1024), 0);
}

TEST(Buffer, WideElements) {
    const unsigned short units[] = {1, 2, 3, 0};
    // A size of -1 takes the length up to the zero element: 3 units, which is 6 bytes for two-byte
    // elements.
    Buffer<unsigned short, 4> b(units, -1);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.bytes(), 6);
    // 10 elements exceed the inline capacity of 3, so the buffer moves to the heap.
    b.resize(10);
    EXPECT_TRUE(b.isDynamic());
    EXPECT_EQ(b[2], 3);
    b.clear();
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(b.constData(), nullptr);
}
