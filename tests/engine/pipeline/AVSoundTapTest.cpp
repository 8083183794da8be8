// Reading a file's decoded sound through ISoundReader ("a_read=1"), checked
// against what the ffmpeg CLI decodes from the same file: every sample, in
// order, whatever the host interleaves with it.
#include "engine/pipeline/AVSoundTap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "engine/interface/ISoundReader.h"
#include "engine/pipeline/AVMedia.h"
#include "engine/pipeline/AVReader.h"
#include "foundation/base/Error.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/SoundFixtures.h"
#include "tests/support/Thrown.h"

namespace {

using SoundFixtures::ffmpegChannel0;

using namespace Pelto;
using TestSupport::thrown;

constexpr double kInf = std::numeric_limits<double>::infinity();

Kolm::Ref<AVMedia> openMedia(const std::string& path, const std::string& options) {
    return Kolm::Ref<AVMedia>(new AVMedia(Kolm::Path(Kolm::String(path.c_str())), Kolm::String(options.c_str())));
}

// Channel 0 of a block, as floats in [-1, 1].
void appendChannel0(const Kolm::Ref<IFrame>& block, std::vector<float>& out) {
    const Kolm::Ref<AVPictureHolder> holder = block.cast<AVPictureHolder>();
    ASSERT_TRUE(holder);
    const AVFrame* f = holder->frame();
    const AVSampleFormat format = AVSampleFormat(f->format);
    const int step = av_sample_fmt_is_planar(format) ? 1 : f->ch_layout.nb_channels;
    const uint8_t* d = f->extended_data[0];
    for (int i = 0; i < f->nb_samples; ++i) {
        const int k = i * step;
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8: out.push_back(float((int(d[k]) - 128) / 128.0)); break;
            case AV_SAMPLE_FMT_S16: out.push_back(float(reinterpret_cast<const int16_t*>(d)[k] / 32768.0)); break;
            case AV_SAMPLE_FMT_S32: out.push_back(float(reinterpret_cast<const int32_t*>(d)[k] / 2147483648.0)); break;
            case AV_SAMPLE_FMT_FLT: out.push_back(reinterpret_cast<const float*>(d)[k]); break;
            case AV_SAMPLE_FMT_DBL: out.push_back(float(reinterpret_cast<const double*>(d)[k])); break;
            default: FAIL() << "sample format " << av_get_sample_fmt_name(format);
        }
    }
}

// Reads until `until` (or the end); the samples of channel 0.
std::vector<float> readAll(ISoundReader& sound, double until = kInf) {
    std::vector<float> samples;
    while (Kolm::Ref<IFrame> block = sound.readSound(until)) appendChannel0(block, samples);
    return samples;
}

// The largest difference between two runs of samples of the same length.
double worstDifference(const std::vector<float>& a, const std::vector<float>& b, size_t* where) {
    double worst = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const double d = std::fabs(double(a[i]) - double(b[i]));
        if (d > worst) worst = d, *where = i;
    }
    return worst;
}

std::string aacMovie() {
    return SoundFixtures::beepMovie("sound-read-aac.mkv", 4.0, "192x108", 25,
                                    "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac");
}

std::string pcmMovie() { return SoundFixtures::beepMovie("sound-read-pcm.mov", 4.0); }

// ---------------------------------------------------------------------------

// The sound alone, read to its end: sample for sample what ffmpeg decodes,
// in every sample format and layout a decoder hands out, and through a
// codec that needs draining at the end.
TEST(AVSoundTap, ReadsEverySampleFfmpegDecodes) {
    const std::vector<std::string> files = {
        SoundFixtures::pcmSound("u8", "mono"),   SoundFixtures::pcmSound("s32", "5.1"),
        SoundFixtures::pcmSound("fltp", "stereo"), SoundFixtures::pcmSound("s16p", "stereo"),
        SoundFixtures::beepSound("sound-read.m4a", 2.0, "-c:a aac"), aacMovie(), pcmMovie(),
    };
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const Kolm::Ref<AVMedia> media = openMedia(path, "a_read=1");
        ASSERT_TRUE(media->soundReadable());
        const std::vector<float> got = readAll(*media);
        const std::vector<float> want = ffmpegChannel0(path);
        ASSERT_GT(want.size(), 1000u);
        EXPECT_EQ(got.size(), want.size());
        size_t where = 0;
        EXPECT_LT(worstDifference(got, want, &where), 1e-4) << "at sample " << where;
        // At the end the reader says so, again and again.
        EXPECT_FALSE(media->readSound(kInf));
        EXPECT_EQ(media->soundReadyUntil(), kInf);
    }
}

