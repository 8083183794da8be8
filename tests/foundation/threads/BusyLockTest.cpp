#include "foundation/threads/BusyLock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/threads/SyncSimpleEvent.h"

using namespace Kolm;

// Plain (non-atomic) counters changed only under the lock: a lost update or,
// under the thread sanitizer, a reported race means the lock let two holders
// in at once. Many threads on few cores make contenders sleep on the event;
// a lost wake-up would hang the test.
TEST(BusyLock, ExcludesAndWakesContenders) {
    std::atomic<int32_t> waiters{0}, busy{0};
    syncSimpleEventData event(false);
    long counter = 0;
    long shadow = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                BusyLock lock(waiters, busy, event);
                long seen = counter;
                shadow += 1;
                counter = seen + 1;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 6 * 20000);
    EXPECT_EQ(shadow, counter);
    EXPECT_EQ(busy.load(), 0);
    EXPECT_EQ(waiters.load(), 0);
}

// The process-wide locks of buffers and Refs exclude the same way.
TEST(BusyLock, RefLockExcludes) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                BusyLock::acquireRefLock();
                ++counter;
                BusyLock::releaseRefLock();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 4 * 10000);
}
