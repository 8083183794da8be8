// The sound of movie file objects, heard through OpenAL's wave-file backend:
// each test sends its process's sound to a WAV file (set up before the first
// OpenAL call; every test runs in a process of its own), plays, closes the
// files so the device finishes the WAV, and reads back pitch, level and the
// beeps of the fixtures. Playback runs in real time: the files are short.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/AVAudioPlayer.h"
#include "engine/pipeline/AVMedia.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Error.h"
#include "tests/support/SoundFixtures.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;
using SoundFixtures::Capture;
using SoundFixtures::WaveBackend;
using TestSupport::thrown;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The analysis itself, on files ffmpeg wrote (5.1 float is written in the
// extensible WAV layout the backend uses) and sox measured

TEST(AVMediaSound, CaptureAnalysisAgreesWithFfmpegAndSox) {
    const Capture surround = Capture::read(SoundFixtures::pcmSound("flt", "5.1", 0.5));
    ASSERT_EQ(surround.channels.size(), 6u);
    EXPECT_TRUE(surround.isFloat);
    for (int ch = 0; ch < 6; ++ch) {
        EXPECT_NEAR(surround.frequency(ch, 0, surround.frames()), SoundFixtures::channelHz(ch), 0.1);
        EXPECT_NEAR(surround.peak(ch, 0, surround.frames()), SoundFixtures::kPcmLevel, 0.001);
    }
    const std::string beeping = SoundFixtures::beepSound("beep-3s.wav", 3.0);
    const Capture beeps = Capture::read(beeping);
    const std::vector<double> onsets = beeps.onsets(0, SoundFixtures::kBeepHz, SoundFixtures::kBeepLevel * 0.5);
    ASSERT_EQ(onsets.size(), 3u);
    for (size_t k = 1; k < 3; ++k) EXPECT_NEAR(onsets[k], double(k), 0.001);
    // sox's peak of the same file.
    const std::string stat = MovieFixtures::shellOutput("sox '" + beeping + "' -n stat 2>&1");
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(beeps.peak(0, 0, beeps.frames()), std::stod(stat.substr(at + 18)), 1e-3);
}

// ---------------------------------------------------------------------------
// Helpers

Kolm::Ref<AVMedia> openMedia(const std::string& path, const std::string& options = "") {
    return Kolm::Ref<AVMedia>(new AVMedia(Kolm::Path(Kolm::String(path.c_str())), Kolm::String(options.c_str())));
}

bool waitUntil(const std::function<bool()>& condition, double seconds = 20.0) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Plays until the clock passes `until` (stream seconds).
void playUntil(IController& clock, double until) {
    clock.play();
    ASSERT_TRUE(waitUntil([&] { return clock.now() >= until; })) << "the clock stands at " << clock.now();
}

// The beep onsets of a capture, relative to where its sound starts.
std::vector<double> beepsFromStart(const Capture& c) {
    const double start = double(c.soundingSpan().first) / c.rate;
    std::vector<double> onsets = c.onsets(0, SoundFixtures::kBeepHz, SoundFixtures::kBeepLevel * 0.5);
    for (double& t : onsets) t -= start;
    return onsets;
}

// ---------------------------------------------------------------------------
// Every PCM sample format and layout, in float and in 16-bit output

struct PcmCase {
    const char* sampleFormat;
    const char* layout;
    bool sixteenBit;  // the player's forced 16-bit stereo mode
};

std::string caseName(const testing::TestParamInfo<PcmCase>& info) {
    std::string layout = info.param.layout;
    if (layout == "5.1") layout = "surround";
    return std::string(info.param.sampleFormat) + "_" + layout + (info.param.sixteenBit ? "_16bit" : "_float");
}

std::vector<PcmCase> pcmCases() {
    std::vector<PcmCase> cases;
    for (bool sixteen : {false, true}) {
        for (const SoundFixtures::PcmKind& kind : SoundFixtures::pcmKinds()) cases.push_back({kind.sampleFormat, "stereo", sixteen});
        // Mono and 5.1 through a packed and two planar paths.
        for (const char* format : {"s16", "s32p", "fltp"}) {
            cases.push_back({format, "mono", sixteen});
            cases.push_back({format, "5.1", sixteen});
        }
    }
    return cases;
}

class PcmPlayback : public testing::TestWithParam<PcmCase> {};

// The amplitude of every input channel's tone in every output channel, in
// the middle of what was heard.
std::vector<std::vector<double>> mixMatrix(const Capture& capture, int inputs) {
    const auto span = capture.soundingSpan();
    std::vector<std::vector<double>> matrix(capture.channels.size(), std::vector<double>(size_t(inputs)));
    for (size_t out = 0; out < capture.channels.size(); ++out)
        for (int in = 0; in < inputs; ++in)
            matrix[out][size_t(in)] = capture.toneAmplitude(int(out), SoundFixtures::channelHz(in),
                                                            (span.first + span.second) / 2, size_t(capture.rate / 10));
    return matrix;
}

TEST_P(PcmPlayback, MixesEveryChannelAsOpenALDoesFloatSamples) {
    const PcmCase& c = GetParam();
    const int inputs = SoundFixtures::layoutChannels(c.layout);
    // 5.1 in float mode goes to a 5.1 device, where every input channel can
    // be found again; 16-bit mode keeps the front pair only.
    const bool surroundOut = inputs == 6 && !c.sixteenBit;
    const WaveBackend backend(surroundOut ? "surround51rear" : "stereo");
    backend.useInThisProcess();
    const double seconds = 0.4;
    const std::string file = SoundFixtures::pcmSound(c.sampleFormat, c.layout, seconds);
    {
        Kolm::Ref<AVMedia> media = openMedia(file);
        ASSERT_EQ(media->mediaType(), IMediaFile::MediaSound);
        ASSERT_NE(media->audioPlayer(), nullptr);
        if (c.sixteenBit) media->audioPlayer()->setOutputFormats(AVAudioPlayer::OutputFormats::Stereo16);
        Kolm::Ref<IController> clock = media->controller();
        playUntil(*clock, seconds + 0.1);
        clock->stop();
    }
    const Capture heard = Capture::read(backend.wavPath());
    const auto span = heard.soundingSpan();
    ASSERT_GT(span.second, span.first) << "nothing was heard";
    EXPECT_NEAR(double(span.second - span.first) / heard.rate, seconds, 0.03);
    const size_t from = span.first + size_t(0.05 * heard.rate), to = span.second - size_t(0.05 * heard.rate);
    for (size_t ch = 0; ch < heard.channels.size(); ++ch) EXPECT_LT(heard.peak(int(ch), from, to), 0.8);

    // The oracle: the same tones as float samples straight on OpenAL (in
    // 16-bit mode the front pair that mode keeps).
    const int referenceInputs = c.sixteenBit && inputs > 2 ? 2 : inputs;
    SoundFixtures::playReference(referenceInputs, seconds);
    const Capture reference = Capture::read(backend.wavPath());
    const auto want = mixMatrix(reference, inputs), got = mixMatrix(heard, inputs);
    ASSERT_EQ(got.size(), want.size());
    for (size_t out = 0; out < want.size(); ++out)
        for (int in = 0; in < inputs; ++in)
            EXPECT_NEAR(got[out][size_t(in)], want[out][size_t(in)], 0.02) << "input " << in << " in output " << out;
    // The mix is not silence everywhere: the front pair carries the front
    // channels' tones.
    EXPECT_GT(got[0][0], 0.2);
}

INSTANTIATE_TEST_SUITE_P(AVMediaSound, PcmPlayback, testing::ValuesIn(pcmCases()), caseName);

// Float sound beyond full scale is clipped, never wrapped round to the other
// end (a 16-bit conversion without a limit turns 1.25 into -0.75). One
// process reads one OpenAL configuration: a case per mode.
class FloatClipping : public testing::TestWithParam<bool> {};

TEST_P(FloatClipping, BeyondFullScaleClipsAndNeverWraps) {
    const WaveBackend backend;
    backend.useInThisProcess();
    const std::string file = SoundFixtures::pcmSound("flt", "stereo", 0.4, 2.5);  // peaks at 1.25
    {
        Kolm::Ref<AVMedia> media = openMedia(file);
        if (GetParam()) media->audioPlayer()->setOutputFormats(AVAudioPlayer::OutputFormats::Stereo16);
        Kolm::Ref<IController> clock = media->controller();
        playUntil(*clock, 0.5);
        clock->stop();
    }
    const Capture capture = Capture::read(backend.wavPath());
    const auto span = capture.soundingSpan();
    ASSERT_GT(span.second, span.first);
    for (int ch = 0; ch < 2; ++ch) {
        // Clipped at full scale, and no sample leaps across the range.
        EXPECT_GT(capture.peak(ch, span.first, span.second), 0.99);
        EXPECT_EQ(capture.jumps(ch, span.first, span.second, 0.5), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(AVMediaSound, FloatClipping, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "sixteenBit" : "float"; });

TEST(AVMediaSound, VolumeScalesTheLevel) {
    const WaveBackend backend;
    backend.useInThisProcess();
    const std::string file = SoundFixtures::pcmSound("s16", "stereo", 0.4);
    {
        Kolm::Ref<AVMedia> media = openMedia(file);
        EXPECT_EQ(media->soundVolume(), 1.0);
        media->setSoundVolume(0.25);
        EXPECT_EQ(media->soundVolume(), 0.25);
        Kolm::Ref<IController> clock = media->controller();
        playUntil(*clock, 0.5);
        clock->stop();
    }
    const Capture capture = Capture::read(backend.wavPath());
    const auto span = capture.soundingSpan(0.005);
    ASSERT_GT(span.second, span.first);
    EXPECT_NEAR(capture.peak(0, span.first, span.second), 0.25 * SoundFixtures::kPcmLevel, 0.01);
}

// ---------------------------------------------------------------------------
// Stopping, seeking and several files

// The backend starts a new WAV each time the device starts again (after a
// stop released the last context): the capture holds the sound after the
// last start, whose beeps tell where it resumed.
TEST(AVMediaSound, PlayAfterStopResumesWhereTheClockStopped) {
    const WaveBackend backend;
    backend.useInThisProcess();
    const std::string movie = SoundFixtures::beepMovie("beep-4s.mkv", 4.0);
    double stoppedAt = 0;
    {
        Kolm::Ref<AVMedia> media = openMedia(movie);
        Kolm::Ref<IController> clock = media->controller();
        playUntil(*clock, 1.3);
        clock->stop();
        stoppedAt = clock->now();
        playUntil(*clock, 3.5);
        clock->stop();
    }
    const Capture capture = Capture::read(backend.wavPath());
    const std::vector<double> beeps = beepsFromStart(capture);
    // The beeps of seconds 2 and 3, and nothing left over from before.
    ASSERT_EQ(beeps.size(), 2u) << capture.seconds();
    EXPECT_NEAR(beeps[0], 2.0 - stoppedAt, 0.015);
    EXPECT_NEAR(beeps[1], 3.0 - stoppedAt, 0.015);
    const auto span = capture.soundingSpan();
    EXPECT_EQ(capture.jumps(0, span.first, span.second, 0.45), 0u);
}

TEST(AVMediaSound, SeekWhilePlayingGoesOnFromTheTarget) {
    const WaveBackend backend;
    backend.useInThisProcess();
    const std::string movie = SoundFixtures::beepMovie("beep-6s.mkv", 6.0);
    {
        Kolm::Ref<AVMedia> media = openMedia(movie);
        Kolm::Ref<IController> clock = media->controller();
        playUntil(*clock, 1.3);
        clock->seek(3.6);  // stops the clock there
        EXPECT_FALSE(clock->isPlaying());
        playUntil(*clock, 5.5);
        clock->stop();
    }
    const Capture capture = Capture::read(backend.wavPath());
    const std::vector<double> beeps = beepsFromStart(capture);
    ASSERT_EQ(beeps.size(), 2u) << capture.seconds();
    EXPECT_NEAR(beeps[0], 0.4, 0.015);
    EXPECT_NEAR(beeps[1], 1.4, 0.015);
    const auto span = capture.soundingSpan();
    EXPECT_EQ(capture.jumps(0, span.first, span.second, 0.45), 0u);
    // The tone between the beeps is the file's. The beeps are counted from
    // where the sound starts, which a slow machine places later in the file.
    const double start = double(span.first) / capture.rate;
    EXPECT_NEAR(capture.frequency(0, capture.at(start + beeps[0] + 0.2), capture.at(start + beeps[1] - 0.1)),
                SoundFixtures::kToneHz, 2.0);
}

// Two movies on one synchronizer: one plays on the wave file, the other on
// the null device (two wave devices would write one file). Closing the
// null one leaves the other playing, its sound unbroken.
TEST(AVMediaSound, ClosingOneOfTwoSynchronizedMoviesKeepsTheOthersSound) {
    const WaveBackend backend;
    backend.useInThisProcess();
    // The null backend as well, reachable by its name.
    setenv("ALSOFT_DRIVERS", "wave,null", 1);
    const std::string movie = SoundFixtures::beepMovie("beep-4s.mkv", 4.0);
    Kolm::Ref<IController> sync(new Controller);
    {
        Kolm::Ref<AVMedia> heard = openMedia(movie);
        Kolm::Ref<AVMedia> other = openMedia(movie, "a_device=No Output");
        heard->setController(sync);
        other->setController(sync);
        sync->play();
        ASSERT_TRUE(waitUntil([&] { return sync->now() >= 1.5; }));
        other = nullptr;
        EXPECT_TRUE(sync->isPlaying());
        ASSERT_TRUE(waitUntil([&] { return sync->now() >= 3.9; }));
        sync->stop();
    }
    const Capture capture = Capture::read(backend.wavPath());
    const std::vector<double> beeps = beepsFromStart(capture);
    ASSERT_EQ(beeps.size(), 4u) << capture.seconds();
    for (size_t k = 1; k < beeps.size(); ++k) EXPECT_NEAR(beeps[k] - beeps[k - 1], 1.0, 0.01);
    const auto span = capture.soundingSpan();
    EXPECT_GT(double(span.second - span.first) / capture.rate, 3.85);
    EXPECT_EQ(capture.jumps(0, span.first, span.second, 0.45), 0u);
}

// ---------------------------------------------------------------------------
// No sound device

TEST(AVMediaSound, WithoutADeviceAMoviePlaysItsPicturesAndSoundAloneFails) {
    setenv("ALSOFT_DRIVERS", "nonexistent", 1);
    unsetenv("ALSOFT_CONF");
    const std::string movie = SoundFixtures::beepMovie("beep-2s.mkv", 2.0);
    Kolm::Ref<AVMedia> media = openMedia(movie);
    EXPECT_EQ(media->mediaType(), IMediaFile::MediaMovie);
    EXPECT_EQ(media->soundVolume(), 0.0);
    media->setSoundVolume(0.5);  // nothing to set, nothing to fail
    Kolm::Ref<IController> clock = media->controller();
    clock->play();
    int shown = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (media->transferBegin()) ++shown;
        return clock->now() >= 0.5;
    }));
    clock->stop();
    EXPECT_GE(shown, 10);

    const std::string sound = SoundFixtures::beepSound("beep-2s.wav", 2.0);
    const Kolm::Error error = thrown([&] { openMedia(sound); });
    EXPECT_NE(error.code(), 0);
    EXPECT_NE(std::string(error.what()).find("alcOpenDevice"), std::string::npos) << error.what();
    // The same for a device that does not exist, by name.
    const Kolm::Error named = thrown([&] { openMedia(sound, "a_device=no such device"); });
    EXPECT_NE(std::string(named.what()).find("no such device"), std::string::npos) << named.what();
    EXPECT_EQ(openMedia(movie, "a_device=no such device")->mediaType(), IMediaFile::MediaMovie);
}

}  // namespace