// A host that loads each picture and then takes the sound decoded with it:
// the same samples as reading the sound alone, the reader never jumps for
// the sound, and the tap never holds more than the stretch between a
// picture and the sound stored beside it.
TEST(AVSoundTap, PicturesAndSoundInterleavedReadEverythingOnce) {
    for (const std::string& path : {aacMovie(), pcmMovie()}) {
        SCOPED_TRACE(path);
        const std::vector<float> alone = readAll(*openMedia(path, "a_read=1"));
        const Kolm::Ref<AVMedia> media = openMedia(path, "a_read=1;v_index=1;cacheMax=0.25;v_cacheBackward=0");
        const int64_t frames = media->indexedFrameCount();
        ASSERT_EQ(frames, 100);
        std::vector<float> got;
        double mostHeld = 0.0;
        const int seeksAtStart = media->reader()->containerSeekCount();
        for (int64_t n = 0; n < frames; ++n) {
            ASSERT_TRUE(media->loadFrame(int(n)));
            mostHeld = std::max(mostHeld, media->soundTap()->heldSeconds());
            const double end = media->indexedFrameTime(n) + media->indexedFrameDuration(n);
            std::vector<float> part = readAll(*media, std::min(end, media->soundReadyUntil()));
            got.insert(got.end(), part.begin(), part.end());
        }
        // Pictures decoded in order never needed a jump, nor did the sound.
        EXPECT_EQ(media->reader()->containerSeekCount(), seeksAtStart);
        std::vector<float> rest = readAll(*media);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_LT(mostHeld, 1.0);
        ASSERT_EQ(got.size(), alone.size());
        size_t where = 0;
        EXPECT_EQ(worstDifference(got, alone, &where), 0.0) << "at sample " << where;
    }
}

// A host that loads every picture first and reads the sound afterwards: the
// window bounds what is kept, and the sound left out is fetched again.
TEST(AVSoundTap, AWindowBoundsMemoryAndWhatItLeftOutIsFetchedAgain) {
    const std::string path = pcmMovie();
    const std::vector<float> alone = readAll(*openMedia(path, "a_read=1"));
    const Kolm::Ref<AVMedia> media = openMedia(path, "a_read=1;a_readWindow=1;v_index=1");
    for (int n = 0; n < 100; ++n) ASSERT_TRUE(media->loadFrame(n));
    // The window, and at most the one block that reaches past its end.
    EXPECT_LE(media->soundTap()->heldSeconds(), 1.05);
    media->soundSeek(0.0);
    const std::vector<float> got = readAll(*media);
    ASSERT_EQ(got.size(), alone.size());
    size_t where = 0;
    EXPECT_EQ(worstDifference(got, alone, &where), 0.0) << "at sample " << where;
    // And pictures still come right after the sound reading moved the file.
    ASSERT_TRUE(media->loadFrame(10));
}

// A read position set anywhere: the blocks start there to the sample, also
// after a jump of the pictures to a later place and back.
TEST(AVSoundTap, SeekStartsAtTheSample) {
    const std::string path = pcmMovie();
    const std::vector<float> alone = ffmpegChannel0(path);
    const int rate = 48000;
    const Kolm::Ref<AVMedia> media = openMedia(path, "a_read=1;v_index=1");
    struct Step {
        double from, to;
        int picture;  // loaded first; -1 none
    };
    for (const Step& s : {Step{1.5, 2.0, -1}, Step{0.25, 0.5, 80}, Step{3.0, 3.1, 75}, Step{0.0, 0.1, 0}}) {
        SCOPED_TRACE(s.from);
        if (s.picture >= 0) {
            ASSERT_TRUE(media->loadFrame(s.picture));
        }
        media->soundSeek(s.from);
        const std::vector<float> got = readAll(*media, s.to);
        EXPECT_NEAR(media->soundPosition(), s.to, 1e-9);
        const std::vector<float> want(alone.begin() + long(s.from * rate), alone.begin() + long(s.to * rate));
        ASSERT_EQ(got.size(), want.size());
        size_t where = 0;
        EXPECT_LT(worstDifference(got, want, &where), 1e-4) << "at sample " << where;
    }
}

