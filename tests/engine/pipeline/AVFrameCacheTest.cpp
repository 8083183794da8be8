/*
 * Exercises AVFrameCache inside a small tree: a controller with a stub media file, a test root,
 * the cache, and a Sink below it that records what comes through. Frames go in through
 * Pipeline::send, which asks for an answer, or through Pipeline::post, which does not and lets
 * errors throw. The tests check the prepare answers, host look-ups, flushing, refused actions, the
 * stretching of late frames, the reader's wait on the clock, release by panic, and the trace
 * lines.
 */
#include "engine/pipeline/AVFrameCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVNode.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "tests/engine/pipeline/QuietRoot.h"
#include "tests/support/StartedLog.h"

using namespace Pelto;
using Kolm::Ref;

namespace {

// A media file whose operations do nothing and whose state is always Prepared, so the controller
// can seek and play with no file behind it.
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

// The top of a small tree: the test hands messages down from here, as the
// reader does.
using PipelineTest::TestRoot;

// What the cache passes on.
class Sink : public AVFrameFilter {
public:
    explicit Sink(AVNode* parent) : AVFrameFilter("sink", parent) {}
    // The lock is needed because a reader thread delivers frames while the test thread may read
    // the vector. Returning nullptr means nothing is passed further down.
    Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override {
        std::lock_guard guard(mutex);
        frames.push_back(msg.frame);
        return nullptr;
    }
    // Counts the flush commands that reach the sink, showing that a flush travels on past the
    // cache.
    void onFlushContext(double) override { ++flushes; }

    std::mutex mutex;
    std::vector<Ref<AVPictureHolder>> frames;
    int flushes = 0;
};

// A controller with a prepared file, the root, the cache and a sink below.
class Pipeline {
public:
    Pipeline(double cacheMin, double cacheMax, double cacheBackward) : controller(new Controller) {
        controller->attachMedia(&media);
        root = std::make_unique<TestRoot>(controller);
        cache = new AVFrameCache(root.get(), cacheMin, cacheMax, cacheBackward);
        sink = new Sink(cache);
    }
    // The root is reset first, which destroys the cache and sink before the controller stops and
    // the media is detached. An error from stop is swallowed so that no exception escapes the
    // destructor.
    ~Pipeline() {
        root.reset();
        try {
            controller->stop();
        } catch (const Kolm::Error&) {
        }
        controller->detachMedia(&media);
    }
    // Seeks without playing; the prepare and look-up tests use this state.
    void standAt(double time) { controller->seek(time); }
    void playFrom(double time) {
        controller->seek(time);
        controller->play();
    }
    // Hands a frame down as a decoder does: with a question while
    // preparing, without one otherwise.
    Kolm::Error send(NodeMsg::Action action, double time, double duration, Ref<AVPictureHolder> picture = nullptr) {
        if (!picture) picture = newPicture();
        FrameMsg msg(picture, action, time, duration);
        return root->sendLocalMsg(msg);
    }
    // Unlike send, gets no answer back; an error raised below is thrown out of this call.
    void post(NodeMsg::Action action, double time, double duration, Ref<AVPictureHolder> picture = nullptr) {
        if (!picture) picture = newPicture();
        FrameMsg msg(picture, action, time, duration);
        root->postLocalMsg(msg);
    }
    // Each call returns a new 4x4 gray picture, so sameObject can tell frames apart.
    static Ref<AVPictureHolder> newPicture() { return AVPictureHolder::factoryFrame(AV_PIX_FMT_GRAY8, 4, 4, 1.0); }

