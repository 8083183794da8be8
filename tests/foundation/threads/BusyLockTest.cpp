#include "foundation/threads/BusyLock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Kolm;

// Plain (non-atomic) counters changed only under the lock: a lost update or,
// under the thread sanitizer, a reported race means the lock let two holders
// in at once. Many threads on few cores make contenders sleep on the event.
TEST(BusyLock, ExcludesAndWakesContenders) {
    std::atomic<int32_t> waiters{0}, busy{0};
    BusyEvent event;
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

TEST(BusyLock, EventIsManualReset) {
    BusyEvent event;
    event.set();
    event.wait();
    event.wait();  // still set: a manual-reset event stays set
    event.reset();
    std::thread setter([&] { event.set(); });
    event.wait();
    setter.join();
}
