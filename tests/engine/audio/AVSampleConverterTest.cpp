#include "engine/audio/AVSampleConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "foundation/base/Error.h"
#include "tests/engine/audio/SoundFrames.h"
#include "tests/support/Thrown.h"

using Pelto::AVSampleConverter;

namespace {

// Six input values per format, and what each must come out as: the 16-bit
// value (or the kept 8-bit one) outside float mode, the float (or the kept
// integer) in float mode. The values are worked out by hand from the
// output's definition, not by the code under test.
struct Row {
    AVSampleFormat packed;
    std::vector<double> in;
    std::vector<double> out16;     // u8 and s16: the kept value
    std::vector<double> outFloat;  // u8 and s16: the kept value
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {AV_SAMPLE_FMT_U8, {0, 0x80, 0xFF, 1, 0x7F, 0x81}, {0, 0x80, 0xFF, 1, 0x7F, 0x81}, {0, 0x80, 0xFF, 1, 0x7F, 0x81}},
        {AV_SAMPLE_FMT_S16,
         {-32768, 32767, 0, 1, -1, 12345},
         {-32768, 32767, 0, 1, -1, 12345},
         {-32768, 32767, 0, 1, -1, 12345}},
        // The upper 16 bits, or the value times 2^-31.
        {AV_SAMPLE_FMT_S32,
         {-2147483648.0, 2147483647.0, 1073741824.0, -1073741824.0, 65536.0, 65535.0},
         {-32768, 32767, 16384, -16384, 1, 0},
         {-1.0, 1.0, 0.5, -0.5, 1.0 / 32768.0, 65535.0 / 2147483648.0}},
        // Truncated toward zero after clamping to [-1, 1]; float mode keeps
        // the value.
        {AV_SAMPLE_FMT_FLT,
         {0.5, -0.25, 1.5, -2.0, 0.0, 1.0},
         {16383, -8191, 32767, -32767, 0, 32767},
         {0.5, -0.25, 1.5, -2.0, 0.0, 1.0}},
        {AV_SAMPLE_FMT_DBL,
         {0.5, -0.25, 1.5, -2.0, 0.001, -1.0},
         {16383, -8191, 32767, -32767, 32, -32767},
         {0.5, -0.25, 1.5, -2.0, 0.001, -1.0}},
    };
    return table;
}

// Output bytes per sample for a packed input format.
int outBytes(AVSampleFormat packed, bool floatMode) {
    if (packed == AV_SAMPLE_FMT_U8) return 1;
    if (packed == AV_SAMPLE_FMT_S16) return 2;
    return floatMode ? 4 : 2;
}

// The value an output sample holds, read by its size.
double outputSample(const uint8_t* data, int bytes, int64_t index) {
    switch (bytes) {
        case 1: return data[index];
        case 2: {
            int16_t v;
            std::memcpy(&v, data + index * 2, 2);
            return v;
        }
        default: {
            float v;
            std::memcpy(&v, data + index * 4, 4);
            return v;
        }
    }
}

// Every PCM format, packed and planar, mono, stereo and 5.1, in both modes:
// sample-exact against the table. In 16-bit mode 5.1 keeps its first two
// channels.
TEST(AVSampleConverter, EveryFormatLayoutAndModeMatchesTheTable) {
    constexpr int kSamples = 6;
    for (const Row& row : rows()) {
        for (bool planar : {false, true}) {
            const AVSampleFormat format = planar ? av_get_planar_sample_fmt(row.packed) : row.packed;
            for (int channels : {1, 2, 6}) {
                for (bool floatMode : {false, true}) {
                    SCOPED_TRACE(std::string(av_get_sample_fmt_name(format)) + " channels " + std::to_string(channels) +
                                 (floatMode ? " float mode" : " 16-bit mode"));
                    // Each channel of each sample gets a different table value.
                    auto pick = [&](int s, int c) { return (s * channels + c) % 6; };
                    const auto holder = SoundFrames::makeFrame(format, channels, kSamples, 8000,
                                                               [&](int s, int c) { return row.in[pick(s, c)]; });
                    std::vector<uint8_t> scratch;
                    const AVSampleConverter::Block block = AVSampleConverter::convert(holder->frame(), floatMode, scratch);

                    const int outChannels = floatMode ? channels : std::min(channels, 2);
                    const int bytes = outBytes(row.packed, floatMode);
                    ASSERT_EQ(block.channels, outChannels);
                    ASSERT_EQ(block.bytesPerSample, bytes);
                    ASSERT_EQ(block.samples, kSamples);
                    ASSERT_EQ(block.bytes(), int64_t(outChannels) * bytes * kSamples);
                    const std::vector<double>& expected = floatMode ? row.outFloat : row.out16;
                    for (int s = 0; s < kSamples; ++s)
                        for (int c = 0; c < outChannels; ++c) {
                            const double want = bytes == 4 ? double(float(expected[pick(s, c)])) : expected[pick(s, c)];
                            EXPECT_EQ(outputSample(block.data, bytes, int64_t(s) * outChannels + c), want)
                                << "sample " << s << " channel " << c;
                        }
                }
            }
        }
    }
}

