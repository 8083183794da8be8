#include "engine/pipeline/PicturePool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

using namespace Pelto;

struct BufferUnref {
    void operator()(AVBufferRef* buffer) const noexcept { av_buffer_unref(&buffer); }
};
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;

// One 1080p RGBA picture, the size the RGB filter asks for.
constexpr size_t kPicture = size_t(7680) * 1080 + 128;

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

bool hugePagesOnRequest() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
}

TEST(PicturePool, ReleasedBuffersComeBackAndHeldOnesOutliveThePool) {
    for (const size_t size : {size_t(100000), kPicture}) {
        auto pool = std::make_unique<PicturePool>();
        Buffer first(pool->get(size));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size, size);
        uint8_t* const memory = first->data;
        first.reset();
        Buffer again(pool->get(size));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data, memory) << size << ": a released buffer must be handed out again";

        // Another size starts new buffers; the one still held stays valid,
        // also after the pool itself is gone.
        Buffer other(pool->get(size + 4096));
        ASSERT_TRUE(other);
        EXPECT_NE(other->data, memory);
        pool.reset();
        std::memset(again->data, 0x5a, again->size);
        std::memset(other->data, 0xa5, other->size);
        EXPECT_EQ(again->data[size - 1], 0x5a);
    }
}

TEST(PicturePool, NewBuffersReadAsZeros) {
    for (const size_t size : {size_t(4000), size_t(3) << 20, kPicture}) {
        Buffer buffer(PicturePool::allocate(size));
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->size, size);
        EXPECT_TRUE(std::all_of(buffer->data, buffer->data + size, [](uint8_t b) { return b == 0; })) << size;
    }
}

// Filling a fresh 1080p picture must not take a page fault per 4 KB page
// (about 2000 of them), which costs more than converting the pixels.
TEST(PicturePool, FillingABigPictureTakesFewPageFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow of the memory takes page faults of its own";
#endif
    if (!hugePagesOnRequest()) GTEST_SKIP() << "transparent huge pages are off on this system";
    const long before = minorFaults();
    Buffer buffer(PicturePool::allocate(kPicture));
    ASSERT_TRUE(buffer);
    std::memset(buffer->data, 0x80, buffer->size);
    const long faults = minorFaults() - before;
    EXPECT_LT(faults, 1000) << "page faults while filling " << kPicture << " bytes";
}

// A frame-threaded decoder asks from several threads at once.
TEST(PicturePool, ThreadsShareOnePool) {
    PicturePool pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 200; ++i) {
                // Two sizes in turn make the threads replace the pool under
                // each other.
                Buffer buffer(pool.get(i % 50 < 25 ? 65536 : 70000));
                ASSERT_TRUE(buffer);
                std::memset(buffer->data, t, buffer->size);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace
