#include "engine/audio/AVAudioPlayer.h"

#include <gtest/gtest.h>

#include <AL/al.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "tests/engine/audio/RecordingPlayer.h"
#include "tests/engine/audio/SoundFrames.h"
#include "tests/engine/pipeline/QuietRoot.h"
#include "tests/support/StartedLog.h"
#include "tests/support/Thrown.h"

using namespace Pelto;
using AudioTest::RecordingPlayer;
using AudioTest::ScriptedClock;

namespace {

constexpr int kRate = 8000;

// The audio player below a quiet root, with a recording output and a clock
// set by hand; the test plays the reader's part.
class Branch {
public:
    explicit Branch(double cacheMin = 0.1, double cacheMax = 2.0) : clock(new ScriptedClock) {
        clock->setTraceBits(TraceAudioCorrections | TraceCommands);
        root = std::make_unique<PipelineTest::TestRoot>(Kolm::Ref<Controller>(clock));
        auto output = std::make_unique<RecordingPlayer>();
        out = output.get();
        audio = new AVAudioPlayer(root.get(), std::move(output), cacheMin, cacheMax);
        // The core formats: the conversions change the samples, so a block
        // converted twice would show.
        audio->setOutputFormats(AVAudioPlayer::OutputFormats::Stereo16);
    }

    Kolm::Error frame(NodeMsg::Action action, const Kolm::Ref<AVPictureHolder>& holder, double time, double duration) {
        FrameMsg msg(holder, action, time, duration);
        if (action == NodeMsg::Prepare) return root->sendLocalMsg(msg);
        root->postLocalMsg(msg);
        return msg.result;
    }
    void command(NodeMsg::Action action, double time = 0.0) {
        LocalCommandMsg msg(action);
        msg.time = time;
        root->postLocalMsg(msg);
    }

    TestSupport::StartedLog log;
    Kolm::Ref<ScriptedClock> clock;
    std::unique_ptr<PipelineTest::TestRoot> root;
    AVAudioPlayer* audio = nullptr;
    RecordingPlayer* out = nullptr;
};

// Blocks of 0.1 s of stereo float, some samples beyond full scale: each
// conversion to 16 bits changes every byte.
std::vector<Kolm::Ref<AVPictureHolder>> floatBlocks(int count) {
    std::vector<Kolm::Ref<AVPictureHolder>> blocks;
    for (int b = 0; b < count; ++b)
        blocks.push_back(SoundFrames::makeFrame(AV_SAMPLE_FMT_FLT, 2, kRate / 10, kRate, [b](int s, int c) {
            return 1.3 * std::sin(0.01 * (s + 800 * b) + c);
        }));
    return blocks;
}

std::vector<std::vector<uint8_t>> bytesOf(const std::vector<RecordingPlayer::Block>& blocks) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& block : blocks) out.push_back(block.bytes);
    return out;
}

// A mono ramp, every sample different, so a cut shows where it starts.
Kolm::Ref<AVPictureHolder> ramp(AVSampleFormat format, int channels, double seconds) {
    return SoundFrames::makeFrame(format, channels, int(seconds * kRate), kRate, [format](int s, int c) {
        return format == AV_SAMPLE_FMT_U8 ? double((s + c) % 200 + 20) : double(s * 2 + c - 8000);
    });
}

