/*
 * Checks SyncSema, a counting semaphore. The count starts at the constructor's argument. Get takes
 * one unit, or returns false when its timer runs out, and Release adds one unit and wakes a
 * waiter.
 */
#include "foundation/threads/SyncSema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/time/Timer.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

TEST(SyncSema, CountsUnits) {
    SyncSema sema(0);
    Stopwatch watch;
    EXPECT_FALSE(sema.Get(Timer(0.0)));
    EXPECT_LT(watch.seconds(), waitbounds::Slice) << "a zero timer only tests";
    sema.Release();
    EXPECT_TRUE(sema.Get(Timer(0.0)));
    EXPECT_FALSE(sema.Get(Timer(0.0))) << "one Release gives one unit";

    SyncSema two(2);
    EXPECT_TRUE(two.Get(Timer(0.0)));
    EXPECT_TRUE(two.Get(Timer(0.0)));
    EXPECT_FALSE(two.Get(Timer(0.0)));
}

TEST(SyncSema, BoundedGetHonoursItsDeadline) {
    SyncSema sema(0);
    Stopwatch watch;
    EXPECT_FALSE(sema.Get(Timer(0.25)));
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.25);
}

// Producers and consumers on few cores: every released unit is taken exactly
// once, and consumers in unlimited waits are woken by the releases.
TEST(SyncSema, ReleasesWakeWaitersAndNoUnitIsLost) {
    SyncSema sema(0);
    constexpr int PerThread = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    // Consumers start first, so some are already blocked in Get(Infinity()) when the releases
    // begin.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < PerThread; ++i)
                if (sema.Get(Infinity())) ++taken;
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < PerThread; ++i) sema.Release();
        });
    for (auto& th : threads) th.join();
    // Any lost wake-up would leave a consumer blocked and the join would hang; a unit taken twice
    // would push taken past 6000.
    EXPECT_EQ(taken.load(), 3 * PerThread);
    // After 6000 releases and 6000 takes the count is back at zero.
    EXPECT_FALSE(sema.Get(Timer(0.0)));
}