// The decoded frame is only read: a block queued again after a stop must
// sound as the first time, not be converted a second time.
TEST(AVSampleConverter, LeavesTheFrameAsDecodedAndConvertsAgainTheSame) {
    for (AVSampleFormat format : {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_FLTP,
                                  AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_U8}) {
        for (bool floatMode : {false, true}) {
            SCOPED_TRACE(std::string(av_get_sample_fmt_name(format)) + (floatMode ? " float" : " 16-bit"));
            const auto holder = SoundFrames::makeFrame(format, 2, 64, 8000, [&](int s, int c) {
                const double x = std::sin(s * 0.3 + c) * 0.9;
                if (format == AV_SAMPLE_FMT_S32) return x * 2147483647.0;
                if (format == AV_SAMPLE_FMT_S16) return x * 32767.0;
                if (format == AV_SAMPLE_FMT_U8) return 128.0 + x * 127.0;
                return x;
            });
            const std::vector<uint8_t> decoded = SoundFrames::frameBytes(holder->frame());
            std::vector<uint8_t> scratch;
            const auto first = AVSampleConverter::convert(holder->frame(), floatMode, scratch);
            const std::vector<uint8_t> once(first.data, first.data + first.bytes());
            EXPECT_EQ(SoundFrames::frameBytes(holder->frame()), decoded);
            std::vector<uint8_t> otherScratch;
            const auto second = AVSampleConverter::convert(holder->frame(), floatMode, otherScratch);
            EXPECT_EQ(std::vector<uint8_t>(second.data, second.data + second.bytes()), once);
        }
    }
}

// Samples beyond full scale saturate instead of wrapping to the other sign;
// a NaN (a broken decoder) is silence.
TEST(AVSampleConverter, OverRangeFloatsClampInSixteenBitMode) {
    const std::vector<double> in = {1.0000001, -1.0000001, 3.0, -3.0, HUGE_VAL, -HUGE_VAL, kNaN, 0.99999};
    const std::vector<int16_t> want = {32767, -32767, 32767, -32767, 32767, -32767, 0, 32766};
    for (AVSampleFormat format : {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_DBLP}) {
        SCOPED_TRACE(av_get_sample_fmt_name(format));
        const auto holder =
            SoundFrames::makeFrame(format, 1, int(in.size()), 8000, [&](int s, int) { return in[size_t(s)]; });
        std::vector<uint8_t> scratch;
        const auto block = AVSampleConverter::convert(holder->frame(), false, scratch);
        EXPECT_EQ(SoundFrames::asInt16(block.data, size_t(block.bytes())), want);
    }
}

TEST(AVSampleConverter, SixtyFourBitIntegersAreRefusedWithTheirFormatNumber) {
    for (AVSampleFormat format : {AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_S64P}) {
        for (bool floatMode : {false, true}) {
            const auto holder = SoundFrames::makeFrame(format, 2, 4, 8000, [](int, int) { return 1.0; });
            std::vector<uint8_t> scratch;
            const Kolm::Error error =
                TestSupport::thrown([&] { AVSampleConverter::convert(holder->frame(), floatMode, scratch); });
            EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
            EXPECT_EQ(error.text().toStdString(), "Sound format is not supported : " + std::to_string(int(format)));
        }
    }
}

// Channel counts without an output layout of their own keep the front pair
// in float mode too, instead of failing the whole movie.
TEST(AVSampleConverter, ChannelCountsWithoutALayoutKeepTheFrontPair) {
    const std::vector<std::pair<int, int>> floatMode = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 2},
                                                         {6, 6}, {7, 7}, {8, 8}, {10, 2}};
    for (const auto& [in, out] : floatMode) {
        EXPECT_EQ(AVSampleConverter::outputChannels(in, true), out) << in;
        EXPECT_EQ(AVSampleConverter::outputChannels(in, false), std::min(in, 2)) << in;
    }
    const auto holder = SoundFrames::makeFrame(AV_SAMPLE_FMT_FLTP, 5, 3, 8000, [](int s, int c) { return 0.125 * (c + 1) - 0.5 * s; });
    std::vector<uint8_t> scratch;
    const auto block = AVSampleConverter::convert(holder->frame(), true, scratch);
    ASSERT_EQ(block.channels, 2);
    std::vector<float> got(6);
    std::memcpy(got.data(), block.data, 24);
    EXPECT_EQ(got, (std::vector<float>{0.125f, 0.25f, -0.375f, -0.25f, -0.875f, -0.75f}));
}

TEST(AVSampleConverter, SilenceOfUnsignedEightBitIsTheMidValue) {
    EXPECT_EQ(AVSampleConverter::silenceByte(1), 0x80);
    EXPECT_EQ(AVSampleConverter::silenceByte(2), 0x00);
    EXPECT_EQ(AVSampleConverter::silenceByte(4), 0x00);
}

}  // namespace
