#include "engine/pipeline/AVDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "engine/pipeline/AVReader.h"
#include "tests/engine/pipeline/ReaderHarness.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/Thrown.h"

using namespace Pelto;
using ReaderHarness::FrameSink;
using ReaderHarness::SeenFrame;
using ReaderHarness::Tree;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Receives through the hardware path (a temporary frame) although the
// codec decodes in software: what a decoder whose surfaces could not be set
// up at format selection gets.
class HardwareFallbackDecoder : public AVDecoderVideo {
public:
    explicit HardwareFallbackDecoder(AVReader* reader) : AVDecoderVideo(reader, -1, false) { m_hwReceive = true; }
};

// Sends the real packets to the codec but hands out made-up frames: a
// scripted list of stamps per packet, so that one packet yields several.
class ScriptedDecoder : public AVDecoderVideo {
public:
    explicit ScriptedDecoder(AVReader* reader) : AVDecoderVideo(reader, -1, false) {}

    std::vector<int64_t> script;  // stamps in the stream's time base

    int doDecode(AVPacket*, Kolm::Ref<AVPictureHolder>& holder) override {
        // Keep the real codec drained so it always takes the next packet.
        AVFrame* scratch = av_frame_alloc();
        while (avcodec_receive_frame(codecContext(), scratch) >= 0) av_frame_unref(scratch);
        av_frame_free(&scratch);
        if (m_next >= script.size()) return AVERROR(EAGAIN);
        holder = AVFrameHolder::factoryBlankFrame();
        holder->frame()->best_effort_timestamp = script[m_next++];
        return 0;
    }

private:
    size_t m_next = 0;
};

// The first video packet of the reader's file.
AVPacketHolder firstVideoPacket(Tree& tree) {
    AVPacketHolder packet;
    AVFormatContext* format = tree.reader->mediaContext()->formatContext();
    while (av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index == tree.video->streamIndex()) return packet;
        packet.unref();
    }
    ADD_FAILURE() << "no video packet";
    return packet;
}

}  // namespace

TEST(AVDecoderTest, FrameStepIsOnlyForRatesFromOneTo99) {
    const std::vector<std::pair<double, double>> cases = {
        {25.0, 1.0 / 25},  {30000.0 / 1001, 1.0 / 29}, {1.0, 1.0},  {99.9, 1.0 / 99}, {120.0, 0.0},
        {100.0, 0.0},      {0.5, 0.0},                 {0.0, 0.0},  {-25.0, 0.0},    {kNaN, 0.0},
        {INFINITY, 0.0},   {-INFINITY, 0.0},
    };
    for (const auto& [fps, step] : cases) EXPECT_DOUBLE_EQ(AVDecoderVideo::frameStepOf(fps), step) << fps;
}

TEST(AVDecoderTest, PixelFormatClasses) {
    for (AVPixelFormat f : {AV_PIX_FMT_VAAPI, AV_PIX_FMT_VDPAU, AV_PIX_FMT_CUDA, AV_PIX_FMT_VIDEOTOOLBOX,
                            AV_PIX_FMT_VULKAN, AV_PIX_FMT_D3D11})
        EXPECT_TRUE(AVDecoderVideo::isHW(f)) << f;
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24})
        EXPECT_FALSE(AVDecoderVideo::isHW(f)) << f;
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE,
                            AV_PIX_FMT_P010LE, AV_PIX_FMT_NV24})
        EXPECT_TRUE(AVDecoderVideo::isYUVSupported(f)) << f;
    // Big-endian variants, RGB, grey and palettes are not.
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_RGB24, AV_PIX_FMT_GRAY8, AV_PIX_FMT_PAL8,
                            AV_PIX_FMT_NV21, AV_PIX_FMT_VAAPI})
        EXPECT_FALSE(AVDecoderVideo::isYUVSupported(f)) << f;
}

