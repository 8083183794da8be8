#include "engine/pipeline/AVMedia.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/interface/IPelto.h"
#include "engine/frames/FrameInfo.h"
#include "engine/interface/IFrameIndex.h"
#include "engine/pipeline/AVFrameCache.h"
#include "engine/pipeline/AVReader.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Error.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/StartedLog.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;
using TestSupport::StartedLog;
using TestSupport::thrown;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Helpers

Kolm::Ref<AVMedia> openMovie(const std::string& path, const std::string& options = "") {
    return Kolm::Ref<AVMedia>(new AVMedia(Kolm::Path(Kolm::String(path.c_str())), Kolm::String(options.c_str())));
}

// The frame number coded in a picture of an index movie, whatever the
// picture's format.
int codedIndex(const Kolm::Ref<IFrame>& frame) {
    if (!frame) return -2;
    Kolm::Ref<IFrame> rgba = frame;
    if (frame->pixelFormat() != RGBA) {
        const FrameInfo target =
            FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGBA, frame->width(), frame->height(), 1.0, AVCOL_SPC_RGB);
        rgba = frame->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(target)));
    }
    return MovieFixtures::frameIndexOf(rgba->constData(0), rgba->width(), rgba->height(), rgba->lineStripe(0));
}

// Polls a condition with a deadline, so a hang fails instead of blocking.
bool waitUntil(const std::function<bool()>& condition, double seconds = 20.0) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double probedStart(const std::string& path) {
    const std::string start = MovieFixtures::probeStream(path, "v:0")["start_time"];
    const double value = MovieFixtures::probeNumber(start);
    return std::isnan(value) ? 0.0 : value;
}

// One frame the host's display loop received: its code and the clock just
// before and just after transferBegin picked it.
struct Shown {
    int code;
    double before;
    double after;
};

// A host's display loop: takes the frame due now through transferBegin /
// transferFrame / transferEnd, then sleeps on nextFrameTime(), until the
// clock stops (the movie ends) or the wall-clock budget runs out.
std::vector<Shown> displayLoop(AVMedia& movie, IController& ctrl, double seconds) {
    std::vector<Shown> shown;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline && ctrl.isPlaying()) {
        const double before = ctrl.now();
        if (movie.transferBegin()) {
            const double after = ctrl.now();
            const Kolm::Ref<IFrame> frame = movie.transferFrame();
            movie.transferEnd();
            shown.push_back({codedIndex(frame), before, after});
        }
        const Kolm::Timer wait = movie.nextFrameTime();
        const double rest = std::min(wait.restSeconds(), 0.05);
        if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
    }
    return shown;
}

size_t countEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

class AVMediaTest : public ::testing::Test {
protected:
    StartedLog log;
};

// ---------------------------------------------------------------------------
// loadFrame on every kind of index movie

class LoadFrameByTime : public AVMediaTest, public ::testing::WithParamInterface<const char*> {};
class LoadFrameByIndex : public AVMediaTest, public ::testing::WithParamInterface<const char*> {};

std::string kindTestName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Without a frame table, frame N is the one that holds the middle of the
// N-th frame interval counted from the video stream's own start, whatever
// ffprobe says holds that time. Streams that start late (mkv after audio
// priming, MPEG-PS, MPEG-TS) and millisecond stamps at 29.97 fps are where
// counting from 0 or aiming at a frame boundary goes wrong.
TEST_P(LoadFrameByTime, GivesTheFrameHoldingTheMiddleOfFrameN) {
    const MovieFixtures::Kind& kind = MovieFixtures::kind(GetParam());
    const std::string path = MovieFixtures::indexMovie(kind.name);
    const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
    ASSERT_EQ(int(probed.size()), kind.frames);
    const double start = probedStart(path);

    const Kolm::Ref<AVMedia> movie = openMovie(path);
    // Frame 8 of a 29.97 fps file with millisecond stamps starts 0.267 s, its
    // predecessor ends there too, and 8 / 29.97 is 0.26693 s.
    for (int n : {0, 2, 8, kind.frames / 2, kind.frames - 1}) {
        SCOPED_TRACE(n);
        const int expected = MovieFixtures::frameHolding(probed, start + (n + 0.5) / kind.fps);
        ASSERT_GE(expected, 0);
        EXPECT_EQ(codedIndex(movie->loadFrame(n)), expected);
    }
}

// With "v_index=1" frame N is the N-th picture in presentation order on any
// file, also with variable rates, and the count is exact.
TEST_P(LoadFrameByIndex, GivesTheNthPictureInPresentationOrder) {
    const MovieFixtures::Kind& kind = MovieFixtures::kind(GetParam());
    const std::string path = MovieFixtures::indexMovie(kind.name);
    const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);

    const Kolm::Ref<AVMedia> movie = openMovie(path, "v_index=1");
    const int64_t count = movie->frameCount();
    ASSERT_EQ(count, int64_t(probed.size()));

    const Kolm::Ref<IFrameIndex> index = Kolm::Ref<IMovieFile>(movie).cast<IFrameIndex>();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->indexedFrameCount(), count);
    for (int64_t n : {int64_t(0), count / 2, count - 1}) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(index->indexedFrameTime(n), probed[n].time, 0.0015);
        EXPECT_EQ(index->indexedFrameAt(index->indexedFrameTime(n)), n);
    }
    EXPECT_TRUE(std::isnan(index->indexedFrameTime(count)));

    for (int64_t n : {int64_t(0), int64_t(1), count / 2, count - 2, count - 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(codedIndex(movie->loadFrame(int(n))), int(n));
    }
    EXPECT_EQ(thrown([&] { movie->loadFrame(int(count)); }).code(), Kolm::Error::OutOfRange);
}