// Sound that starts after the pictures: the span before it reads as silence,
// so what follows keeps its time.
TEST(AVSoundTap, SoundStartingLateReadsAsSilenceFirst) {
    const std::string path = MovieFixtures::customMovie(
        "sound-read-late.mkv", SoundFixtures::indexPictures(2.0, 25, "192x108") +
                                   " -itsoffset 0.5 -f lavfi -i \"sine=f=440:r=48000:d=1.5\" "
                                   "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a pcm_s16le");
    const Kolm::Ref<AVMedia> media = openMedia(path, "a_read=1;v_index=1");
    ASSERT_TRUE(media->loadFrame(0));
    media->soundSeek(0.0);
    const std::vector<float> got = readAll(*media, 1.0);
    ASSERT_EQ(got.size(), 48000u);
    for (size_t i = 0; i < 23900; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    float loudest = 0.0f;
    for (size_t i = 24100; i < got.size(); ++i) loudest = std::max(loudest, std::fabs(got[i]));
    EXPECT_GT(loudest, 0.1f);
}

// Channel 0 of what ffmpeg decodes from `path`, converted to `rate` and
// `channels` by its own resampler the way a player of the first format
// would have it.
std::vector<float> ffmpegInFormat(const std::string& path, int rate, int channels) {
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ar " + std::to_string(rate) +
                                " -ac " + std::to_string(channels) + " -f f32le -";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::vector<float> samples;
    if (!pipe) return samples;
    std::vector<float> frame(static_cast<size_t>(channels));
    while (std::fread(frame.data(), sizeof(float), frame.size(), pipe) == frame.size()) samples.push_back(frame[0]);
    pclose(pipe);
    return samples;
}

// Sound whose rate or channels change midway is read in the format the
// stream opened with, block after block, as ffmpeg converts it: nothing
// lost at the change, no block in another format (a writer takes one).
TEST(AVSoundTap, SoundWhoseFormatChangesIsReadInTheFirstFormat) {
    struct Case {
        std::string path;
        int rate, channels;
    };
    for (const Case& c : {Case{SoundFixtures::chainedOgg(), 44100, 1}, Case{SoundFixtures::stereoThenSurroundTs(), 48000, 2}}) {
        SCOPED_TRACE(c.path);
        // Where the second part starts: the first part's length as ffmpeg
        // decodes it on its own.
        const size_t change = ffmpegInFormat(SoundFixtures::joinedPart(c.path, 0), c.rate, c.channels).size();
        const Kolm::Ref<AVMedia> media = openMedia(c.path, "a_read=1");
        ASSERT_TRUE(media->soundReadable());
        std::vector<float> got;
        while (Kolm::Ref<IFrame> block = media->readSound(kInf)) {
            const AVFrame* f = block.cast<AVPictureHolder>()->frame();
            ASSERT_EQ(f->sample_rate, c.rate);
            ASSERT_EQ(f->ch_layout.nb_channels, c.channels);
            appendChannel0(block, got);
        }
        const std::vector<float> want = ffmpegInFormat(c.path, c.rate, c.channels);
        ASSERT_GT(change, size_t(c.rate));
        ASSERT_GT(want.size(), change);
        EXPECT_NEAR(double(got.size()), double(want.size()), c.rate * 0.005);
        // Sample for sample away from the change, where the two resamplers
        // may start their filters a few samples apart.
        const size_t margin = size_t(c.rate / 50);
        size_t where = 0;
        const std::vector<float> before(got.begin(), got.begin() + long(std::min(got.size(), change - margin)));
        EXPECT_LT(worstDifference(before, want, &where), 1e-4) << "at sample " << where;
        ASSERT_GT(got.size(), change + margin);
        const std::vector<float> after(got.begin() + long(change + margin), got.end());
        const std::vector<float> wantAfter(want.begin() + long(change + margin), want.end());
        EXPECT_LT(worstDifference(after, wantAfter, &where), 1e-3) << "at sample " << change + margin + where;
    }
}

TEST(AVSoundTap, WithoutTheOptionNothingIsRead) {
    const std::string path = pcmMovie();
    const Kolm::Ref<AVMedia> media = openMedia(path, "v_index=1");
    const Kolm::Ref<ISoundReader> sound = Kolm::Ref<AVMedia>(media).cast<ISoundReader>();
    ASSERT_TRUE(sound);
    EXPECT_FALSE(sound->soundReadable());
    EXPECT_EQ(thrown([&] { sound->readSound(1.0); }).code(), Kolm::Error::ObjectIsClosed);
    EXPECT_EQ(thrown([&] { openMedia(pcmMovie(), "a_read=1")->readSound(std::nan("")); }).code(),
              Kolm::Error::InvalidArgument);
}

}  // namespace
