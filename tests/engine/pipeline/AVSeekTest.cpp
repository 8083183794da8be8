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