// The time rule numbers frames only where the container's start is the first
// picture's time and the rate is constant. It cannot be exact on packed
// B-frames in AVI or a bare MPEG-2 stream (the first picture comes a frame
// after the start the container reports) nor on a variable rate; the frame
// table covers those.
INSTANTIATE_TEST_SUITE_P(Kinds, LoadFrameByTime,
                         ::testing::Values("h264.mp4", "h264.mkv", "mpeg2.mpg", "mpeg2.ts", "vp9.webm", "ntsc.mp4",
                                           "ntsc.mkv", "sound.mkv"),
                         kindTestName);

INSTANTIATE_TEST_SUITE_P(Kinds, LoadFrameByIndex,
                         ::testing::Values("h264.mp4", "h264.mkv", "mpeg2.mpg", "mpeg2.ts", "vp9.webm", "mpeg4.avi",
                                           "vfr.mkv", "ntsc.mp4", "ntsc.mkv", "mpeg2.m2v", "sound.mkv"),
                         kindTestName);

// ---------------------------------------------------------------------------
// loadFrame: walking a file, refusals, counts

// A host that decodes a file frame by frame calls loadFrame(N), N+1, ...:
// each target lies just ahead of the decoded position and must be reached
// by decoding forward, never by another container seek (on a file with one
// keyframe that would decode from the start every time).
TEST_F(AVMediaTest, ConsecutiveLoadFramesDecodeForwardWithoutContainerSeeks) {
    for (const char* options : {"", "v_index=1"}) {
        SCOPED_TRACE(options);
        const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"), options);
        ASSERT_EQ(codedIndex(movie->loadFrame(0)), 0);
        const int seeks = movie->reader()->containerSeekCount();
        for (int n = 1; n < 100; ++n) ASSERT_EQ(codedIndex(movie->loadFrame(n)), n);
        EXPECT_EQ(movie->reader()->containerSeekCount(), seeks);
    }
}

// A host that opts into decoding ahead gets the frames from the cache the
// reader filled between two requests; which frame loadFrame returns must not
// change: in order, after a jump back into frames already decoded past, in
// order again, and up to the last frame, whose successor never comes. The
// cache stays within its window however far the reader runs.
TEST_F(AVMediaTest, DecodingAheadGivesTheSameFramesInOrderAfterAJumpBackAndToTheEnd) {
    struct Case {
        const char* kind;
        const char* options;
    };
    const Case cases[] = {
        {"h264.mp4", "v_index=1;cacheMin=0.05;cacheMax=0.25;v_cacheBackward=0"},
        {"h264.mp4", ""},  // the time rule, the default window
        {"mpeg2.ts", "v_index=1;cacheMin=0.05;cacheMax=0.25;v_cacheBackward=0"},
        {"vfr.mkv", "v_index=1"},
        {"sound.mkv", "v_index=1;cacheMax=0.5"},  // sound packets go along
        {"mpeg2.mpg", "v_index=1;v_rgb=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.options);
        const std::string options = std::string(c.options) + (*c.options ? ";" : "") + "v_decodeAhead=1";
        const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie(c.kind), options);
        const int count = int(movie->frameCount());
        ASSERT_EQ(count, 100);
        const double window = movie->frameCache()->cacheMax() + movie->frameCache()->cacheBackward();
        // The sweep keeps the window's worth of the latest frames, and the
        // frames around the clock; the slowest part of vfr.mkv runs at 12.5
        // frames per second, the fastest at 30.
        const size_t most = size_t(std::ceil(window * 30.0)) + 4;
        std::vector<int> order;
        for (int n = 0; n < 30; ++n) order.push_back(n);
        for (int n = 5; n < 20; ++n) order.push_back(n);
        for (int n = 85; n < count; ++n) order.push_back(n);
        for (int n : order) {
            SCOPED_TRACE(n);
            ASSERT_EQ(codedIndex(movie->loadFrame(n)), n);
            ASSERT_LE(movie->frameCache()->frameCount(), most);
        }
        // The reader did run ahead: the frame after the last one asked for
        // in the first stretch arrives without a request.
        EXPECT_GT(movie->reader()->packetsReadAhead(), 0);
        EXPECT_EQ(codedIndex(movie->loadFrame(40)), 40);
        ASSERT_TRUE(waitUntil([&] { return movie->frameCache()->frameCount() > 1; }));
        EXPECT_EQ(codedIndex(movie->loadFrame(41)), 41);
    }
}

// Without the option the reader stays idle after a seek.
TEST_F(AVMediaTest, WithoutDecodingAheadTheReaderReadsNothingBetweenRequests) {
    const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"));
    ASSERT_EQ(codedIndex(movie->loadFrame(10)), 10);
    ASSERT_EQ(codedIndex(movie->loadFrame(11)), 11);
    EXPECT_EQ(movie->reader()->packetsReadAhead(), 0);
}