TEST(AVDecoderTest, GapCorrectionGluesSmallGapsAndKeepsLargeOnes) {
    Tree tree(MovieFixtures::indexMovie("h264.mp4"));
    AVDecoderVideo& video = *tree.video;
    ASSERT_DOUBLE_EQ(video.frameStep(), 0.04);
    Kolm::Ref<AVPictureHolder> none;
    struct Step {
        double time, duration;           // in
        double wantTime, wantDuration;   // out
    };
    // Starts right after opening: the decoder stands at the stream's start.
    const std::vector<Step> steps = {
        {0.00, 0.04, 0.00, 0.04},
        {0.04, 0.04, 0.04, 0.04},
        {0.09, 0.04, 0.08, 0.05},  // 10 ms late: glued, its end stays
        {0.26, 0.04, 0.26, 0.04},  // three frames late: a real gap
        {0.30, 0.00, 0.30, 0.04},  // no duration: the frame step
        {0.34, 0.50, 0.34, 0.04},  // absurd duration: the frame step
        {0.36, 0.04, 0.38, 0.02},  // early: glued forward, its end stays
    };
    for (const Step& s : steps) {
        double t = s.time, d = s.duration;
        video.gapCorrection(none, t, d);
        EXPECT_NEAR(t, s.wantTime, 1e-9) << s.time;
        EXPECT_NEAR(d, s.wantDuration, 1e-9) << s.time;
        EXPECT_DOUBLE_EQ(video.lastFrameTime(), t);
        EXPECT_DOUBLE_EQ(video.lastDuration(), d);
    }
    // After a flush to another time the position is unknown: nothing is
    // glued to the frame before the jump.
    LocalCommandMsg flush(NodeMsg::FlushContext);
    flush.time = 2.0;
    video.onMessage(flush);
    EXPECT_TRUE(std::isnan(video.lastFrameTime()));
    double t = 2.5, d = 0.04;
    video.gapCorrection(none, t, d);
    EXPECT_DOUBLE_EQ(t, 2.5);
}

TEST(AVDecoderTest, FramesWithoutDurationOrRateGetSaneTimes) {
    // No packet durations and no frame rate: a raw stream read at a rate the
    // container does not know, and frames that lose their stamps.
    Tree tree(MovieFixtures::indexMovie("mpeg2.m2v"));
    AVDecoderVideo& video = *tree.video;
    Kolm::Ref<AVPictureHolder> none;
    // A decoder without a frame step (rate 0/0 or above 99) still gives
    // every frame a positive, finite duration.
    LocalCommandMsg flush(NodeMsg::FlushContext);
    flush.time = 7.0;
    video.onMessage(flush);
    double t = 7.0, d = 0.0;
    video.gapCorrection(none, t, d);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_GT(d, 0.0);

    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    tree.sink->clear();
    ASSERT_EQ(tree.seek(0.0).code(), 0);
    ASSERT_EQ(tree.seek(3.9).code(), 0);
    for (const SeenFrame& f : tree.sink->frames()) {
        EXPECT_TRUE(std::isfinite(f.time));
        EXPECT_TRUE(std::isfinite(f.duration));
        EXPECT_GT(f.duration, 0.0);
    }
    EXPECT_EQ(tree.sink->lastFrame().index, MovieFixtures::probeFrameHolding(MovieFixtures::indexMovie("mpeg2.m2v"), 3.9));
}

TEST(AVDecoderTest, DecodesEveryFrameInOrderWithTimesFromTheStream) {
    for (const char* kind : {"h264.mp4", "vp9.webm", "mpeg4.avi", "ntsc.mkv"}) {
        SCOPED_TRACE(kind);
        const std::string path = MovieFixtures::indexMovie(kind);
        const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
        Tree tree(path, true, false, 0);
        ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(tree.waitState(AVReader::Prepared));
        const std::vector<SeenFrame> frames = tree.sink->frames();
        ASSERT_EQ(frames.size(), probed.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].index, int(i));
            // A frame-threaded decoder may guess the first stamp of a stream
            // without presentation stamps a frame early; the rest agree.
            if (i > 0) {
                EXPECT_NEAR(frames[i].time, probed[i].time, 1e-3) << i;
            } else {
                EXPECT_LE(frames[i].time, probed[i].time + 1e-3);
            }
            // Each frame lasts until the next one starts.
            if (i + 1 < frames.size()) {
                EXPECT_NEAR(frames[i].time + frames[i].duration, frames[i + 1].time, 1e-6);
            }
        }
        EXPECT_NE(tree.video->codecContext()->active_thread_type & FF_THREAD_FRAME, 0) << "frame threading is on";
        EXPECT_EQ(tree.video->errorCount(), 0);
    }
}

