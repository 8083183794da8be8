#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVReader.h"
#include "tests/engine/pipeline/ReaderHarness.h"
#include "tests/support/MovieFixtures.h"

using namespace Pelto;
using ReaderHarness::SeenFrame;
using ReaderHarness::Tree;

namespace {

// The frame among those a seek passed on that holds t (the caches' rule).
const SeenFrame* frameHolding(const std::vector<SeenFrame>& frames, double t) {
    for (const SeenFrame& f : frames) {
        const double d = t - f.time;
        if (d * d < 1e-16 || (t > f.time && t - (f.time + f.duration) < -1e-8)) return &f;
    }
    return nullptr;
}
// The answer points into the list: a temporary list would leave it dangling.
const SeenFrame* frameHolding(std::vector<SeenFrame>&& frames, double t) = delete;

std::vector<SeenFrame> seekFrames(const std::vector<SeenFrame>& frames) {
    std::vector<SeenFrame> out;
    for (const SeenFrame& f : frames)
        if (f.action == NodeMsg::Seek) out.push_back(f);
    return out;
}

struct AttemptCase {
    double target;
    double start;
    std::vector<std::pair<double, int>> expected;  // seek point, flags
};

}  // namespace

TEST(AVSeekTest, AttemptListsJumpCloseFirstThenFurtherBack) {
    const std::vector<AttemptCase> cases = {
        {10.0, 0.0, {{10.0, 2}, {9.0, 2}, {5.0, 3}, {5.0, 2}}},
        // The plain attempt 5 s back would repeat the one 1 s back.
        {0.5, 0.0, {{0.5, 2}, {0.0, 2}, {0.0, 3}}},
        // A target at the start has nothing further back to try.
        {1.44, 1.44, {{1.44, 2}, {1.44, 3}}},
        {3.0, 1.44, {{3.0, 2}, {2.0, 2}, {1.44, 3}, {1.44, 2}}},
    };
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.target);
        const AVReader::SeekTries tries = AVReader::seekAttempts(c.target, c.start, false);
        ASSERT_EQ(tries.size(), c.expected.size());
        for (size_t i = 0; i < tries.size(); ++i) {
            EXPECT_DOUBLE_EQ(tries[i].target, c.target);
            EXPECT_DOUBLE_EQ(tries[i].seekPoint, c.expected[i].first) << i;
            EXPECT_EQ(tries[i].flags, c.expected[i].second) << i;
            EXPECT_TRUE(std::isnan(tries[i].reached));
        }
    }
    const AVReader::SeekTries permissive = AVReader::seekAttempts(10.0, 0.0, true);
    for (const AVReader::SeekTry& t : permissive) EXPECT_TRUE(t.flags & AVReader::SeekPermissive);
    const AVReader::SeekTries fallback = AVReader::seekFallbackAttempts(10.0, 0.0, false);
    ASSERT_EQ(fallback.size(), 2u);
    EXPECT_EQ(fallback[0].flags, 0);
    EXPECT_DOUBLE_EQ(fallback[0].seekPoint, 10.0);
    EXPECT_EQ(fallback[1].flags, AVReader::SeekRanged);
    EXPECT_DOUBLE_EQ(fallback[1].seekPoint, 5.0);
}

// Every container kind: a seek lands on the frame ffprobe says holds the
// target, whether the reader jumps back or forward.
class AVSeekKinds : public ::testing::TestWithParam<const char*> {};