TEST_F(AVMediaTest, ALongSeekKeepsOnlyTheTargetAndWhatFollows) {
    // One key frame for the whole file: frame 90 is reached by decoding the
    // 90 frames before it, which must neither be converted nor cached (at
    // 1080p that was gigabytes of RGBA nobody looks at).
    for (const char* options : {"", "v_rgb=0"}) {
        SCOPED_TRACE(options);
        const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"), options);
        EXPECT_EQ(codedIndex(movie->loadFrame(90)), 90);
        EXPECT_LE(movie->frameCache()->frameCount(), 3u);
        EXPECT_EQ(codedIndex(movie->loadFrame(91)), 91);
    }
}

// Frames far apart on a file with a single key frame: every jump would land
// on that key frame, behind the decoded position, and decode everything
// again; decoding on reaches each frame with one jump for the first.
TEST_F(AVMediaTest, SparseLoadFramesOnOneKeyFrameNeverJumpBack) {
    for (const char* options : {"", "v_index=1"}) {
        SCOPED_TRACE(options);
        const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"), options);
        for (int n : {10, 40, 70, 95}) ASSERT_EQ(codedIndex(movie->loadFrame(n)), n);
        EXPECT_LE(movie->reader()->containerSeekCount(), 1);
    }
}

// A movie whose key frames lie about 25 and 75 frames in (1 and 3 s),
// coded so that every container under test holds the same pictures.
std::string sparseKeyMovie(const std::string& container) {
    const std::string keys = " -force_key_frames 'expr:eq(n,25)+eq(n,75)'";
    const std::string source = MovieFixtures::indexSource("25", "4") + " -pix_fmt yuv420p";
    const std::string h264 = " -c:v libx264 -preset veryfast -bf 3 -g 1000" + keys;
    const std::string mpeg2 = " -c:v mpeg2video -bf 2 -q:v 4 -g 100" + keys;
    if (container == "mp4" || container == "mkv") return MovieFixtures::customMovie("keys." + container, source + h264);
    if (container == "avi")
        return MovieFixtures::customMovie("keys.avi", source + " -c:v mpeg4 -bf 2 -q:v 3 -g 1000" + keys);
    if (container == "ts") return MovieFixtures::customMovie("keys.ts", source + mpeg2 + " -f mpegts");
    return MovieFixtures::customMovie("keys.mpg", source + mpeg2 + " -f mpeg");
}

// Going from frame a to a frame b more than a second ahead jumps only when
// a key frame lies between them (as ffprobe reports the key frames), where
// the reader can tell: from the container's index (MP4, Matroska, AVI) or
// from the frame table's scan (any container). An MPEG-PS or -TS file
// without the table keeps jumping whenever the target is over a second
// ahead. Every frame is the exact one.
TEST_F(AVMediaTest, LoadFrameJumpsOnlyOverAKeyFrame) {
    struct Case {
        const char* container;
        const char* options;
        bool keysKnown;
    };
    const std::vector<Case> cases = {
        {"mp4", "", true},          {"mkv", "", true},          {"avi", "", true},
        {"ts", "v_index=1", true},  {"mpg", "v_index=1", true}, {"mp4", "v_index=1", true},
        {"ts", "", false},          {"mpg", "", false},
    };
    const std::vector<std::pair<int, int>> steps = {{10, 80}, {30, 70}, {10, 40}, {40, 70}, {80, 99}, {5, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.container) + " " + c.options);
        const std::string path = sparseKeyMovie(c.container);
        std::vector<int> keys;
        const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
        for (size_t n = 0; n < probed.size(); ++n)
            if (probed[n].key) keys.push_back(int(n));
        // The cases below need the key frames where they were asked for.
        ASSERT_EQ(keys.size(), 3u);
        ASSERT_LE(std::abs(keys[1] - 25), 2);
        ASSERT_LE(std::abs(keys[2] - 75), 2);

        for (const auto& [from, to] : steps) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            // A movie of its own for each step: a frame still in the cache
            // from an earlier step would be shown without any seek.
            const Kolm::Ref<AVMedia> movie = openMovie(path, c.options);
            // Without the table frame N is the one holding the middle of the
            // N-th interval (a picture off on AVI's packed B-frames).
            const auto expected = [&](int n) {
                return movie->isIndexed() ? n : MovieFixtures::frameHolding(probed, movie->frameTargetTime(n));
            };
            ASSERT_EQ(codedIndex(movie->loadFrame(from)), expected(from));
            const int before = movie->reader()->containerSeekCount();
            ASSERT_EQ(codedIndex(movie->loadFrame(to)), expected(to));
            bool keyBetween = false;
            for (int k : keys) keyBetween = keyBetween || (k > from && k <= to);
            const bool jumps = to - from > 25 && (!c.keysKnown || keyBetween);
            if (jumps)
                EXPECT_GE(movie->reader()->containerSeekCount() - before, 1);
            else
                EXPECT_EQ(movie->reader()->containerSeekCount(), before);
        }
    }
}

