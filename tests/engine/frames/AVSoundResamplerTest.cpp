#include "engine/frames/AVSoundResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/engine/audio/SoundFrames.h"
#include "tests/support/Thrown.h"

using namespace Pelto;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A block of a 440 Hz tone of `samples` at `rate`, continuing the tone from
// `start` seconds (so joined blocks make one steady tone), on `channels`.
Kolm::Ref<AVPictureHolder> toneBlock(AVSampleFormat format, int channels, int rate, double start, int samples) {
    return SoundFrames::makeFrame(format, channels, samples, rate, [=](int s, int) {
        return 0.5 * std::sin(2 * kPi * 440.0 * (start + double(s) / rate));
    });
}

// Channel 0 of a float block.
void appendChannel0(const AVFrame* f, std::vector<double>& out) {
    const bool planar = av_sample_fmt_is_planar(AVSampleFormat(f->format)) != 0;
    const float* data = reinterpret_cast<const float*>(f->extended_data[0]);
    const int step = planar ? 1 : f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; ++i) out.push_back(data[i * step]);
}

// Blocks that change rate and channels midway come out in the first block's
// format as one steady tone on one time line: each block starts where the one
// before ended, blocks of the format pass untouched, and a stamp that steps
// back (a chained file's next link) continues the time line.
TEST(AVSoundResampler, ChangingBlocksBecomeOneToneInTheFirstFormat) {
    struct In {
        int rate, channels;
        double stamp;  // as the file says
    };
    // 1024-sample blocks: 44.1 kHz mono, then 22.05 kHz stereo stamped from
    // zero again, then 44.1 kHz mono once more.
    std::vector<In> blocks;
    double t = 0.0;
    for (int i = 0; i < 10; ++i, t += 1024.0 / 44100) blocks.push_back({44100, 1, t});
    for (int i = 0; i < 10; ++i) blocks.push_back({22050, 2, i * 1024.0 / 22050});
    for (int i = 0; i < 5; ++i) blocks.push_back({44100, 1, 0.5 + i * 1024.0 / 44100});

    AVSoundResampler stage;
    std::vector<double> samples;
    double toneTime = 0.0;  // the time of the tone each input block continues
    double expectedStart = 0.0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const In& b = blocks[i];
        const Kolm::Ref<AVPictureHolder> in = toneBlock(AV_SAMPLE_FMT_FLTP, b.channels, b.rate, toneTime, 1024);
        toneTime += 1024.0 / b.rate;
        const AVSoundResampler::Block out = stage.convert(in, b.stamp);
        ASSERT_TRUE(out.frame) << "block " << i;
        const AVFrame* f = out.frame->frame();
        EXPECT_EQ(f->sample_rate, 44100) << "block " << i;
        EXPECT_EQ(f->ch_layout.nb_channels, 1) << "block " << i;
        EXPECT_EQ(f->format, AV_SAMPLE_FMT_FLTP) << "block " << i;
        if (i < 10) {
            EXPECT_EQ(out.frame.get(), in.get()) << "a block in the format is not copied";
        }
        EXPECT_NEAR(out.time, expectedStart, 1.5 / 44100) << "block " << i;
        EXPECT_NEAR(out.duration, double(f->nb_samples) / 44100, 1e-9);
        expectedStart = out.time + out.duration;
        appendChannel0(f, samples);
    }
    const AVSoundResampler::Block rest = stage.flush();
    if (rest.frame) appendChannel0(rest.frame->frame(), samples);

    // 15 blocks of 44.1 kHz and 10 of 22.05 kHz: 0.81 s. The resampler's
    // filter may hold a few samples over, never a block.
    const size_t back = 10 * 1024 + 10 * 2048;  // where the last change is
    EXPECT_NEAR(double(samples.size()), double(back + 5 * 1024), 40);
    // One tone throughout: x[n] = 2 cos(w) x[n-1] - x[n-2] holds for a pure
    // tone, and a lost, repeated or mis-pitched stretch breaks it. The
    // filter starts and ends a run with no neighbours to look at, so the
    // few samples where it does are left out, as they are when ffmpeg
    // rebuilds its filters at a change.
    auto nearChange = [&](size_t n) {
        return (n >= 10240 - 32 && n < 10240 + 32) || (n >= back - 32 && n < back + 32);
    };
    const double k = 2 * std::cos(2 * kPi * 440.0 / 44100);
    double worst = 0;
    size_t where = 0;
    for (size_t n = 2; n < samples.size(); ++n) {
        if (nearChange(n)) continue;
        const double e = std::fabs(samples[n] - k * samples[n - 1] + samples[n - 2]);
        if (e > worst) worst = e, where = n;
    }
    EXPECT_LT(worst, 0.01) << "at sample " << where;
}

// After a jump (reset) the time line starts where the stamp says; the
// writer's unstamped blocks (NaN) continue whatever ran; a block without
// sound is refused.
TEST(AVSoundResampler, JumpsUnstampedBlocksAndRefusals) {
    AVSoundResampler stage;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    stage.setTarget(stereo, 48000, AV_SAMPLE_FMT_S16);
    EXPECT_NE(stage.convert(toneBlock(AV_SAMPLE_FMT_FLTP, 2, 48000, 0, 960), 5.0).frame, nullptr);
    stage.reset();
    EXPECT_DOUBLE_EQ(stage.convert(toneBlock(AV_SAMPLE_FMT_S16, 2, 48000, 0, 960), 1.0).time, 1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const AVSoundResampler::Block a = stage.convert(toneBlock(AV_SAMPLE_FMT_FLT, 1, 44100, 0, 441), nan);
    const AVSoundResampler::Block b = stage.convert(toneBlock(AV_SAMPLE_FMT_FLT, 1, 44100, 0, 441), nan);
    ASSERT_TRUE(a.frame && b.frame);
    // The second block has the first one's held-back samples: together they
    // are the 960 samples 882 at 44.1 kHz make, less what the filter holds.
    const int both = a.frame->frame()->nb_samples + b.frame->frame()->nb_samples;
    EXPECT_NEAR(both, 960, 40);

    const Kolm::Ref<AVPictureHolder> empty = AVFrameHolder::factoryBlankFrame();
    EXPECT_EQ(TestSupport::thrown([&] { stage.convert(empty, 0.0); }).code(), Kolm::Error::InvalidArgument);
    AVChannelLayout none{};
    EXPECT_EQ(TestSupport::thrown([&] { stage.setTarget(none, 48000, AV_SAMPLE_FMT_S16); }).code(),
              Kolm::Error::InvalidArgument);
}

}  // namespace