// The corrections against the clock, each with its exact figures: a block
// that ended before the clock is skipped, one that would sound late loses
// its start, one that would sound early gets silence first; a drift of
// exactly the threshold is left alone.
TEST(AVAudioPlayerCorrections, SkipShrinkAndSilenceFollowTheClock) {
    struct Case {
        const char* name;
        AVSampleFormat format;
        int channels;
        double now, ahead, pts, duration;
        int64_t silenceBytes;  // -1: no silence block
        int64_t cutBytes;      // -1: nothing queued at all
        uint8_t silenceByte;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"ended before the clock", AV_SAMPLE_FMT_S16, 1, 2.0, 0.0, 0.5, 1.0, -1, -1, 0, "SKIP sound buffer to now=2, pts=0.5"},
        {"0.3 s late", AV_SAMPLE_FMT_S16, 1, 0.0, 0.3, 0.0, 1.0, -1, 4800, 0, "SHRINK sound buffer rate=70.0"},
        // 32000 x 0.30005 = 9601.6 bytes: cut at a whole stereo sample.
        {"late by a part sample", AV_SAMPLE_FMT_S16, 2, 0.0, 0.30005, 0.0, 1.0, -1, 9600, 0, "SHRINK"},
        {"0.5 s early", AV_SAMPLE_FMT_S16, 1, 0.0, 0.0, 0.5, 0.1, 8000, 0, 0x00, "SILENCE for 0.5 sec"},
        {"0.5 s early, unsigned 8-bit", AV_SAMPLE_FMT_U8, 1, 0.0, 0.0, 0.5, 0.1, 4000, 0, 0x80, "SILENCE"},
        {"exactly 0.1 s late", AV_SAMPLE_FMT_S16, 1, 0.0, 0.1, 0.0, 0.5, -1, 0, 0, nullptr},
        {"exactly 0.1 s early", AV_SAMPLE_FMT_S16, 1, 0.0, 0.0, 0.1, 0.5, -1, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Branch branch;
        branch.out->prepare();
        branch.out->aheadSeconds = c.ahead;
        branch.clock->time = c.now;
        const auto holder = ramp(c.format, c.channels, c.duration);
        const std::vector<uint8_t> decoded = SoundFrames::frameBytes(holder->frame());
        branch.audio->queueALBuffer(*branch.out, holder->frame(), c.pts, c.duration);

        const auto& blocks = branch.out->blocks;
        size_t next = 0;
        if (c.silenceBytes >= 0) {
            ASSERT_GE(blocks.size(), 1u);
            EXPECT_EQ(int64_t(blocks[0].bytes.size()), c.silenceBytes);
            EXPECT_EQ(blocks[0].bytes, std::vector<uint8_t>(size_t(c.silenceBytes), c.silenceByte));
            EXPECT_EQ(blocks[0].format, c.format == AV_SAMPLE_FMT_U8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16);
            next = 1;
        }
        if (c.cutBytes < 0) {
            EXPECT_TRUE(blocks.empty());
        } else {
            ASSERT_EQ(blocks.size(), next + 1);
            EXPECT_EQ(blocks[next].bytes, std::vector<uint8_t>(decoded.begin() + c.cutBytes, decoded.end()));
            EXPECT_EQ(blocks[next].frequency, kRate);
        }
        if (c.trace)
            EXPECT_TRUE(branch.log.saw(c.trace)) << c.trace;
        else
            EXPECT_FALSE(branch.log.saw("SHRINK") || branch.log.saw("SILENCE") || branch.log.saw("SKIP"));
    }
}

// The same cached blocks go out again after every stop and after a seek
// back; each time they must be the same bytes, and the cache must still
// hold them as decoded.
TEST(AVAudioPlayerQueue, StopPlayStopPlayAndSeekQueueTheSameSound) {
    Branch branch;
    const auto frames = floatBlocks(5);
    std::vector<std::vector<uint8_t>> decoded;
    for (const auto& f : frames) decoded.push_back(SoundFrames::frameBytes(f->frame()));
    auto prepareAll = [&](double start) {
        for (size_t i = 0; i < frames.size(); ++i) branch.frame(NodeMsg::Prepare, frames[i], start + 0.1 * double(i), 0.1);
        branch.command(NodeMsg::FinalPrepare);
    };
    prepareAll(0.0);
    const auto first = bytesOf(branch.out->blocks);
    ASSERT_EQ(first.size(), 5u);
    for (const auto& block : first) EXPECT_EQ(block.size(), 800u * 2 * 2);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        branch.clock->running = true;
        branch.command(NodeMsg::StartPlay);
        EXPECT_EQ(branch.out->state(), AL::Player::Playing);
        branch.clock->running = false;
        branch.command(NodeMsg::Stop);
        EXPECT_EQ(branch.out->state(), AL::Player::NoContext);
        EXPECT_TRUE(branch.out->blocks.empty());
        branch.command(NodeMsg::FinalPrepare);
        EXPECT_EQ(bytesOf(branch.out->blocks), first);
    }

    // A seek back to the start: the same frames come again from the decoder.
    branch.command(NodeMsg::Stop);
    branch.command(NodeMsg::FlushContext, 0.0);
    prepareAll(0.0);
    EXPECT_EQ(bytesOf(branch.out->blocks), first);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(SoundFrames::frameBytes(frames[i]->frame()), decoded[i]);
}

