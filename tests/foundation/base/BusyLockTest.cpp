#include "foundation/base/BusyLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Kolm;

namespace {

struct GuardedCounter {
    std::atomic<int32_t> waiters{0}, busy{0};
    long counter = 0;  // plain: changed only under the lock
};

// Runs `perLock` threads on each lock, each adding `rounds` under it. A lost
// update (or, under the thread sanitizer, a race report) means two holders
// got in at once; a lost wake-up leaves a thread asleep, which the deadline
// turns into a failure instead of a hung suite.
void hammer(std::vector<GuardedCounter>& locks, int perLock, int rounds) {
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (auto& lock : locks)
        for (int t = 0; t < perLock; ++t)
            threads.emplace_back([&lock, &finished, rounds] {
                for (int i = 0; i < rounds; ++i) {
                    BusyLock guard(lock.waiters, lock.busy);
                    long seen = lock.counter;
                    lock.counter = seen + 1;
                }
                finished.fetch_add(1);
            });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < int(threads.size()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(finished.load(), int(threads.size())) << "a contender was never woken";
    for (auto& th : threads) th.join();
    for (auto& lock : locks) {
        EXPECT_EQ(lock.counter, long(perLock) * rounds);
        EXPECT_EQ(lock.busy.load(), 0);
        EXPECT_EQ(lock.waiters.load(), 0);
    }
}

}  // namespace

TEST(BusyLock, ExcludesAndWakesContenders) {
    std::vector<GuardedCounter> one(1);
    hammer(one, 6, 20000);
}

// Two busy locks used at once by two threads each, many short rounds: every
// copy-on-write buffer of the process is such a lock, and a release of one
// must never swallow the wake-up that a waiter of the other needs.
TEST(BusyLock, TwoLocksNeverLoseAWakeUp) {
    for (int round = 0; round < 300; ++round) {
        std::vector<GuardedCounter> two(2);
        hammer(two, 2, 200);
        if (HasFatalFailure()) return;
    }
}