TEST_F(AVMediaTest, FramesDeepInLongGroupsOfMpegStreamsAreReached) {
    // Key frames 10 s apart in streams without an index: every jump of the
    // usual attempts (up to 5 s back) lands after the key frame frame 440
    // needs, where the decoder shows nothing until the next key frame, past
    // the target (or the end of the file comes first).
    const std::string source = "-f lavfi -i \"color=c=black:s=192x108:r=25:d=24,format=gray,"
                               "geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)'\" "
                               "-pix_fmt yuv420p -c:v mpeg2video -bf 2 -q:v 4 -g 250";
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"mpeg2-gop250.mpg", ""}, {"mpeg2-gop250.mpg", "v_index=1"},
             {"mpeg2-gop250.ts", ""}, {"mpeg2-gop250.ts", "v_index=1"}}) {
        SCOPED_TRACE(name + " " + options);
        const std::string path =
            MovieFixtures::customMovie(name, source + (name.ends_with(".ts") ? " -f mpegts" : " -f mpeg"));
        const Kolm::Ref<AVMedia> movie = openMovie(path, options);
        const bool keysKnown = !options.empty();
        for (const int n : {440, 260, 499}) {
            const int before = movie->reader()->containerSeekCount();
            EXPECT_EQ(codedIndex(movie->loadFrame(n)), n);
            // With the key frames known from the frame table, the first
            // jump aims just before the right one (or there is none: the
            // target lies ahead in the group already decoded).
            if (keysKnown) {
                EXPECT_LE(movie->reader()->containerSeekCount() - before, 1) << n;
            }
        }
    }
}

TEST_F(AVMediaTest, AJumpLandingPastTheTargetInTheLastGroupIsNotTakenForTheTarget) {
    // Noisy pictures make packets large enough that a time-stamp jump in
    // MPEG-TS lands well inside the group before the last key frame, which
    // is the file's final frame: the decoder shows nothing until that key
    // frame, and only while draining at the end of the file. That picture
    // lies after the target, so the jump must be retried further back.
    const std::string source =
        "-filter_complex \"testsrc2=s=320x180:r=25:d=30,noise=alls=14:allf=t[bg];"
        "color=c=black:s=12x1:r=25:d=30,format=gray,geq=lum='255*mod(floor(N/pow(2,X)),2)',"
        "scale=320:36:flags=neighbor[band];[bg][band]overlay=0:72:shortest=1,format=yuv420p\" "
        "-c:v mpeg2video -b:v 1M -bf 2 -g 250 -sc_threshold 1000000000 -f mpegts";
    const std::string path = MovieFixtures::customMovie("mpeg2-noise-gop250.ts", source);
    for (const char* options : {"", "v_index=1"}) {
        SCOPED_TRACE(options);
        const Kolm::Ref<AVMedia> movie = openMovie(path, options);
        EXPECT_EQ(codedIndex(movie->loadFrame(600)), 600);
        EXPECT_EQ(codedIndex(movie->loadFrame(748)), 748);
        EXPECT_EQ(codedIndex(movie->loadFrame(701)), 701);
    }
}

TEST_F(AVMediaTest, LoadFrameIsRefusedWithoutVideoWhileNotIdleAndPastTheEnd) {
    const std::string path = MovieFixtures::indexMovie("sound.mkv");
    {
        const Kolm::Ref<AVMedia> sound = openMovie(path, "v_stream=none");
        EXPECT_EQ(sound->mediaType(), IMediaFile::MediaSound);
        const Kolm::Error noVideo = thrown([&] { sound->loadFrame(0); });
        EXPECT_EQ(noVideo.code(), Kolm::Error::ObjectIsClosed);
        EXPECT_EQ(noVideo.text().toStdString(), "Media has no Video stream");
        EXPECT_EQ(thrown([&] { sound->frameCount(); }).code(), Kolm::Error::NotSupported);
        // The stream descriptions still tell about every stream.
        EXPECT_EQ(sound->videoStreamInfo().size(), 1u);
        EXPECT_EQ(sound->audioStreamInfo().size(), 1u);
    }
    const Kolm::Ref<AVMedia> movie = openMovie(path);
    EXPECT_EQ(thrown([&] { movie->loadFrame(-1); }).code(), Kolm::Error::OutOfRange);
    EXPECT_EQ(thrown([&] { movie->loadFrame(1000); }).code(), Kolm::Error::OutOfRange);
    // Still usable after both.
    EXPECT_EQ(codedIndex(movie->loadFrame(3)), 3);

    const Kolm::Ref<IController> ctrl = movie->controller();
    ctrl->play();
    ctrl->stop();
    const Kolm::Error notIdle = thrown([&] { movie->loadFrame(5); });
    EXPECT_EQ(notIdle.code(), Kolm::Error::ObjectIsOpened);
    EXPECT_EQ(notIdle.text().toStdString(), "Media file must be stopped");
}

// A count the container does not know (an MPEG-2 elementary stream has
// neither a count nor a duration) is -1, never a guess; a frame table
// knows it.
TEST_F(AVMediaTest, FrameCountIsTheContainersOrMinusOneOrTheTablesExactCount) {
    struct Case {
        const char* kind;
        const char* options;
        int64_t count;
    };
    for (const Case& c : {Case{"h264.mp4", "", 100}, Case{"mpeg2.m2v", "", -1}, Case{"mpeg2.m2v", "v_index=1", 100},
                          Case{"vfr.mkv", "v_index=1", 100}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.options);
        EXPECT_EQ(openMovie(MovieFixtures::indexMovie(c.kind), c.options)->frameCount(), c.count);
    }
}