// Playing after waitForReady prepares twice: the second time must not
// queue the blocks the output already holds.
TEST(AVAudioPlayerQueue, PreparingAgainQueuesEachBlockOnce) {
    Branch branch;
    const auto frames = floatBlocks(4);
    for (size_t i = 0; i < frames.size(); ++i) branch.frame(NodeMsg::Prepare, frames[i], 0.1 * double(i), 0.1);
    branch.command(NodeMsg::FinalPrepare);
    const auto first = bytesOf(branch.out->blocks);
    branch.command(NodeMsg::FinalPrepare);
    EXPECT_EQ(bytesOf(branch.out->blocks), first);
    EXPECT_EQ(branch.out->contexts, 1);
}

// A seek while prepared but not yet playing: the sound queued for the old
// position is dropped, so the new position's sound is neither preceded by
// it nor cut to make up for it.
TEST(AVAudioPlayerQueue, SeekBeforePlayDropsTheSoundOfTheOldPosition) {
    Branch branch;
    const auto before = floatBlocks(4);
    for (size_t i = 0; i < before.size(); ++i) branch.frame(NodeMsg::Prepare, before[i], 0.1 * double(i), 0.1);
    branch.command(NodeMsg::FinalPrepare);
    ASSERT_EQ(branch.out->blocks.size(), 4u);

    branch.clock->time = 30.0;
    branch.command(NodeMsg::Stop);
    branch.command(NodeMsg::FlushContext, 30.0);
    const auto after = floatBlocks(3);
    for (size_t i = 0; i < after.size(); ++i) branch.frame(NodeMsg::Prepare, after[i], 30.0 + 0.1 * double(i), 0.1);
    branch.command(NodeMsg::FinalPrepare);

    ASSERT_EQ(branch.out->blocks.size(), 3u);
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(branch.out->blocks[i].bytes.size(), 800u * 4);
    EXPECT_FALSE(branch.log.saw("SHRINK"));
}

// An output that starts empty begins with the clock's own sample: the block
// holding the clock's position is cut to it however little it started
// before, and a first block a little after it gets the silence up to it;
// the blocks after the first keep the tolerance.
TEST(AVAudioPlayerQueue, AnEmptyOutputStartsOnTheClocksSample) {
    struct Case {
        const char* name;
        double now, firstPts;
        int64_t silenceBytes;  // -1: none
        int64_t cutBytes;
    };
    // Mono 16-bit ramps of 0.1 s at 8 kHz: 2 bytes a sample.
    const std::vector<Case> cases = {
        {"clock 16 ms into the first block", 0.016, 0.0, -1, 256},
        {"clock on the first block's start", 0.5, 0.5, -1, 0},
        {"first block 50 ms after the clock", 1.0, 1.05, 800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Branch branch;
        branch.clock->time = c.now;
        std::vector<Kolm::Ref<AVPictureHolder>> frames;
        for (int i = 0; i < 3; ++i) {
            frames.push_back(ramp(AV_SAMPLE_FMT_S16, 1, 0.1));
            branch.frame(NodeMsg::Prepare, frames.back(), c.firstPts + 0.1 * i, 0.1);
        }
        branch.command(NodeMsg::FinalPrepare);
        const auto& blocks = branch.out->blocks;
        const size_t first = c.silenceBytes >= 0 ? 1 : 0;
        ASSERT_EQ(blocks.size(), first + 3);
        if (c.silenceBytes >= 0) {
            EXPECT_EQ(int64_t(blocks[0].bytes.size()), c.silenceBytes);
        }
        const std::vector<uint8_t> decoded = SoundFrames::frameBytes(frames[0]->frame());
        EXPECT_EQ(blocks[first].bytes, std::vector<uint8_t>(decoded.begin() + c.cutBytes, decoded.end()));
        for (size_t i = first + 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].bytes.size(), 1600u);
    }

    // Prepared again without a stop, the output still holds the start: the
    // next block is not fitted once more.
    Branch branch;
    branch.clock->time = 0.016;
    branch.frame(NodeMsg::Prepare, ramp(AV_SAMPLE_FMT_S16, 1, 0.1), 0.0, 0.1);
    branch.command(NodeMsg::FinalPrepare);
    branch.frame(NodeMsg::Prepare, ramp(AV_SAMPLE_FMT_S16, 1, 0.1), 0.15, 0.1);
    branch.command(NodeMsg::FinalPrepare);
    ASSERT_EQ(branch.out->blocks.size(), 2u);
    EXPECT_EQ(branch.out->blocks[1].bytes.size(), 1600u);
}