TEST(AVDecoderTest, HardwareRequestFallsBackToSoftware) {
    Tree tree(MovieFixtures::indexMovie("h264.mp4"), false);
    auto* video = new AVDecoderVideo(tree.reader.get(), -1, true);
    tree.video = video;
    tree.sink = new FrameSink(video, 0);
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::Prepared));
    EXPECT_EQ(tree.sink->frameCount(), 100u);
    EXPECT_EQ(tree.sink->lastFrame().index, 99);
}

// A decoder that asked for surfaces can still get frames in memory (the
// format selection gave the surfaces up): those frames are kept.
TEST(AVDecoderTest, SoftwareFrameOnTheHardwarePathIsKept) {
    Tree tree(MovieFixtures::indexMovie("h264.mkv"), false);
    auto* video = new HardwareFallbackDecoder(tree.reader.get());
    tree.video = video;
    tree.sink = new FrameSink(video, 0);
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::Prepared));
    const std::vector<SeenFrame> frames = tree.sink->frames();
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].index, int(i));
}

TEST(AVDecoderTest, ConstructionErrorsLeaveTheReaderAsItWas) {
    Tree tree(MovieFixtures::indexMovie("h264.mkv"), false);
    const size_t before = tree.reader->destinations().size();
    const Kolm::Error outOfRange = TestSupport::thrown([&] { new AVDecoderVideo(tree.reader.get(), 9, false); });
    EXPECT_EQ(outOfRange.code(), Kolm::Error::InvalidArgument);
    EXPECT_STREQ(outOfRange.text().c_str(), "Invalid stream selector: 9");
    // Stream 1 is the sound.
    const Kolm::Error wrongType = TestSupport::thrown([&] { new AVDecoderVideo(tree.reader.get(), 1, false); });
    EXPECT_EQ(wrongType.code(), Kolm::Error::NotSupported);
    const Kolm::Error noAudio = TestSupport::thrown([&] {
        Tree silent(MovieFixtures::indexMovie("h264.mp4"), false);
        new AVDecoderAudio(silent.reader.get(), -1);
    });
    EXPECT_EQ(noAudio.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(noAudio.text().c_str(), "av_find_best_stream: unsupported codec");
    EXPECT_EQ(tree.reader->destinations().size(), before);
}

// One packet can bring out several frames: once one of them held the
// target, a later one of the same packet does not take "reached" back.
TEST(AVDecoderTest, SeekAnswerOfAPacketStaysReached) {
    Tree tree(MovieFixtures::indexMovie("h264.mp4"), false);
    auto* video = new ScriptedDecoder(tree.reader.get());
    tree.video = video;
    tree.sink = new FrameSink(video, 0);
    const AVRational base = video->stream()->time_base;
    for (double t : {0.0, 0.04, 0.08, 0.12, 0.16}) video->script.push_back(int64_t(std::llround(t / av_q2d(base))));
    AVPacketHolder packet = firstVideoPacket(tree);
    PacketMsg msg(packet.get(), NodeMsg::Seek);
    msg.time = 0.05;
    const Kolm::Error answer = video->directSendLocalMsg(msg);
    EXPECT_EQ(answer.code(), 0) << answer.text().c_str();
    // The frame holding the target and those after it all reached the sink.
    std::vector<int> seen;
    for (const SeenFrame& f : tree.sink->frames()) seen.push_back(int(std::lround(f.time * 100)));
    EXPECT_EQ(seen, (std::vector<int>{0, 4, 8, 12}));
}

// Failures are counted, not fatal, until 50 come in a row.
TEST(AVDecoderTest, FiftyDecodeFailuresInARowAreFatal) {
    av_log_set_level(AV_LOG_QUIET);
    Tree tree(MovieFixtures::indexMovie("vp9.webm"));
    AVPacketHolder packet = firstVideoPacket(tree);
    // Garbage where a VP9 frame header belongs.
    for (int i = 0; i < packet->size; ++i) packet->data[i] = uint8_t(0xFF - i);
    // Failures surface one packet late with frame threading; each one
    // counts until the threshold throws.
    Kolm::Error fatal;
    int sent = 0, lastCount = 0;
    for (; sent < 60 && fatal.code() == 0; ++sent) {
        PacketMsg msg(packet.get(), NodeMsg::Prepare);
        try {
            const Kolm::Error answer = tree.video->directSendLocalMsg(msg);
            EXPECT_TRUE(answer.code() == errDecodeFailed().code() || answer.code() == Kolm::Error::Pending);
            EXPECT_GE(tree.video->errorCount(), lastCount);
            lastCount = tree.video->errorCount();
        } catch (const Kolm::Error& error) {
            fatal = error;
        }
    }
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(fatal.code(), 7100);
    EXPECT_LE(sent, StaticParams::decodeErrorCounterThreshold + 2);
    EXPECT_NE(std::string(fatal.text().c_str()).find("Too many decoding errors: 50"), std::string::npos)
        << fatal.text().c_str();
}

// A sound decoder with frame threads (WavPack) holds blocks back until the
// end of the file drains it: every sample must still come out, also from a
// file that is one block long.
TEST(AVDecoderTest, AThreadedSoundDecoderHandsOutEverySampleAtTheEnd) {
    for (const double seconds : {0.4, 3.0}) {
        SCOPED_TRACE(seconds);
        char args[256], name[64];
        std::snprintf(args, sizeof args,
                      "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*300*t)|0.5*sin(2*PI*500*t):s=48000:d=%g:c=stereo\" "
                      "-c:a wavpack -sample_fmt fltp",
                      seconds);
        std::snprintf(name, sizeof name, "wavpack-%g.wv", seconds);
        // Never ready before the end: the preparation reads the whole file.
        Tree tree(MovieFixtures::customMovie(name, args), false, true, 1 << 30);
        ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(tree.waitState(AVReader::Prepared));
        double heard = 0;
        for (const SeenFrame& block : tree.audioSink->frames()) heard += block.duration;
        EXPECT_NEAR(heard, seconds, 1e-9);
    }
}

// Sound is timed by its samples: each block starts where the one before
// ended (to the stamp), whatever the container's stamps say, and the
// blocks keep to the sample count over the whole file: Matroska's
// millisecond stamps never hold a 1024-sample block exactly, and rounding
// each one on its own lets the sound run ahead of the pictures.
TEST(AVDecoderTest, SoundBlocksFollowEachOther) {
    Tree tree(MovieFixtures::indexMovie("sound.mkv"), true, true, 0);
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::Prepared));
    const std::vector<SeenFrame> blocks = tree.audioSink->frames();
    ASSERT_GT(blocks.size(), 150u);  // 4 s of 1024-sample blocks at 48 kHz
    const double stamp = av_q2d(tree.audio->stream()->time_base);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        EXPECT_NEAR(blocks[i].duration, 1024.0 / 48000.0, 1e-9) << i;
        EXPECT_NEAR(blocks[i + 1].time, blocks[i].time + blocks[i].duration, stamp) << i;
        EXPECT_NEAR(blocks[i].time, blocks[0].time + double(i) * 1024.0 / 48000.0, stamp) << i;
    }
    // Both decoders finished: every picture arrived as well.
    EXPECT_EQ(tree.sink->frameCount(), 100u);
}