TEST_F(AVMediaTest, FrameIndexAnswersNothingWithoutTheOption) {
    const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"));
    EXPECT_FALSE(movie->isIndexed());
    EXPECT_EQ(movie->indexedFrameCount(), -1);
    EXPECT_TRUE(std::isnan(movie->indexedFrameTime(0)));
    EXPECT_TRUE(std::isnan(movie->indexedFrameDuration(0)));
    EXPECT_EQ(movie->indexedFrameAt(0.02), -1);
}

// 0/0 is what FFmpeg reports for a rate it does not know.
TEST_F(AVMediaTest, ARateThatNumbersNoFrameIsAClearError) {
    for (double fps : {0.0, double(NAN), -25.0, double(INFINITY)}) {
        SCOPED_TRACE(fps);
        const Kolm::Error error = thrown([&] { AVMedia::frameTimeByRate(0.0, fps, 3); });
        EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
        EXPECT_EQ(error.text().toStdString(), "Media FPS can not be deduced");
    }
    EXPECT_DOUBLE_EQ(AVMedia::frameTimeByRate(1.44, 25.0, 0), 1.46);
    EXPECT_DOUBLE_EQ(AVMedia::frameTimeByRate(0.0, 25.0, 50), 2.02);
}

// The proxy keeps the picture's proportions inside the box, as RGB24.
TEST_F(AVMediaTest, ProxyFrameFitsTheBoxWithTheAspect) {
    std::string source = MovieFixtures::indexSource("25", "0.4");
    source.replace(source.find("192x108"), 7, "1920x1080");
    const std::string big =
        MovieFixtures::customMovie("index1080.mp4", source + " -pix_fmt yuv420p -c:v libx264 -preset ultrafast");
    struct Case {
        std::string path;
        int boxWidth, boxHeight, width, height;
    };
    for (const Case& c : {Case{MovieFixtures::indexMovie("h264.mp4"), 64, 64, 64, 36},
                          Case{MovieFixtures::indexMovie("h264.mp4"), 320, 240, 320, 180}, Case{big, 320, 240, 320, 180},
                          Case{big, 100, 400, 100, 56}}) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.boxWidth) + "x" + std::to_string(c.boxHeight));
        const Kolm::Ref<IFrame> proxy = openMovie(c.path)->loadProxyFrame(7, c.boxWidth, c.boxHeight);
        EXPECT_EQ(proxy->pixelFormat(), RGB24);
        EXPECT_EQ(proxy->width(), c.width);
        EXPECT_NEAR(proxy->height(), c.height, 1);
        EXPECT_EQ(codedIndex(proxy), 7);
    }
}

// ---------------------------------------------------------------------------
// Seeking and fast rewinds

// A prepared reader ignores the seek time of the next prepare: a seek that
// only showed a cached frame would leave it playing on from where it
// stopped. After any seek the reader is idle and the clock where asked.
TEST_F(AVMediaTest, SeekAfterPlayingReachesTheReaderEvenWhenTheFrameIsCached) {
    const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"));
    const Kolm::Ref<IController> ctrl = movie->controller();
    ctrl->play();
    ASSERT_TRUE(waitUntil([&] { return ctrl->now() > 0.5; }));
    ctrl->stop();
    ASSERT_EQ(movie->mediaState(), Controller::StatePrepared);
    ASSERT_TRUE(movie->frameCache()->cachedFrame(0.22)) << "frame 5 must still be cached for the point of this test";

    ctrl->seek(0.22);
    EXPECT_EQ(movie->mediaState(), Controller::StateIdle);
    ASSERT_TRUE(movie->transferBegin());
    EXPECT_EQ(codedIndex(movie->transferFrame()), 5);
    EXPECT_EQ(codedIndex(movie->loadFrame(7)), 7);

    // Playing goes on from frame 7, not from where the first play stopped.
    ctrl->play();
    const std::vector<Shown> shown = displayLoop(*movie, *ctrl, 0.4);
    ctrl->stop();
    ASSERT_FALSE(shown.empty());
    EXPECT_LE(shown.front().code, 9);
    EXPECT_GE(shown.front().code, 7);
}