// Only blocks that start within cacheMax of the clock are handed over; the
// rest follow as the clock moves on while playing.
TEST(AVAudioPlayerQueue, BlocksGoOutWithinTheWindowAheadOfTheClock) {
    Branch branch(0.1, 0.3);
    const auto frames = floatBlocks(6);
    for (size_t i = 0; i < 5; ++i) branch.frame(NodeMsg::Prepare, frames[i], 0.1 * double(i), 0.1);
    branch.command(NodeMsg::FinalPrepare);
    EXPECT_EQ(branch.out->blocks.size(), 3u);  // 0.0, 0.1, 0.2

    branch.clock->running = true;
    branch.command(NodeMsg::StartPlay);
    branch.clock->time = 0.35;
    branch.out->aheadSeconds = -0.35;  // heard since the start
    branch.frame(NodeMsg::Play, frames[5], 0.5, 0.1);
    // 0.3, 0.4 and 0.5 now start before 0.65.
    ASSERT_EQ(branch.out->blocks.size(), 6u);
    EXPECT_EQ(branch.out->blocks[5].bytes.size(), 800u * 4);
    EXPECT_EQ(branch.out->state(), AL::Player::Playing);
    EXPECT_EQ(branch.out->plays, 1);
}

// Play frames keep the output playing, at the clock's rate, and restart it
// when it ran dry; any other frame stops it.
TEST(AVAudioPlayerQueue, PlayFramesKeepPlayingAndOtherFramesStop) {
    Branch branch;
    branch.clock->rate = 2.0;
    const auto frames = floatBlocks(4);
    branch.frame(NodeMsg::Prepare, frames[0], 0.0, 0.1);
    branch.command(NodeMsg::FinalPrepare);
    branch.clock->running = true;
    branch.command(NodeMsg::StartPlay);
    EXPECT_EQ(branch.out->plays, 1);
    EXPECT_EQ(branch.out->lastOffset, 0.0);
    EXPECT_FLOAT_EQ(branch.out->rate(), 2.0f);

    branch.frame(NodeMsg::Play, frames[1], 0.1, 0.1);
    EXPECT_EQ(branch.out->stops, 0);
    EXPECT_TRUE(branch.audio->isPlaying());

    branch.out->runDry();
    branch.frame(NodeMsg::Play, frames[2], 0.2, 0.1);
    EXPECT_EQ(branch.out->plays, 2);
    EXPECT_EQ(branch.out->state(), AL::Player::Playing);
    EXPECT_TRUE(branch.log.saw("RESTART playing. current state 3"));

    branch.clock->running = false;
    branch.frame(NodeMsg::Seek, frames[3], 0.3, 0.1);
    EXPECT_EQ(branch.out->stops, 1);
    EXPECT_FALSE(branch.audio->isPlaying());
}

TEST(AVAudioPlayerQueue, PrepareAnswersPendingUntilCacheMinIsCached) {
    Branch branch(0.25, 2.0);
    const auto frames = floatBlocks(3);
    EXPECT_EQ(branch.frame(NodeMsg::Prepare, frames[0], 0.0, 0.1).code(), Kolm::Error::Pending);
    EXPECT_EQ(branch.frame(NodeMsg::Prepare, frames[1], 0.1, 0.1).code(), Kolm::Error::Pending);
    EXPECT_EQ(branch.frame(NodeMsg::Prepare, frames[2], 0.2, 0.1).code(), 0);
}

