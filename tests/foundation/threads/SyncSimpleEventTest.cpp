/*
 * Checks SyncSimpleEvent, a manual-reset event. Set leaves it signalled until Reset, so every
 * waiter returns true, whether it was waiting before the Set or comes later. Copies share one
 * event, and forceClose drops only the handle it is called on.
 */
#include "foundation/threads/SyncSimpleEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

TEST(SyncSimpleEvent, ManualResetKeepsItsState) {
    SyncSimpleEvent event(false);
    EXPECT_FALSE(event.Wait(Timer(0.0)));
    event.Set();
    EXPECT_TRUE(event.Wait(Timer(0.0)));
    EXPECT_TRUE(event.Wait(Timer(0.0))) << "waiting does not consume the state";
    event.Reset();
    EXPECT_FALSE(event.Wait(Timer(0.0)));
    EXPECT_TRUE(SyncSimpleEvent(true).Wait(Timer(0.0)));
}

TEST(SyncSimpleEvent, BoundedWaitHonoursItsDeadline) {
    SyncSimpleEvent event(false);
    Stopwatch watch;
    EXPECT_FALSE(event.Wait(Timer(0.25)));
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.25);
}

// One Set releases every waiter, not just one of them: each unlimited
// waiter returns, and well within a slice of the Set.
TEST(SyncSimpleEvent, SetReleasesEveryWaiter) {
    SyncSimpleEvent event(false);
    std::atomic<int> waiting{0}, released{0};
    std::vector<std::thread> threads;
    std::atomic<bool> isSet{false};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // waiting counts threads about to wait, not threads inside Wait; one that reaches Wait
            // after the Set still returns, since the state stays set.
            ++waiting;
            EXPECT_TRUE(event.Wait(Infinity()));
            EXPECT_TRUE(isSet.load());
            ++released;
        });
    while (waiting < 4) std::this_thread::yield();
    Stopwatch watch;
    // isSet is raised before the Set, so a waiter that returned without the Set would see it false
    // and fail.
    isSet = true;
    event.Set();
    for (auto& th : threads) th.join();
    EXPECT_EQ(released.load(), 4);
    EXPECT_LT(watch.seconds(), waitbounds::Slice + waitbounds::Margin);
}

TEST(SyncSimpleEvent, ForceCloseDropsOnlyThisHandle) {
    SyncSimpleEvent event(true);
    // other is a copy, a second handle to the same event.
    SyncSimpleEvent other = event;
    event.forceClose();
    EXPECT_TRUE(event.isNull());
    EXPECT_TRUE(other.Wait(Timer(0.0))) << "the other handle keeps the event";
    try {
        event.Set();
        FAIL() << "a closed handle has no event";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::ObjectIsClosed);
    }
}