// While the reader is idle a cached frame is shown without moving the
// reader; loadFrame after that still gives the frame asked for, and the
// next play starts where the last seek pointed.
TEST_F(AVMediaTest, LoadFrameAfterAFastRewindGivesTheFrameAskedFor) {
    const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"));
    const Kolm::Ref<IController> ctrl = movie->controller();
    ASSERT_EQ(codedIndex(movie->loadFrame(20)), 20);
    ASSERT_EQ(codedIndex(movie->loadFrame(30)), 30);
    ASSERT_TRUE(movie->frameCache()->cachedFrame(0.82)) << "frame 20, loaded before, is still cached";
    const int seeks = movie->reader()->containerSeekCount();

    ctrl->seek(0.82);  // frame 20, from the cache
    EXPECT_EQ(movie->reader()->containerSeekCount(), seeks);
    EXPECT_EQ(movie->mediaState(), Controller::StateIdle);
    ASSERT_TRUE(movie->transferBegin());
    EXPECT_EQ(codedIndex(movie->transferFrame()), 20);

    EXPECT_EQ(codedIndex(movie->loadFrame(21)), 21);
    EXPECT_EQ(codedIndex(movie->loadFrame(12)), 12);
    EXPECT_EQ(codedIndex(movie->loadFrame(31)), 31);
    EXPECT_EQ(codedIndex(movie->loadFrame(10)), 10);

    ctrl->play();
    const std::vector<Shown> shown = displayLoop(*movie, *ctrl, 0.4);
    ctrl->stop();
    ASSERT_FALSE(shown.empty());
    EXPECT_GE(shown.front().code, 10);
    EXPECT_LE(shown.front().code, 12);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].code, shown[i - 1].code);
}

// ---------------------------------------------------------------------------
// The transfer protocol

void expectShownInOrderInsideTheirIntervals(const std::vector<Shown>& shown,
                                            const std::vector<MovieFixtures::ProbedFrame>& probed) {
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        const int k = shown[i].code;
        ASSERT_GE(k, 0);
        ASSERT_LT(k, int(probed.size()));
        if (i > 0) {
            EXPECT_GT(k, shown[i - 1].code) << "out of order";
        }
        const double start = probed[k].time;
        const double end = k + 1 < int(probed.size()) ? probed[k + 1].time : start + probed[k].duration;
        // The frame transferBegin picked holds a clock time between the two
        // readings around the call.
        EXPECT_LT(shown[i].before, end + 1e-6) << "frame " << k;
        EXPECT_GE(shown[i].after, start - 1e-6) << "frame " << k;
    }
}

TEST_F(AVMediaTest, DisplayLoopAtRateOneShowsEveryFrameInOrderInItsOwnInterval) {
    // 360p: a size a host really plays, decoded and converted to RGBA on
    // the clock without losing a frame.
    const std::string path = MovieFixtures::customMovie(
        "h264-360.mp4", "-f lavfi -i \"color=c=black:s=640x360:r=25:d=4,format=gray,"
                        "geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)'\" "
                        "-pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 1000");
    const Kolm::Ref<AVMedia> movie = openMovie(path);
    const Kolm::Ref<IController> ctrl = movie->controller();
    ctrl->play();
    const std::vector<Shown> shown = displayLoop(*movie, *ctrl, 20.0);
    EXPECT_FALSE(ctrl->isPlaying()) << "the end of the file stops the clock";
    expectShownInOrderInsideTheirIntervals(shown, MovieFixtures::probeFrames(path));
    std::vector<int> codes;
    for (const Shown& s : shown) codes.push_back(s.code);
    std::vector<int> all(100);
    for (int i = 0; i < 100; ++i) all[i] = i;
    EXPECT_EQ(codes, all);
}

TEST_F(AVMediaTest, DisplayLoopAtRateFourDropsFramesButNeverReorders) {
    const std::string path = MovieFixtures::indexMovie("mpeg2.ts");
    const Kolm::Ref<AVMedia> movie = openMovie(path);
    const Kolm::Ref<IController> ctrl = movie->controller();
    ctrl->setPlaybackRate(4.0);
    ctrl->seek(probedStart(path));
    ctrl->play();
    const std::vector<Shown> shown = displayLoop(*movie, *ctrl, 20.0);
    EXPECT_FALSE(ctrl->isPlaying());
    ASSERT_GT(shown.size(), 10u);
    expectShownInOrderInsideTheirIntervals(shown, MovieFixtures::probeFrames(path));
}

TEST_F(AVMediaTest, TransferBeginReportsANewFrameOnceAndAgainAfterMarkAsDirt) {
    const Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie("h264.mp4"));
    // Nothing cached yet: a host sleeping on the timer looks again soon
    // instead of sleeping for ever.
    EXPECT_LE(movie->nextFrameTime().restSeconds(), 0.1);
    EXPECT_FALSE(movie->transferBegin());
    EXPECT_EQ(thrown([&] { movie->transferFrame(); }).text().toStdString(), "AVMedia::transferFrame() !zTransferFrame");
    EXPECT_EQ(thrown([&] { movie->transferEnd(); }).text().toStdString(), "AVMedia::transferEnd() !zTransferFrame");
    movie->loadFrame(4);
    EXPECT_TRUE(movie->transferBegin());
    EXPECT_FALSE(movie->transferBegin());
    movie->markAsDirt();
    EXPECT_TRUE(movie->transferBegin());
    EXPECT_EQ(codedIndex(movie->transferFrame()), 4);
    movie->transferEnd();
    // Stopped between frames 4 and 5: the next frame is due 0.02 s ahead,
    // or, while frame 5 is not cached yet, the host looks again sooner. The
    // timer's period, not what is left of it: a slow machine may spend part
    // of it before we look.
    const double period = Kolm::Timer::ticksToSec(movie->nextFrameTime().period());
    EXPECT_GT(period, 0.0);
    EXPECT_LE(period, 0.02 + 1e-6);
}