TEST_P(AVSeekKinds, LandsOnTheFrameHoldingTheTarget) {
    const std::string path = MovieFixtures::indexMovie(GetParam());
    const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
    ASSERT_FALSE(probed.empty());
    const double first = probed.front().time;
    const double last = probed.back().time;
    Tree tree(path);
    // Far ahead, back near the start, a little ahead (decoded forward), far
    // back, the last frame, then the middle of a frame.
    const std::vector<double> targets = {first + 2.51, first + 0.13, first + 0.61, first + 3.05,
                                         first + 1.0,  last + 0.001, first + 1.77};
    for (double t : targets) {
        SCOPED_TRACE(t);
        const int expected = MovieFixtures::frameHolding(probed, t);
        ASSERT_GE(expected, 0);
        tree.sink->clear();
        const Kolm::Error answer = tree.seek(t);
        ASSERT_EQ(answer.code(), 0) << answer.text().c_str();
        EXPECT_EQ(tree.reader->state(), AVReader::Idle);
        const std::vector<SeenFrame> frames = seekFrames(tree.sink->frames());
        const SeenFrame* holding = frameHolding(frames, t);
        ASSERT_NE(holding, nullptr) << "no frame passed on holds the target";
        EXPECT_EQ(holding->index, expected);
        EXPECT_EQ(tree.sink->commands(NodeMsg::Stop), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AVSeekKinds,
                         ::testing::Values("h264.mp4", "h264.mkv", "mpeg2.mpg", "mpeg2.ts", "vp9.webm", "mpeg4.avi",
                                           "vfr.mkv", "ntsc.mp4", "ntsc.mkv", "mpeg2.m2v"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

namespace {

// Shows every frame 10 s later than it is: no seek target before 10 s is
// ever held by a frame.
class LateDecoder : public AVDecoderVideo {
public:
    explicit LateDecoder(AVReader* reader) : AVDecoderVideo(reader, -1, false) {}
    void gapCorrection(Kolm::Ref<AVPictureHolder>& holder, double& frameTime, double& frameDuration) override {
        AVDecoderVideo::gapCorrection(holder, frameTime, frameDuration);
        frameTime += 10.0;
    }
};

}  // namespace

TEST(AVSeekTest, PermissiveSettlesForTheClosestAttempt) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    for (bool permissive : {false, true}) {
        SCOPED_TRACE(permissive);
        Tree tree(path, false);
        tree.video = new LateDecoder(tree.reader.get());
        tree.sink = new ReaderHarness::FrameSink(tree.video, 0);
        const Kolm::Error answer = tree.seek(2.0, permissive ? "permissive" : "");
        EXPECT_EQ(tree.reader->state(), AVReader::Idle);
        if (permissive) {
            EXPECT_EQ(answer.code(), 0) << answer.text().c_str();
            // It went back to the earliest position an attempt reached.
            ASSERT_GT(tree.sink->frameCount(), 0u);
            EXPECT_EQ(tree.sink->lastFrame().index, 0);
        } else {
            // Why, not a bare "failed": no attempt met a frame holding
            // the target.
            EXPECT_EQ(answer.code(), 1);
            EXPECT_STREQ(answer.text().c_str(), "seek to 2 s failed: no attempt reached a frame holding it");
        }
    }
}

namespace {

// Every picture after the first second fails in a way the retries of a
// seek cannot mend.
class BrokenDecoder : public AVDecoderVideo {
public:
    explicit BrokenDecoder(AVReader* reader) : AVDecoderVideo(reader, -1, false) {}
    void gapCorrection(Kolm::Ref<AVPictureHolder>& holder, double& frameTime, double& frameDuration) override {
        if (frameTime > 1.0) throw Kolm::Error(Kolm::Error::NotSupported, "pixel format xyz48 is not converted");
        AVDecoderVideo::gapCorrection(holder, frameTime, frameDuration);
    }
};

}  // namespace

// Every attempt of a seek fails the same way: the answer is that cause,
// with the seek's target, not a bare "failed" that hides it.
TEST(AVSeekTest, AFailedSeekReportsTheFirstCauseItMet) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    Tree tree(path, false);
    tree.video = new BrokenDecoder(tree.reader.get());
    tree.sink = new ReaderHarness::FrameSink(tree.video, 0);
    const Kolm::Error answer = tree.seek(2.0);
    EXPECT_EQ(tree.reader->state(), AVReader::Idle);
    EXPECT_EQ(answer.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(answer.text().c_str(), "pixel format xyz48 is not converted : seek to 2 s failed");
}

TEST(AVSeekTest, ForwardWithinASecondDecodesOnOtherwiseTheContainerSeeks) {
    const std::string path = MovieFixtures::indexMovie("mpeg2.ts");
    const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
    const double start = probed.front().time;
    struct Case {
        double from, to;
        bool jumps;
    };
    const std::vector<Case> cases = {
        {1.2, 2.0, false},   // 0.8 s ahead
        {1.2, 1.21, false},  // within the next frame
        {1.2, 1.2, false},   // the frame already shown
        {1.2, 0.5, true},    // behind
        {1.2, 2.7, true},    // 1.5 s ahead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        Tree tree(path);
        ASSERT_EQ(tree.seek(start + c.from).code(), 0);
        const int before = tree.reader->containerSeekCount();
        const size_t flushes = tree.sink->flushTimes().size();
        tree.sink->clear();
        ASSERT_EQ(tree.seek(start + c.to).code(), 0);
        // A jump may take more than one attempt (no key frame at the first
        // point in a transport stream).
        if (c.jumps) {
            EXPECT_GE(tree.reader->containerSeekCount() - before, 1);
        } else {
            EXPECT_EQ(tree.reader->containerSeekCount(), before);
            EXPECT_TRUE(tree.sink->flushTimes().empty()) << flushes;
        }
        // The list outlives the pointer into it.
        const std::vector<SeenFrame> seen = seekFrames(tree.sink->frames());
        const SeenFrame* holding = frameHolding(seen, start + c.to);
        ASSERT_NE(holding, nullptr);
        EXPECT_EQ(holding->index, MovieFixtures::frameHolding(probed, start + c.to));
    }
}

// Loading a movie frame by frame (the movie object's loadFrame(N),
// loadFrame(N + 1), ...) decodes on: one container seek for the first frame,
// then neither seeks nor flushes.
TEST(AVSeekTest, FrameByFrameSeeksDecodeOn) {
    for (const char* kind : {"h264.mp4", "mpeg2.ts", "vfr.mkv"}) {
        SCOPED_TRACE(kind);
        const std::string path = MovieFixtures::indexMovie(kind);
        const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
        Tree tree(path);
        ASSERT_EQ(tree.seek(probed[30].time + 0.001).code(), 0);
        const int seeks = tree.reader->containerSeekCount();
        const size_t flushes = tree.sink->flushTimes().size();
        for (int i = 30; i < 70; ++i) {
            const double t = probed[size_t(i)].time + 0.001;
            tree.sink->clear();
            ASSERT_EQ(tree.seek(t).code(), 0) << i;
            const std::vector<SeenFrame> seen = seekFrames(tree.sink->frames());
            const SeenFrame* holding = frameHolding(seen, t);
            ASSERT_NE(holding, nullptr) << i;
            EXPECT_EQ(holding->index, i);
        }
        EXPECT_EQ(tree.reader->containerSeekCount(), seeks);
        EXPECT_EQ(tree.sink->flushTimes().size(), 0u) << flushes;
    }
}

TEST(AVSeekTest, SoundOnlySeeksTheAudioStream) {
    Tree tree(MovieFixtures::indexMovie("sound.mkv"), false, true);
    EXPECT_EQ(tree.seek(2.0).code(), 0);
    EXPECT_EQ(tree.reader->containerSeekCount(), 1);
    EXPECT_EQ(tree.audioSink->flushTimes(), std::vector<double>{2.0});
    EXPECT_EQ(tree.audioSink->commands(NodeMsg::Stop), 1);
    Tree none(MovieFixtures::indexMovie("h264.mp4"), false, false);
    const Kolm::Error nothing = none.seek(1.0);
    EXPECT_EQ(nothing.code(), Kolm::Error::OutOfRange);
    EXPECT_STREQ(nothing.text().c_str(), "There is no active streams. seek() failed");
}
