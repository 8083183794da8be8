/*
 * Tests the stream descriptions and their video and audio views. They cover how a sample count is
 * chosen between the count the container stores and one computed from rate times duration, and how
 * the views answer from the stream and frame parts they wrap. They also check the mapping of
 * FFmpeg colour-space tags to the engine's numbers, and the audio sample sizes and formats,
 * including the error text for unsupported codes.
 */
#include "engine/frames/StreamInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "foundation/base/Error.h"

namespace {

using namespace Pelto;

// Builds a video stream with start time 0, varying only rate, duration and the stored count, where
// -1 means nothing stored.
StreamInfo stream(double rate, double duration, int64_t stored) {
    return StreamInfo(IStreamInfo::Video, 0, Kolm::String("h264"), 1e6, 0.0, duration, rate, stored);
}

TEST(StreamInfo, SampleCountTrustsTheStoredCountOnlyWithinOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double rate, duration;
        int64_t stored;
        int64_t expected;
    } cases[] = {
        {25, 10.04, 250, 250},     // 251 computed: off by one, the container is right
        {25, 12, 250, 300},        // far off: computed
        {25, 9.98, 250, 250},      // 250 computed
        {44100, 2.0, -1, 88200},   // nothing stored: computed (audio)
        {25, -1, -1, -1},          // unknown duration and nothing stored: unknown
        {25, -1, 250, 250},        // unknown duration: the stored count
        {nan, 10, -1, -1},         // a rate that gives no number
        {25, 1e300, -1, -1},       // beyond any count
        {30000.0 / 1001, 0, -1, 0},
        {0, 10, -1, -1},           // no rate: unknown, not "no frames"
        {0, 10, 250, 250},
    };
    for (const Case& c : cases) {
        // Example: 25 fps times 10.04 s computes 251, which is within one of the stored 250, so
        // 250 wins. At 12 s the computed 300 is 50 away, so 300 is returned.
        EXPECT_EQ(stream(c.rate, c.duration, c.stored).sampleCount(), c.expected)
            << c.rate << " fps, " << c.duration << " s, stored " << c.stored;
    }
}

TEST(StreamInfo, ViewsAnswerFromTheirParts) {
    FrameInfo frame = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_YUV420P, 1280, 720, 1.0, AVCOL_SPC_BT709);
    // The stream part's fifth argument is the start time, checked as 0.5 below; the width and
    // height come from the frame part.
    Kolm::Ref<IVideoStreamInfo> video(new VideoStreamInfo(
        StreamInfo(IStreamInfo::Video, 3, Kolm::String("H.264"), 2e6, 0.5, 10, 25, 250), frame));
    EXPECT_EQ(video->pictureWidth(), 1280);
    EXPECT_EQ(video->pictureHeight(), 720);
    EXPECT_EQ(video->streamIndex(), 3);
    EXPECT_EQ(video->codecName(), Kolm::String("H.264"));
    EXPECT_EQ(video->startTime(), 0.5);
    // The frame view of the same object, sharing its count.
    Kolm::Ref<IFrameInfo> picture = video.cast<IFrameInfo>();
    ASSERT_TRUE(picture);
    // The cast yields the same object seen through another interface, not a separate copy.
    EXPECT_TRUE(picture.sameObject(video));
    EXPECT_EQ(picture->width(), 1280);
    EXPECT_EQ(picture->colorSpaceType(), CstBT709);

    Kolm::Ref<IAudioStreamInfo> audio(
        new AudioStreamInfo(StreamInfo(IStreamInfo::Audio, 1, Kolm::String("AAC"), 128000, 0, 2, 48000, -1), 6, 4));
    EXPECT_EQ(audio->streamType(), IStreamInfo::Audio);
    EXPECT_EQ(audio->channels(), 6);
    EXPECT_EQ(audio->sampleSize(), 4);
    // Nothing is stored (-1), so the count is computed: 48000 Hz times 2 s gives 96000.
    EXPECT_EQ(audio->sampleCount(), 96000);
}

TEST(StreamInfo, ColorSpaceTypeOfEveryFfmpegTag) {
    // By FFmpeg's own names for its tags.
    const std::pair<const char*, int> cases[] = {
        {"gbr", 1},        {"bt709", 2},     {"unknown", 0},   {"reserved", -1},         {"fcc", 3},
        {"bt470bg", 4},    {"smpte170m", 5}, {"smpte240m", 6}, {"ycgco", -1},            {"bt2020nc", 7},
        {"bt2020c", 8},    {"smpte2085", 9}, {"chroma-derived-nc", 10}, {"chroma-derived-c", 11}, {"ictcp", 12},
    };
    for (const auto& [name, expected] : cases) {
        // A negative result means this FFmpeg does not know the name, so the case stops instead of
        // testing a bogus tag.
        const int cs = av_color_space_from_name(name);
        ASSERT_GE(cs, 0) << name;
        EXPECT_EQ(VideoStreamInfo::colorSpaceType(AVColorSpace(cs)), expected) << name;
    }
    // A tag value past the named ones maps to -1, as the unsupported named tags do.
    EXPECT_EQ(VideoStreamInfo::colorSpaceType(AVColorSpace(15)), -1);
}

TEST(AudioStreamInfo, SampleSizesAndFormats) {
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    ASSERT_NE(parameters, nullptr);
    // Codes 0 to 9 must give the same byte size per sample as FFmpeg reports.
    for (int format = 0; format <= 9; ++format) {
        parameters->format = format;
        EXPECT_EQ(AudioStreamInfo::audioSampleSize(parameters), av_get_bytes_per_sample(AVSampleFormat(format)))
            << av_get_sample_fmt_name(AVSampleFormat(format));
    }
    // Codes 10 and 11 are accepted by the format conversion below but are rejected for sample
    // size, as is -1; the message carries the code.
    for (int format : {10, 11, -1}) {
        parameters->format = format;
        try {
            AudioStreamInfo::audioSampleSize(parameters);
            ADD_FAILURE() << format;
        } catch (const Kolm::Error& error) {
            EXPECT_EQ(error.text(), Kolm::String("Sound format (code %1) is not supported").a(format, "d"));
        }
    }
    avcodec_parameters_free(&parameters);
    // Null parameters must throw rather than be dereferenced.
    EXPECT_THROW(AudioStreamInfo::audioSampleSize(nullptr), Kolm::Error);

    // The engine's sample formats are FFmpeg's, value for value.
    const std::pair<SampleFormat, const char*> names[] = {
        {U8, "u8"},   {S16, "s16"},   {S32, "s32"},   {FLT, "flt"},   {DBL, "dbl"}, {U8P, "u8p"},
        {S16P, "s16p"}, {S32P, "s32p"}, {FLTP, "fltp"}, {DBLP, "dblp"}, {S64, "s64"}, {S64P, "s64p"},
    };
    for (const auto& [format, name] : names)
        EXPECT_STREQ(av_get_sample_fmt_name(AudioStreamInfo::fromSampleFormat(format)), name);
    try {
        // 12 is one past the last listed format and must be refused with its code in the message.
        AudioStreamInfo::fromSampleFormat(SampleFormat(12));
        ADD_FAILURE();
    } catch (const Kolm::Error& error) {
        EXPECT_STREQ(error.text().c_str(), "Sound format (code 12) is not supported");
    }
}

}  // namespace