TEST_F(AVMediaTest, SeekWhilePlayingGoesOnFromTheNewTime) {
    const std::string path = MovieFixtures::indexMovie("h264.mkv");
    const Kolm::Ref<AVMedia> movie = openMovie(path);
    const Kolm::Ref<IController> ctrl = movie->controller();
    const double start = probedStart(path);
    ctrl->play();
    ASSERT_TRUE(waitUntil([&] { return ctrl->now() > 0.3; }));
    ctrl->seek(start + 2.5);
    EXPECT_FALSE(ctrl->isPlaying());
    EXPECT_EQ(movie->mediaState(), Controller::StateIdle);
    ASSERT_TRUE(movie->transferBegin());
    EXPECT_EQ(codedIndex(movie->transferFrame()), MovieFixtures::probeFrameHolding(path, start + 2.5));

    ctrl->play();
    const std::vector<Shown> shown = displayLoop(*movie, *ctrl, 0.4);
    ctrl->stop();
    ASSERT_FALSE(shown.empty());
    EXPECT_GE(shown.front().code, 62);
    expectShownInOrderInsideTheirIntervals(shown, MovieFixtures::probeFrames(path));
}

TEST_F(AVMediaTest, StopSeekPlayCyclesKeepShowingTheRightFrames) {
    const std::string path = MovieFixtures::indexMovie("mpeg2.mpg");
    const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
    const Kolm::Ref<AVMedia> movie = openMovie(path);
    const Kolm::Ref<IController> ctrl = movie->controller();
    const double start = probed.front().time;
    for (double offset : {1.0, 0.3, 2.9, 0.0, 1.7, 3.5}) {
        SCOPED_TRACE(offset);
        const double t = start + offset + 0.01;
        ctrl->seek(t);
        movie->markAsDirt();
        ASSERT_TRUE(movie->transferBegin());
        EXPECT_EQ(codedIndex(movie->transferFrame()), MovieFixtures::frameHolding(probed, t));
        ctrl->play();
        const std::vector<Shown> shown = displayLoop(*movie, *ctrl, 0.2);
        ctrl->stop();
        expectShownInOrderInsideTheirIntervals(shown, probed);
    }
}

// ---------------------------------------------------------------------------
// Shared synchronizer, closing and lifetime

TEST_F(AVMediaTest, ClosingOneMovieOfASharedSynchronizerLeavesTheOtherPlaying) {
    const Kolm::Ref<IController> sync(new Controller);
    Kolm::Ref<AVMedia> first = openMovie(MovieFixtures::indexMovie("h264.mp4"));
    const Kolm::Ref<AVMedia> second = openMovie(MovieFixtures::indexMovie("vp9.webm"));
    first->setController(sync);
    second->setController(sync);
    sync->play();
    ASSERT_TRUE(waitUntil([&] { return sync->now() > 0.3; }));

    const auto closing = Clock::now();
    first = nullptr;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - closing).count(), 5.0);

    EXPECT_TRUE(sync->isPlaying());
    EXPECT_NO_THROW(dynamic_cast<Controller&>(*sync).checkPanic());
    const std::vector<Shown> shown = displayLoop(*second, *sync, 0.5);
    ASSERT_GT(shown.size(), 5u);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].code, shown[i - 1].code);
    sync->stop();
}

TEST_F(AVMediaTest, ClosingAMovieWhilePreparingReturnsPromptly) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Kolm::Ref<AVMedia> movie = openMovie(MovieFixtures::indexMovie(round % 2 ? "mpeg2.ts" : "sound.mkv"));
        const Kolm::Ref<IController> ctrl = movie->controller();
        if (round >= 5) {
            // A seek to a cached frame leaves moving the reader to the
            // prepare, which then seeks before it reads on.
            movie->loadFrame(60);
            ctrl->seek(movie->frameTargetTime(50 + round));
        }
        ctrl->startPrepare();
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        const auto closing = Clock::now();
        movie = nullptr;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - closing).count(), 5.0);
    }
}

TEST_F(AVMediaTest, OpeningAndClosingTwoHundredTimesLeavesNoDescriptorsOrThreads) {
    const std::string path = MovieFixtures::indexMovie("sound.mkv");
    openMovie(path)->loadFrame(3);  // lazily created process-wide state
    const size_t descriptors = countEntries("/proc/self/fd");
    const size_t threads = countEntries("/proc/self/task");
    for (int i = 0; i < 200; ++i) {
        const Kolm::Ref<AVMedia> movie = openMovie(path, i % 2 ? "v_index=1" : "");
        if (i % 10 == 0) movie->loadFrame(i % 100);
    }
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") == threads; }, 5.0))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
}