// A bare H.264 or HEVC stream carries no time stamps at all: its frames are
// numbered from the start by the rate, as ffmpeg numbers them, so that the
// frame at n / 25 s is picture n, also after jumps back (which go back to
// the start: a search by time finds nothing in such a stream).
TEST(AVDecoderTest, BareStreamsWithoutStampsAreNumberedByTheRate) {
    const std::string source = MovieFixtures::indexSource("25", "4");
    const std::string h264 = " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 30 -f h264";
    const std::string hevc = " -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params log-level=error:keyint=30"
                             " -f hevc";
    for (const std::string& path :
         {MovieFixtures::customMovie("bare.h264", source + h264), MovieFixtures::customMovie("bare.hevc", source + hevc)}) {
        SCOPED_TRACE(path);
        // What ffmpeg decodes: 100 pictures without a stamp between them.
        ASSERT_EQ(MovieFixtures::probeFrames(path).size(), 100u);

        Tree tree(path, true, false, 0);
        ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(tree.waitState(AVReader::Prepared));
        const std::vector<SeenFrame> frames = tree.sink->frames();
        ASSERT_EQ(frames.size(), 100u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].index, int(i));
            EXPECT_NEAR(frames[i].time, double(i) * 0.04, 1e-9) << i;
        }
        EXPECT_EQ(tree.video->errorCount(), 0);
        EXPECT_TRUE(tree.video->numbersFramesFromStart());

        // Forward, back over a key frame, to the end and back to the start.
        for (int n : {45, 12, 99, 61, 0}) {
            SCOPED_TRACE(n);
            tree.sink->clear();
            ASSERT_EQ(tree.seek((n + 0.5) * 0.04).code(), 0);
            EXPECT_EQ(tree.sink->lastFrame().index, n);
        }
    }
}