    ReadyMedia media;
    Ref<Controller> controller;
    std::unique_ptr<TestRoot> root;
    AVFrameCache* cache;  // owned by the root
    Sink* sink;           // owned by the cache
};

template <class Predicate>
bool pollUntil(Predicate done, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(AVFrameCache, PrepareAnswersPendingUntilCacheMinIsCached) {
    Pipeline p(0.25, 2.0, 1.0);
    p.standAt(10.0);
    std::vector<int> answers;
    std::vector<Ref<AVPictureHolder>> sent;
    // Frames start at 10.00, 10.04, … 10.28, each lasting 0.04.
    for (int i = 0; i <= 7; ++i) {
        sent.push_back(Pipeline::newPicture());
        answers.push_back(p.send(NodeMsg::Prepare, 10.0 + i * 0.04, 0.04, sent.back()).code());
    }
    // Up to the frame at 10.20 the cache reaches 10.24 < 10.25; the frame
    // at 10.24 brings it to 10.28.
    const int pending = Kolm::Error::Pending;
    EXPECT_EQ(answers, (std::vector<int>{pending, pending, pending, pending, pending, pending, 0, 0}));
    // Every frame travels on, pending or not, and the cache keeps it.
    EXPECT_EQ(p.sink->frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(p.sink->frames[i].sameObject(sent[i]));
        // Looking up 0.01 past each start lands inside that frame, clear of the boundaries.
        EXPECT_TRUE(p.cache->cachedFrame(10.0 + i * 0.04 + 0.01).sameObject(sent[i]));
    }
}

// The frames cover 0.00–0.08, then there is a gap, then 0.20–0.24. The gap makes cachedFrame(0.1)
// empty and makes nextFramePts(0.05) jump to 0.2. firstFrameFrom reports the start and length of
// the frame it finds through the pointers.
TEST(AVFrameCache, HostLookupsFindTheFrameAndTheNextOne) {
    Pipeline p(0.25, 2.0, 1.0);
    p.standAt(0.0);
    const Ref<AVPictureHolder> a = Pipeline::newPicture(), b = Pipeline::newPicture(), c = Pipeline::newPicture();
    p.post(NodeMsg::Seek, 0.0, 0.04, a);
    p.post(NodeMsg::Seek, 0.04, 0.04, b);
    p.post(NodeMsg::Seek, 0.2, 0.04, c);  // after a gap

    EXPECT_TRUE(p.cache->cachedFrame(0.0).sameObject(a));
    EXPECT_TRUE(p.cache->cachedFrame(0.07).sameObject(b));
    EXPECT_FALSE(p.cache->cachedFrame(0.1));
    EXPECT_DOUBLE_EQ(p.cache->nextFramePts(0.01), 0.04);
    EXPECT_DOUBLE_EQ(p.cache->nextFramePts(0.05), 0.2);
    EXPECT_DOUBLE_EQ(p.cache->nextFramePts(0.21), -1.0);  // the last one
    EXPECT_DOUBLE_EQ(p.cache->nextFramePts(0.1), -1.0);   // nothing holds it

    double time = 0.0, duration = 0.0;
    EXPECT_TRUE(p.cache->firstFrameFrom(0.1, &time, &duration).sameObject(c));
    EXPECT_DOUBLE_EQ(time, 0.2);
    EXPECT_DOUBLE_EQ(duration, 0.04);
    EXPECT_FALSE(p.cache->firstFrameFrom(0.3));
    EXPECT_EQ(p.cache->frameCount(), 3u);
}

// Five frames are cached. The flush carries time 3.0; the test then checks that the cache is empty
// and that exactly one flush reached the sink.
TEST(AVFrameCache, FlushEmptiesTheCacheAndTravelsOn) {
    Pipeline p(0.25, 2.0, 1.0);
    p.standAt(0.0);
    for (int i = 0; i < 5; ++i) p.post(NodeMsg::Seek, i * 0.04, 0.04);
    ASSERT_EQ(p.cache->frameCount(), 5u);
    LocalCommandMsg flush(NodeMsg::FlushContext);
    flush.time = 3.0;
    p.root->postLocalMsg(flush);
    EXPECT_EQ(p.cache->frameCount(), 0u);
    EXPECT_FALSE(p.cache->cachedFrame(0.0));
    EXPECT_EQ(p.sink->flushes, 1);
}

// A message with no frame is answered with 0, and nothing is stored or passed on. A WriteFrame
// action is thrown back as LogicAlgorithm, and the error text names the cache's method.
TEST(AVFrameCache, NoFramePassesNothingAndOtherActionsAreRefused) {
    Pipeline p(0.25, 2.0, 1.0);
    p.standAt(0.0);
    FrameMsg empty(nullptr, NodeMsg::Prepare, 0.0, 0.04);
    EXPECT_EQ(p.root->sendLocalMsg(empty).code(), 0);
    EXPECT_TRUE(p.sink->frames.empty());
    EXPECT_EQ(p.cache->frameCount(), 0u);

    try {
        p.post(NodeMsg::WriteFrame, 0.0, 0.04);
        ADD_FAILURE() << "a frame to write was accepted";
    } catch (const Kolm::Error& e) {
        EXPECT_EQ(e.code(), Kolm::Error::LogicAlgorithm);
        EXPECT_STREQ(e.text().c_str(), "AVFrameCache::filterFrame");
    }
    EXPECT_TRUE(p.sink->frames.empty());
}

TEST(AVFrameCache, AJustMissedFrameStaysVisibleWhilePlaying) {
    enum Setup { Alone, TimeAlreadyCached };
    struct Case {
        const char* name;
        double lateness;  // how long before the clock the frame ended
        Setup setup;
        bool stretched;
    };
    // The sink gets the frame whether or not it is late. The one just missed has its stored length
    // stretched. The one too late, the one whose time another frame already holds, and the one
    // still in time keep their own 0.04.
    const Case cases[] = {
        {"just missed", 0.1, Alone, true},
        {"too late to save", 0.35, Alone, false},
        {"its time already cached", 0.1, TimeAlreadyCached, false},
        {"in time", -0.1, Alone, false},
    };
    for (const Case& c : cases) {
        Pipeline p(0.25, 2.0, 1.0);
        p.playFrom(12.0);
        const double before = p.controller->now();
        // The frame ends lateness seconds before the clock reading: with lateness 0.1 it ends at
        // before − 0.1.
        const double t = before - c.lateness - 0.04;
        Ref<AVPictureHolder> earlier;
        if (c.setup == TimeAlreadyCached) {
            earlier = Pipeline::newPicture();
            p.post(NodeMsg::Seek, t, 0.04, earlier);
        }
        const Ref<AVPictureHolder> frame = Pipeline::newPicture();
        p.post(NodeMsg::Play, t, 0.04, frame);
        const double after = p.controller->now();

        double time = 0.0, duration = 0.0;
        Ref<AVPictureHolder> stored = p.cache->firstFrameFrom(t, &time, &duration);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_TRUE(stored.sameObject(earlier ? earlier : frame)) << c.name;
        if (c.stretched) {
            // It ends its own duration after the clock reading of the cache.
            EXPECT_GE(duration, before - t + 0.04 - 1e-9) << c.name;
            // The cache reads the clock somewhere between before and after, so the stretched end
            // must fall within those readings plus 0.04.
            EXPECT_LE(duration, after - t + 0.04 + 1e-9) << c.name;
            EXPECT_TRUE(p.cache->cachedFrame(after).sameObject(frame)) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(duration, 0.04) << c.name;
        }
        // Late or not, the frame travels on.
        EXPECT_EQ(p.sink->frames.size(), earlier ? 2u : 1u) << c.name;
        EXPECT_TRUE(p.sink->frames.back().sameObject(frame)) << c.name;
    }
}

TEST(AVFrameCache, PlayingReaderWaitsForTheClockWithoutBlockingLookups) {
    // cacheMax 0.3: the frame ending at e may only be let through once the
    // clock has passed e - 0.3.
    Pipeline p(0.1, 0.3, 1.0);
    p.playFrom(0.0);
    struct Passed {
        double end;
        double clock;
    };
    std::vector<Passed> passed;
    std::atomic<int> progress{0};
    Kolm::Error failure;
    // The reader posts 25 frames covering 0.00–1.00 and records the clock as each post returns. On
    // an error, it stores the error and jumps progress to 1000 so that every poll stops.
    std::thread reader([&] {
        try {
            for (int i = 0; i < 25; ++i) {
                p.post(NodeMsg::Play, i * 0.04, 0.04);
                passed.push_back({(i + 1) * 0.04, p.controller->now()});
                ++progress;
            }
        } catch (const Kolm::Error& e) {
            failure = e;
            progress = 1000;
        }
    });

    // While the reader waits, a host looks up a frame: the cache's lock must
    // be free. A look-up that hangs is reported instead of blocking the test.
    ASSERT_TRUE(pollUntil([&] { return progress >= 10; }));
    auto looked = std::make_shared<std::promise<bool>>();
    std::future<bool> lookup = looked->get_future();
    AVFrameCache* cache = p.cache;
    // The detached thread holds its own share of the promise, so a look-up that hangs cannot
    // outlive the test's objects.
    std::thread([looked, cache] {
        // The frame is let go before the answer, so nothing of the cache is
        // touched once the test goes on.
        const bool found = bool(cache->cachedFrame(0.3));
        looked->set_value(found);
    }).detach();
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the look-up hung";

    const bool finished = pollUntil([&] { return progress >= 25; });
    // If the reader is still blocked, the panic interrupts it, so join below cannot wait forever.
    if (!finished) p.controller->panic(Kolm::errTimeout("test deadline"));
    reader.join();
    ASSERT_TRUE(finished) << "the reader never got through";
    ASSERT_EQ(failure.code(), 0) << failure.text().c_str();
    EXPECT_TRUE(lookup.get());

    // For example, the frame ending at 0.44 must not pass before the clock reads 0.14.
    for (const Passed& frame : passed)
        EXPECT_GE(frame.clock, frame.end - 0.3 - 1e-9) << "the frame ending at " << frame.end << " went through early";
    // The last frame could not have passed before the clock reached 0.7.
    EXPECT_GE(passed.back().clock, 0.7 - 1e-9);
}

// The panic wakes the reader blocked in post, which throws Interrupted before all 1500 frames (60
// seconds' worth) go through.
TEST(AVFrameCache, PanicReleasesAWaitingReader) {
    Pipeline p(0.1, 0.3, 1.0);
    p.playFrom(0.0);
    std::atomic<int> progress{0};
    std::atomic<int> code{-1};
    std::thread reader([&] {
        try {
            // A minute of frames: without the panic this takes a minute.
            for (int i = 0; i < 1500; ++i) {
                p.post(NodeMsg::Play, i * 0.04, 0.04);
                ++progress;
            }
            code = 0;
        } catch (const Kolm::Error& e) {
            code = e.code();
        }
    });
    ASSERT_TRUE(pollUntil([&] { return progress >= 10; }));
    p.controller->panic(Kolm::errTimeout("stop reading"));
    const bool released = pollUntil([&] { return code != -1; });
    // Detaching avoids blocking on join when the reader never returns; the assertion then reports
    // it.
    if (!released) reader.detach();
    ASSERT_TRUE(released);
    reader.join();
    EXPECT_EQ(code, Kolm::Error::Interrupted);
    EXPECT_LT(progress, 1500);
}

// cacheMin 0.1 from 5.0: the frames end at 5.04, 5.08 and 5.12. Only the third reaches 5.1, so the
// ready line names 5.08 and never 5.04.
TEST(AVFrameCache, TracesReadinessLateFramesAndTheFill) {
    TestSupport::StartedLog log;
    Pipeline p(0.1, 2.0, 1.0);
    p.controller->setTraceBits(TraceCacheReady | TraceDrops);
    p.standAt(5.0);
    for (int i = 0; i < 3; ++i) p.send(NodeMsg::Prepare, 5.0 + i * 0.04, 0.04);
    EXPECT_TRUE(log.saw("AVFrameCache is ready. last frame pts = 5.08"));
    EXPECT_FALSE(log.saw("last frame pts = 5.04"));

    p.playFrom(20.0);
    // The frame ends 0.1 before the clock, like the "just missed" case, and is expected to log a
    // SAVE line and a fill line.
    const double t = p.controller->now() - 0.14;
    p.post(NodeMsg::Play, t, 0.04);
    EXPECT_TRUE(log.saw("AVFrameCache SAVE drop frame. now = 20")) << "no SAVE line";
    EXPECT_TRUE(log.saw("video cache : ")) << "no fill line";
}