// Damaged files end in errors or in the frames that survive; they never
// crash or hang the reader.
TEST_F(AVMediaTest, DamagedFilesGiveErrorsOrPartialFramesNeverACrashOrHang) {
    namespace fs = std::filesystem;
    const fs::path dir = MovieFixtures::fixtureDir();
    auto damaged = [&](const char* kind, const char* name, const std::function<void(std::string&)>& damage) {
        std::ifstream in(MovieFixtures::indexMovie(kind), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        damage(bytes);
        const fs::path out = dir / (std::string("damaged-") + std::to_string(getpid()) + "-" + name);
        std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return out.string();
    };
    const std::vector<std::string> files = {
        damaged("h264.mkv", "half.mkv", [](std::string& b) { b.resize(b.size() / 2); }),
        damaged("h264.mp4", "half.mp4", [](std::string& b) { b.resize(b.size() / 2); }),
        damaged("mpeg2.ts", "noise.ts",
                [](std::string& b) {
                    uint32_t x = 12345;
                    for (size_t i = b.size() / 3; i < b.size() * 2 / 3; ++i) {
                        x = x * 1103515245 + 12345;
                        if ((x >> 16) % 7 == 0) b[i] = char(x >> 24);
                    }
                }),
        damaged("vp9.webm", "head.webm", [](std::string& b) { b.resize(std::min<size_t>(b.size(), 600)); }),
        damaged("mpeg4.avi", "empty.avi", [](std::string& b) { b.clear(); }),
        damaged("h264.mp4", "text.mp4", [](std::string& b) { b = "this is not a movie\n"; }),
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const auto began = Clock::now();
        try {
            for (const char* options : {"", "v_index=1"}) {
                const Kolm::Ref<AVMedia> movie = openMovie(file, options);
                for (int n : {0, 40, 99}) {
                    try {
                        const Kolm::Ref<IFrame> frame = movie->loadFrame(n);
                        EXPECT_TRUE(frame);
                    } catch (const Kolm::Error&) {
                    }
                }
                // Playing does not depend on the frame table: once is enough.
                if (movie->mediaType() != IMediaFile::MediaMovie || movie->isIndexed()) continue;
                const Kolm::Ref<IController> ctrl = movie->controller();
                try {
                    ctrl->seek(0.1);
                    ctrl->play();
                    displayLoop(*movie, *ctrl, 10.0);
                    ctrl->stop();
                } catch (const Kolm::Error&) {
                }
            }
        } catch (const Kolm::Error& error) {
            EXPECT_NE(error.code(), 0);
            EXPECT_FALSE(error.text().isEmpty());
        }
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - began).count(), 30.0);
        fs::remove(file);
    }
}

// ---------------------------------------------------------------------------
// Through the host interface

TEST_F(AVMediaTest, TheEngineOpensMoviesAndSoundAsOneObjectWithItsViews) {
    const Kolm::Ref<IPelto> engineRef = queryPeltoInterface(PeltoInterfaceVersion);
    IPelto& engine = *engineRef;
    const std::string path = MovieFixtures::indexMovie("sound.mkv");
    const Kolm::Path moviePath(Kolm::String(path.c_str()));

    const Kolm::Ref<IMediaFile> media = engine.openMediaFile(moviePath, Kolm::String());
    EXPECT_EQ(media->provider(), IMediaFile::MediaProvider);
    EXPECT_EQ(media->mediaType(), IMediaFile::MediaMovie);
    EXPECT_EQ(media->path(), moviePath);
    const Kolm::Ref<IMovieFile> movie = engine.castToMovieFile(media);
    EXPECT_TRUE(movie.sameObject(media));
    EXPECT_EQ(movie->formatCode(), 1000);
    EXPECT_FALSE(movie->frameInfo(0));
    EXPECT_TRUE(engine.castToSoundFile(media).sameObject(media));
    EXPECT_TRUE(movie.cast<IFrameIndex>());
    EXPECT_EQ(codedIndex(movie->loadFrame(12)), 12);

    const Kolm::Ref<ISoundFile> sound = engine.openSoundFile(moviePath, Kolm::String("v_stream=none"));
    EXPECT_EQ(sound->mediaType(), IMediaFile::MediaSound);
    // The sound goes to the null device these tests run on.
    EXPECT_EQ(sound->soundVolume(), 1.0);
    EXPECT_NO_THROW(sound->setSoundVolume(0.5));
    EXPECT_EQ(sound->soundVolume(), 0.5);
    EXPECT_EQ(thrown([&] { engine.castToImageFile(sound); }).text().toStdString(), "media is not Image file");
    const Kolm::Ref<IMovieFile> soundMovie = sound.cast<IMovieFile>();
    ASSERT_TRUE(soundMovie);
    const Kolm::Error noCache = thrown([&] { soundMovie->transferBegin(); });
    EXPECT_EQ(noCache.code(), Kolm::Error::ObjectIsClosed);
    EXPECT_EQ(noCache.text().toStdString(), "transferBegin() : !zFrameCache");
    EXPECT_EQ(thrown([&] { soundMovie->nextFrameTime(); }).text().toStdString(), "nextFrameTime() : !zFrameCache");
    // Played, the sound runs on the clock to the end of the file.
    const Kolm::Ref<IController> soundClock = sound->controller();
    soundClock->play();
    EXPECT_TRUE(waitUntil([&] { return soundClock->state() == Controller::StateEndOfFile; }));
    soundClock->stop();

    EXPECT_EQ(engine.openMovieFile(moviePath, Kolm::String("v_index=1")).cast<IFrameIndex>()->indexedFrameCount(),
              100);
    EXPECT_NE(thrown([&] { engine.openAVMedia(Kolm::Path("/nonexistent/clip.mp4"), Kolm::String()); }).code(), 0);
}

}  // namespace
