/*
 * Tests for Kolm::Timer: how a timer counts down, becomes due and restarts; which settings make it
 * unlimited; and its conversions between seconds, ticks, milliseconds and timespec. The second
 * constructor argument chooses the start: true counts down from now, false leaves the timer
 * already due. Each test builds its own timers, so the tests do not depend on one another.
 */
#include "foundation/time/Timer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

using Kolm::Timer;

// The value restTicks reports for an unlimited timer, and the value secsToTicks gives for huge or
// negative seconds.
constexpr uint64_t AllBits = ~uint64_t(0);

TEST(Timer, ZeroIsDueAndUnlimitedNeverIs) {
    EXPECT_EQ(Timer(0.0, true).restTicks(), 0u);
    EXPECT_EQ(Timer(0ULL, true).restTicks(), 0u);

    // A default timer, huge or negative seconds, and an all-ones tick period are all unlimited,
    // whichever start is chosen.
    for (Timer t : {Timer(), Timer(1.7e308, true), Timer(-1.0, true), Timer(1.7e308, false), Timer(AllBits, false)}) {
        EXPECT_TRUE(t.isUnlimited());
        EXPECT_EQ(t.restTicks(), AllBits);
        EXPECT_FALSE(t.isTime(t.period()));
        t.now();
        EXPECT_EQ(t.restTicks(), AllBits) << "now() cannot make an unlimited timer due";
    }
    EXPECT_EQ(Kolm::Infinity().restTicks(), AllBits);
}

TEST(Timer, StartedNowCountsDownAndNowMakesItDue) {
    Timer t(60.0, true);
    uint64_t rest = t.restTicks();
    // The lower bound of 50 s leaves room for time that passes while the test runs.
    EXPECT_GT(rest, 50u * Timer::ticksInSec());
    EXPECT_LE(rest, 60u * Timer::ticksInSec());
    EXPECT_FALSE(t.isDue());

    t.now();
    EXPECT_EQ(t.restTicks(), 0u);
    t.mark();
    EXPECT_GT(t.restTicks(), 50u * Timer::ticksInSec());
}

TEST(Timer, PeriodicWorkRunsOnceAtOnceThenWaitsAPeriod) {
    // Started as if one period ago, so the first isTime succeeds, restarts the timer, and the
    // second call fails.
    Timer t(60.0, false);
    EXPECT_EQ(t.restTicks(), 0u);
    EXPECT_TRUE(t.isTime(t.period()));
    EXPECT_FALSE(t.isTime(t.period()));
    EXPECT_GT(t.restTicks(), 50u * Timer::ticksInSec()) << "isTime restarts the timer";
    // A shorter period than the timer's own is already over.
    EXPECT_TRUE(t.isTime(0));
}

TEST(Timer, PeriodsBeyondTheSignedTickRangeStayConsistent) {
    // Not unlimited, but longer than any signed tick difference: such a
    // timer started "one period ago" must still be due, and one started now
    // must not be.
    for (uint64_t period : {AllBits - 1, uint64_t(1) << 63, (uint64_t(1) << 63) + 12345}) {
        // Even a period above the signed 64-bit range must make a false-started timer due at once.
        Timer due(static_cast<unsigned long long>(period), false);
        EXPECT_EQ(due.restTicks(), 0u) << period;
        EXPECT_TRUE(due.isTime(period)) << period;

        Timer running(static_cast<unsigned long long>(period), true);
        // The 60 s margin covers time that passes, without depending on the exact tick count.
        EXPECT_GT(running.restTicks(), period - 60 * Timer::ticksInSec()) << period;
        EXPECT_FALSE(running.isTime(period)) << period;
    }
}

TEST(Timer, Conversions) {
    EXPECT_EQ(Timer::ticksInSec(), 1000000u);

    struct SecCase {
        double seconds;
        uint64_t ticks;
        uint32_t ms;
    };
    // For example, 2.0000019 s truncates to 2000001 ticks, and 5e6 s fits in ticks but its
    // milliseconds saturate at 0xFFFFFFFF.
    const SecCase cases[] = {
        {0.0, 0, 0},
        {1.5, 1500000, 1500},
        {2.0000019, 2000001, 2000},  // truncated, not rounded
        {1e-7, 0, 0},
        {4294967.0, 4294967000000, 4294967000u},
        {5e6, 5000000000000, 0xFFFFFFFFu},  // beyond 32-bit milliseconds
        {1.7e308, AllBits, 0xFFFFFFFFu},
        {-1.0, AllBits, 0xFFFFFFFFu},
        {1e300, AllBits, 0xFFFFFFFFu},
    };
    for (const SecCase& c : cases) {
        EXPECT_EQ(Timer::secsToTicks(c.seconds), c.ticks) << c.seconds;
        EXPECT_EQ(Timer::msecs(c.seconds), c.ms) << c.seconds;
    }
    // The all-ones tick count maps back to 1.7e308 seconds.
    EXPECT_EQ(Timer::ticksToSec(AllBits), 1.7e308);
    EXPECT_EQ(Timer::ticksToSec(2500000), 2.5);
    EXPECT_EQ(Timer(1.7e308, true).restSeconds(), 1.7e308);
}

TEST(Timer, TimeSpecRelative) {
    struct Case {
        double seconds;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        {1.25, 1, 250000000},
        {0.0, 0, 0},
        {-3.0, 0, 0},
        {0.1, 0, 100000000},
    };
    for (const Case& c : cases) {
        timespec ts{};
        Timer::timeSpecRelative(ts, c.seconds);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.seconds;
        EXPECT_NEAR(ts.tv_nsec, c.nsec, 1) << c.seconds;
    }
    timespec ts{};
    Timer::timeSpecRelative(ts, 1.7e308);
    EXPECT_GT(ts.tv_sec, time_t(1) << 40) << "an unlimited wait stays unlimited";
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000L);
}

TEST(Timer, TicksNeverGoBackwards) {
    // Ten thousand reads in a row must never decrease.
    int64_t previous = Timer::tick();
    for (int i = 0; i < 10000; ++i) {
        int64_t now = Timer::tick();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