// 5.1 float-planar sound on an output without float and multichannel
// formats plays as 16-bit stereo of the front pair.
TEST(AVAudioPlayerFormats, FivePointOneFloatPlanarPlaysAsStereo16) {
    Branch branch;
    branch.out->prepare();
    const auto holder = SoundFrames::makeFrame(AV_SAMPLE_FMT_FLTP, 6, 4, kRate,
                                               [](int s, int c) { return 0.25 * (c + 1) * (s % 2 ? -1 : 1); });
    branch.audio->queueALBuffer(*branch.out, holder->frame(), 0.0, 4.0 / kRate);
    ASSERT_EQ(branch.out->blocks.size(), 1u);
    EXPECT_EQ(branch.out->blocks[0].format, AL_FORMAT_STEREO16);
    const auto& bytes = branch.out->blocks[0].bytes;
    EXPECT_EQ(SoundFrames::asInt16(bytes.data(), bytes.size()),
              (std::vector<int16_t>{8191, 16383, -8191, -16383, 8191, 16383, -8191, -16383}));
}

TEST(AVAudioPlayerFormats, SixtyFourBitSoundFailsWithItsFormatNumber) {
    Branch branch;
    branch.out->prepare();
    const auto holder = SoundFrames::makeFrame(AV_SAMPLE_FMT_S64, 2, 4, kRate, [](int, int) { return 7.0; });
    const Kolm::Error error =
        TestSupport::thrown([&] { branch.audio->queueALBuffer(*branch.out, holder->frame(), 0.0, 4.0 / kRate); });
    EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
    EXPECT_EQ(error.text().toStdString(), "Sound format is not supported : " + std::to_string(int(AV_SAMPLE_FMT_S64)));
}

// Sound that changes its rate and channels midway goes out in the format it
// started with (a source refuses buffers of another format), each block as
// long as it sounds; a block that cannot be followed at all is dropped, and
// the blocks after it still play.
TEST(AVAudioPlayerFormats, SoundThatChangesFormatGoesOutInTheFirstFormat) {
    Branch branch;
    auto tone = [](AVSampleFormat format, int channels, int rate) {
        return SoundFrames::makeFrame(format, channels, rate / 10, rate, [rate, format](int s, int) {
            const double v = 0.5 * std::sin(2 * 3.14159265358979 * 440.0 * s / rate);
            return format == AV_SAMPLE_FMT_S16 ? v * 32767 : v;
        });
    };
    Kolm::Ref<AVPictureHolder> broken = tone(AV_SAMPLE_FMT_S16, 1, kRate);
    broken->frame()->sample_rate = 0;
    struct In {
        Kolm::Ref<AVPictureHolder> frame;
        double time;
    };
    const std::vector<In> blocks = {
        {tone(AV_SAMPLE_FMT_S16, 1, kRate), 0.0},      {tone(AV_SAMPLE_FMT_S16, 1, kRate), 0.1},
        {tone(AV_SAMPLE_FMT_FLTP, 2, 2 * kRate), 0.2}, {tone(AV_SAMPLE_FMT_FLTP, 2, 2 * kRate), 0.3},
        {broken, 0.4},                                 {tone(AV_SAMPLE_FMT_FLT, 6, 3 * kRate), 0.4},
        {tone(AV_SAMPLE_FMT_S16, 1, kRate), 0.5},
    };
    for (const In& in : blocks) branch.frame(NodeMsg::Prepare, in.frame, in.time, 0.1);
    branch.command(NodeMsg::FinalPrepare);

    const auto& out = branch.out->blocks;
    ASSERT_EQ(out.size(), blocks.size() - 1);
    int64_t bytes = 0;
    for (const auto& block : out) {
        EXPECT_EQ(block.format, AL_FORMAT_MONO16);
        EXPECT_EQ(block.frequency, kRate);
        bytes += int64_t(block.bytes.size());
    }
    // 0.6 s of mono 16-bit at 8 kHz, but for what the resampler holds.
    EXPECT_NEAR(double(bytes), 0.6 * kRate * 2, 64);
    EXPECT_FALSE(branch.log.saw("SHRINK") || branch.log.saw("SILENCE"));
}

}  // namespace
