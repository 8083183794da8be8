#include "engine/pipeline/AVCache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/pipeline/Controller.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "foundation/time/TimeStamp.h"
#include "tests/support/StartedLog.h"

using namespace Pelto;
using Kolm::Ref;

namespace {

// A file that is always prepared, so the controller's clock can be started.
class ReadyMedia : public Controller::MediaFile {
public:
    Kolm::String mediaName() override { return Kolm::String("ready"); }
    void mediaStartPrepare() override {}
    void mediaWaitForReady(const Kolm::Timer&) override {}
    void mediaPlay() override {}
    void mediaSeek(double, const Kolm::String&) override {}
    void mediaStop() override {}
    int mediaState() override { return Controller::StatePrepared; }
};

// A controller whose clock stands at `time`, or runs from there.
class Clock {
public:
    Clock() : controller(new Controller) { controller->attachMedia(&media); }
    ~Clock() {
        try {
            controller->stop();
        } catch (const Kolm::Error&) {
        }
        controller->detachMedia(&media);
    }
    void standAt(double time) { controller->seek(time); }
    void playFrom(double time) {
        controller->seek(time);
        controller->play();
    }

    ReadyMedia media;
    Ref<Controller> controller;
};

Ref<AVCache::FrameEntry> entry(double time, double duration, double accessTime = 0.0) {
    return Ref<AVCache::FrameEntry>(new AVCache::FrameEntry(accessTime, time, duration));
}

// Frames of `duration` from `from` on, as long as they start before `to`.
void fill(AVCache& cache, double from, double to, double duration) {
    for (int i = 0; from + i * duration < to - 1e-9; ++i) cache.insertEntry(entry(from + i * duration, duration));
}

std::vector<double> times(AVCache& cache, double from, double to) {
    std::vector<double> all;
    for (Ref<AVCache::FrameEntry> e = cache.lookupFirstFrom(from); e && e->time < to;
         e = cache.lookupFirstFrom(e->time + 1e-6))
        all.push_back(e->time);
    return all;
}

}  // namespace