// Pictures in a layout the engine's table has no row for are described
// from FFmpeg's record, to be converted; handed out unconverted (no RGB
// filter below the decoder) they would carry no format a host could read,
// so they are refused at the first picture, naming the layout, instead of
// failing every frame alike and leaving only a failed seek to report.
TEST(AVDecoderTest, UnlistedLayoutsAreDescribedOrRefusedByName) {
    const std::string path = MovieFixtures::customMovie(
        "unlisted-gray10.mkv", "-f lavfi -i testsrc2=s=64x48:r=25:d=1 -pix_fmt gray10le -c:v ffv1");
    {
        Tree tree(path, true, false, 0);
        ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(tree.waitState(AVReader::Prepared));
        EXPECT_EQ(tree.sink->frameCount(), 25u);
        EXPECT_EQ(tree.video->errorCount(), 0);
    }
    {
        // Packets straight to the decoder: its first picture is refused.
        Tree tree(path, true, false, 0);
        tree.video->enforceYUVCheck(true);
        AVFormatContext* format = tree.reader->mediaContext()->formatContext();
        Kolm::Error refused;
        AVPacketHolder packet;
        for (int sent = 0; sent < 10 && refused.code() == 0 && av_read_frame(format, packet.get()) >= 0; ++sent) {
            PacketMsg msg(packet.get(), NodeMsg::Prepare);
            try {
                tree.video->directSendLocalMsg(msg);
            } catch (const Kolm::Error& error) {
                refused = error;
            }
            packet.unref();
        }
        EXPECT_EQ(refused.code(), Kolm::Error::NotSupported);
        EXPECT_NE(std::string(refused.text().c_str()).find("pixel format gray10le"), std::string::npos)
            << refused.text().c_str();
        EXPECT_EQ(tree.sink->frameCount(), 0u);
    }
    // A stream in a layout nothing here reads fails its opening, once.
    Tree tree(path, false);
    AVStream* st = tree.reader->mediaContext()->formatContext()->streams[0];
    const AVCodecParameters saved = *st->codecpar;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    st->codecpar->codec_tag = 0;
    st->codecpar->format = AV_PIX_FMT_NV16;
    st->codecpar->extradata = nullptr;
    st->codecpar->extradata_size = 0;
    const Kolm::Error error = TestSupport::thrown([&] { new AVDecoderVideo(tree.reader.get(), -1, false); });
    *st->codecpar = saved;
    EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(error.text().c_str(), "Can not convert pictures of pixel format nv16");
    EXPECT_TRUE(tree.reader->destinations().empty());
}