TEST(AVCache, FrameTimeContainmentAtTheBoundaries) {
    struct Case {
        double t;
        int expected;
    };
    // A frame at 1.0 lasting 0.04: its own start (also when the stamp is off
    // by a rounding error) and everything before its end; the next frame's
    // time is already past it.
    const Case cases[] = {
        {1.0, 0},       {1.02, 0},      {1.039999, 0}, {1.0 + 5e-9, 0}, {1.0 - 5e-9, 0},
        {1.04, 1},      {1.04 - 5e-9, 1}, {1.5, 1},    {0.99999, -1},   {0.0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AVCache::cmpFrameTime(c.t, 1.0, 0.04), c.expected) << "t = " << c.t;
    // A frame without duration still holds its own time.
    EXPECT_EQ(AVCache::cmpFrameTime(2.0, 2.0, 0.0), 0);
    EXPECT_EQ(AVCache::cmpFrameTime(2.001, 2.0, 0.0), 1);
}

TEST(AVCache, LookupFindsTheEntryHoldingATime) {
    AVCache cache("test", 0.25, 2.0, 1.0);
    fill(cache, 10.0, 10.2, 0.04);
    cache.insertEntry(entry(11.0, 0.04));

    struct Case {
        double t;
        double expected;  // NaN: no entry
    };
    const double none = std::nan("");
    const Case cases[] = {{10.0, 10.0},  {10.039, 10.0}, {10.04, 10.04}, {10.19, 10.16},
                          {10.2, none},  {10.5, none},   {9.99, none},   {11.02, 11.0}, {11.04, none}};
    for (const Case& c : cases) {
        Ref<AVCache::FrameEntry> found = cache.lookupCache(c.t);
        if (std::isnan(c.expected)) {
            EXPECT_FALSE(found) << "t = " << c.t << " found " << found->time;
        } else {
            ASSERT_TRUE(found) << "t = " << c.t;
            EXPECT_NEAR(found->time, c.expected, 1e-9) << "t = " << c.t;
        }
    }
}

TEST(AVCache, LookupFindsAStretchedFrameReachingOverLaterOnes) {
    // A late frame kept visible past the clock overlaps the frames after it:
    // where those leave a hole, the stretched one still shows.
    AVCache cache("test", 0.25, 2.0, 1.0);
    cache.insertEntry(entry(1.0, 0.5));
    cache.insertEntry(entry(1.1, 0.04));
    cache.insertEntry(entry(1.3, 0.04));
    EXPECT_DOUBLE_EQ(cache.lookupCache(1.12)->time, 1.1);
    EXPECT_DOUBLE_EQ(cache.lookupCache(1.2)->time, 1.0);
    EXPECT_DOUBLE_EQ(cache.lookupCache(1.31)->time, 1.3);
    EXPECT_DOUBLE_EQ(cache.lookupCache(1.45)->time, 1.0);
    EXPECT_FALSE(cache.lookupCache(1.5));
}

TEST(AVCache, EqualTimeInsertKeepsTheLongerEntryAndRefreshesItsUse) {
    AVCache cache("test", 0.25, 2.0, 1.0);
    Ref<AVCache::FrameEntry> first = entry(5.0, 0.04);
    cache.insertEntry(first);
    first->accessTime = 0.0;  // long ago

    const double before = Kolm::TimeStamp::now().milleniumSec();
    cache.insertEntry(entry(5.0, 0.02));
    EXPECT_TRUE(cache.lookupCache(5.0).sameObject(first));
    EXPECT_GE(first->accessTime, before);
    EXPECT_EQ(cache.size(), 1u);

    Ref<AVCache::FrameEntry> longer = entry(5.0, 0.08);
    cache.insertEntry(longer);
    EXPECT_TRUE(cache.lookupCache(5.06).sameObject(longer));
    EXPECT_GE(longer->accessTime, before);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(AVCache, ReadyForPlayOnceCacheMinIsCachedFromTheClock) {
    AVCache cache("test", 0.25, 2.0, 1.0);
    EXPECT_FALSE(cache.isReadyForPlay(10.0));
    fill(cache, 10.0, 10.21, 0.04);  // up to the frame at 10.20, ending at 10.24
    EXPECT_FALSE(cache.isReadyForPlay(10.0));
    fill(cache, 10.24, 10.29, 0.04);  // up to the frame at 10.28
    EXPECT_TRUE(cache.isReadyForPlay(10.0));
    // Frames starting before the time asked for do not count.
    EXPECT_FALSE(cache.isReadyForPlay(10.1));
}

TEST(AVCache, ForwardScanCrossesGapsAndStartsAtTheTime) {
    AVCache cache("test", 0.25, 2.0, 1.0);
    cache.insertEntry(entry(10.0, 0.04));
    cache.insertEntry(entry(11.0, 0.04));
    AVCache::Cache held(cache);

    struct Case {
        double from;
        double expected;
    };
    const Case cases[] = {
        {10.0, 11.04},   // the gap does not stop the scan
        {10.01, 11.04},  // the frame of 10.00 begins before 10.01 and is not looked at
        {9.0, 11.04},    // 10.04 falls short of the horizon 11.0, so the next frame counts
        {8.0, -1.0},     // the first frame starts at the horizon
        {11.01, -1.0},   // nothing from here on
    };
    for (const Case& c : cases) EXPECT_NEAR(cache.contiguousCacheTime(held, c.from), c.expected, 1e-9) << c.from;

    // Contiguous frames: the scan stops at the first end that reaches the
    // horizon.
    AVCache whole("whole", 0.25, 2.0, 1.0);
    fill(whole, 0.0, 5.0, 0.125);
    AVCache::Cache heldWhole(whole);
    EXPECT_DOUBLE_EQ(whole.contiguousCacheTime(heldWhole, 0.0), 2.0);
    EXPECT_DOUBLE_EQ(whole.contiguousCacheTime(heldWhole, 0.0625), 2.125);
}

TEST(AVCache, CachedTimeAndOverrunFollowTheClock) {
    Clock clock;
    clock.standAt(10.0);
    AVCache cache("test", 0.25, 0.5, 1.0);
    EXPECT_DOUBLE_EQ(cache.cachedTime(clock.controller), -11.0);

    fill(cache, 10.0, 10.21, 0.04);
    EXPECT_NEAR(cache.cachedTime(clock.controller), 0.24, 1e-9);
    fill(cache, 10.24, 12.0, 0.04);
    // Far beyond cacheMax, but a stopped clock never makes the reader wait.
    EXPECT_FALSE(cache.isOverrunWhilePlaying(clock.controller));

    clock.playFrom(10.0);
    EXPECT_TRUE(cache.isOverrunWhilePlaying(clock.controller));
    const double ahead = cache.cachedTime(clock.controller);
    EXPECT_GE(ahead, 0.5);
    EXPECT_LE(ahead, 0.54);

    AVCache short_("short", 0.25, 0.5, 1.0);
    fill(short_, 10.0, 10.3, 0.04);
    EXPECT_FALSE(short_.isOverrunWhilePlaying(clock.controller));
}

TEST(AVCache, PlayingSweepErasesThePastAndTheFarFuture) {
    Clock clock;
    AVCache cache("test", 0.25, 2.0, 1.0);
    cache.insertEntry(entry(10.86, 0.04));  // ends 10.9: more than cacheBackward behind 12.0
    cache.insertEntry(entry(11.46, 0.04));  // ends 11.5: kept
    cache.insertEntry(entry(12.0, 0.04));
    cache.insertEntry(entry(13.5, 0.04));   // within cacheMax
    cache.insertEntry(entry(14.5, 0.04));   // beyond cacheMax

    clock.standAt(12.0);
    cache.sweepCacheWhilePlaying(clock.controller);  // stopped: nothing happens
    EXPECT_EQ(cache.size(), 5u);

    clock.playFrom(12.0);
    cache.sweepCacheWhilePlaying(clock.controller);
    const double now = clock.controller->now();
    ASSERT_LT(now, 12.4) << "the clock ran too far for the margins of this test";
    EXPECT_EQ(times(cache, 0.0, 100.0), (std::vector<double>{11.46, 12.0, 13.5}));
}

TEST(AVCache, StoppedSweepKeepsTheMostRecentlyUsedFramesAndTrimsTheEnds) {
    // Twenty frames of 0.125 s from 0; the clock stands at 1.0; cacheMin
    // 0.25 spares [0.75, 1.25]; the budget is 0.5 + 0.25 s, six frames.
    struct Case {
        const char* name;
        int (*accessOf)(int index);  // larger is more recent
        int frames;
        int firstKept;
        int lastKept;
    };
    const Case cases[] = {
        // Used in time order: the budget ends at frame 14; the oldest ones
        // go from the front until the window around the clock.
        {"time order", [](int i) { return i; }, 20, 5, 19},
        // Used backwards: the newest uses are the early frames; the late
        // frames go from the back, down to the window.
        {"reverse order", [](int i) { return 100 - i; }, 20, 0, 10},
        // Under the budget: nothing goes.
        {"under budget", [](int i) { return i; }, 5, 0, 4},
        // Used at one instant: only one counts, the budget is never
        // reached.
        {"same instant", [](int) { return 7; }, 20, 0, 19},
    };
    Clock clock;
    clock.standAt(1.0);
    for (const Case& c : cases) {
        AVCache cache("test", 0.25, 0.5, 0.25);
        for (int i = 0; i < c.frames; ++i) {
            Ref<AVCache::FrameEntry> e = entry(i * 0.125, 0.125);
            cache.insertEntry(e);
            e->accessTime = c.accessOf(i);
        }
        cache.sweepCacheWhileStopped(clock.controller);
        std::vector<double> expected;
        for (int i = c.firstKept; i <= c.lastKept; ++i) expected.push_back(i * 0.125);
        EXPECT_EQ(times(cache, 0.0, 100.0), expected) << c.name;
    }
}

TEST(AVCache, StoppedSweepNeverOpensAHoleInTheMiddle) {
    // The least recently used frames sit in the middle of the cache: they
    // stay, since only the ends are trimmed; the walk goes on to the older
    // frames at the front.
    Clock clock;
    clock.standAt(0.0);
    AVCache cache("test", 0.25, 0.5, 0.25);
    for (int i = 0; i < 20; ++i) {
        Ref<AVCache::FrameEntry> e = entry(5.0 + i * 0.125, 0.125);
        cache.insertEntry(e);
        e->accessTime = (i >= 5 && i < 15) ? i : 100 + i;
    }
    cache.sweepCacheWhileStopped(clock.controller);
    // Budget: frames 19..15 and 4 are the six most recent; the walk from the
    // oldest passes 5..14 (inside) and takes 0..3 from the front.
    std::vector<double> expected;
    for (int i = 4; i < 20; ++i) expected.push_back(5.0 + i * 0.125);
    EXPECT_EQ(times(cache, 0.0, 100.0), expected);
}

TEST(AVCache, ClearEmptiesAndFirstFromLooksAhead) {
    AVCache cache("test", 0.25, 2.0, 1.0);
    fill(cache, 1.0, 1.2, 0.04);
    cache.insertEntry(entry(3.0, 0.04));
    EXPECT_DOUBLE_EQ(cache.lookupFirstFrom(1.01)->time, 1.04);
    EXPECT_DOUBLE_EQ(cache.lookupFirstFrom(1.04 - 5e-9)->time, 1.04);
    EXPECT_DOUBLE_EQ(cache.lookupFirstFrom(1.5)->time, 3.0);
    EXPECT_FALSE(cache.lookupFirstFrom(3.01));
    EXPECT_EQ(cache.size(), 6u);
    cache.clearCache();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.lookupCache(1.0));
    EXPECT_FALSE(cache.isReadyForPlay(1.0));
}

TEST(AVCache, SweepsTraceEveryErasureUnderTheCacheName) {
    TestSupport::StartedLog log;
    Clock clock;
    clock.controller->setTraceBits(TraceCacheSweep);
    AVCache cache("videoCache", 0.25, 2.0, 1.0);
    cache.insertEntry(entry(10.86, 0.04));
    cache.insertEntry(entry(12.0, 0.04));
    cache.insertEntry(entry(14.5, 0.04));
    clock.playFrom(12.0);
    cache.sweepCacheWhilePlaying(clock.controller);
    EXPECT_TRUE(log.saw("videoCache : Erase PAST cache entry: now=12")) << "no PAST line";
    EXPECT_TRUE(log.saw("pts=10.86 - 10.9 [0.04], past 1.1")) << "no PAST figures";
    EXPECT_TRUE(log.saw("videoCache : Erase FUTURE cache entry: now=12")) << "no FUTURE line";
    EXPECT_TRUE(log.saw("pts=14.5 - 14.54 [0.04], future 2.")) << "no FUTURE figures";

    clock.standAt(0.0);
    AVCache stopped("audioCache", 0.25, 0.5, 0.25);
    for (int i = 0; i < 8; ++i) {
        Ref<AVCache::FrameEntry> e = entry(1.0 + i * 0.125, 0.125);
        stopped.insertEntry(e);
        e->accessTime = i;
    }
    stopped.sweepCacheWhileStopped(clock.controller);
    EXPECT_TRUE(log.saw("audioCache : Erase OLD cache entry: now=0, pts=1 - 1.125 [0.125], nowDelta 1. cache size: 8"));
    EXPECT_TRUE(log.saw("pts=1.125 - 1.25 [0.125], nowDelta 1.125. cache size: 7"));
}
