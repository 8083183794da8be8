#include "engine/audio/ALPlayer.h"

#include <gtest/gtest.h>

#include <AL/al.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/ALContext.h"
#include "engine/audio/ALDevice.h"
#include "foundation/base/Error.h"
#include "tests/support/Thrown.h"

using namespace Pelto;

namespace {

// The library reads its driver list once per process, at its first call.
// These tests need a device that plays nowhere; the test scripts choose the
// null driver, and so does a run without any choice.
void nullSoundDriver() { setenv("ALSOFT_DRIVERS", "null", 0); }

class ALPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        nullSoundDriver();
        device = AL::Device::createDevice(Kolm::String());
    }
    Kolm::Ref<AL::Device> device;
};

TEST_F(ALPlayerTest, FormatsByChannelsAndBits) {
    // The extension formats are known once a context has probed them.
    AL::Context context(device);
    EXPECT_TRUE(AL::Device::isSupported_Float32());
    EXPECT_TRUE(AL::Device::isSupported_MCFORMATS());

    struct Row {
        int channels, bits;
        ALenum format;
    };
    const std::vector<Row> rows = {
        {1, 8, AL_FORMAT_MONO8},   {1, 16, AL_FORMAT_MONO16},  {2, 8, AL_FORMAT_STEREO8},
        {2, 16, AL_FORMAT_STEREO16}, {1, 32, alGetEnumValue("AL_FORMAT_MONO_FLOAT32")},
        {2, 32, alGetEnumValue("AL_FORMAT_STEREO_FLOAT32")}, {4, 16, alGetEnumValue("AL_FORMAT_QUAD16")},
        {6, 8, alGetEnumValue("AL_FORMAT_51CHN8")},   {6, 16, alGetEnumValue("AL_FORMAT_51CHN16")},
        {6, 32, alGetEnumValue("AL_FORMAT_51CHN32")}, {7, 16, alGetEnumValue("AL_FORMAT_61CHN16")},
        {8, 32, alGetEnumValue("AL_FORMAT_71CHN32")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.channels) + " x " + std::to_string(row.bits));
        ASSERT_NE(row.format, 0);
        const AL::SampleFormat format = AL::Context::sampleFormat(row.channels, row.bits);
        EXPECT_EQ(format.value(), row.format);
        EXPECT_EQ(format.channelCount(), row.channels);
        EXPECT_EQ(format.sampleBits(), row.bits);
    }
    for (auto [channels, bits] : std::vector<std::pair<int, int>>{{3, 16}, {5, 32}, {2, 24}, {9, 16}, {0, 8}}) {
        const Kolm::Error error = TestSupport::thrown([&] { AL::Context::sampleFormat(channels, bits); });
        EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
        EXPECT_EQ(error.text().toStdString(), "Context::sampleFormat");
    }
    const AL::SampleFormat unknown(0x4242);
    const Kolm::Error bits = TestSupport::thrown([&] { unknown.sampleBits(); });
    EXPECT_EQ(bits.code(), Kolm::Error::InvalidArgument);
    EXPECT_NE(bits.text().toStdString().find("Player::sampleSize"), std::string::npos);
    EXPECT_EQ(TestSupport::thrown([&] { unknown.channelCount(); }).text().toStdString(), "Player::channelCount");
}

// Initial, playing, stopped and released again, with the counters the
// audio player relies on.
TEST_F(ALPlayerTest, LifecycleAndCounters) {
    AL::Player player(device);
    EXPECT_EQ(player.state(), AL::Player::NoContext);
    player.stop();  // nothing to stop
    EXPECT_EQ(player.currentBufferOffset(), 0.0);
    EXPECT_EQ(TestSupport::thrown([&] { player.queuedTime(); }).text().toStdString(),
              "Player::sweepPlayedBuffers() !zContext");

    player.setSoundVolume(0.5f);
    player.prepare();
    EXPECT_EQ(player.state(), AL::Player::Initial);
    EXPECT_NE(player.source(), 0u);
    player.prepare();  // an initial player stays as it is
    EXPECT_EQ(player.state(), AL::Player::Initial);
    EXPECT_EQ(TestSupport::thrown([&] { player.setupContext(); }).code(), Kolm::Error::ObjectIsOpened);

    // 0.1 s of 16-bit stereo at 44.1 kHz, twice.
    const std::vector<uint8_t> tenth(17640, 0);
    const AL::SampleFormat stereo16 = AL::Context::sampleFormat(2, 16);
    player.queueSoundBuffer(stereo16, 44100, tenth.data(), int(tenth.size()));
    player.queueSoundBuffer(stereo16, 44100, tenth.data(), int(tenth.size()));
    EXPECT_DOUBLE_EQ(player.queuedSeconds(), 0.2);
    EXPECT_EQ(player.queuedBytes(), 2 * 17640);
    EXPECT_EQ(player.queuedCount(), 2);
    EXPECT_EQ(player.bufferCount(), 2u);
    EXPECT_NEAR(player.queuedTime(), 0.2, 1e-6);  // nothing heard before playing

    player.play(0.0);
    EXPECT_EQ(player.state(), AL::Player::Playing);
    const Kolm::Error again = TestSupport::thrown([&] { player.play(0.0); });
    EXPECT_EQ(again.code(), Kolm::Error::ObjectIsOpened);
    EXPECT_EQ(again.text().toStdString(), "Player::play()");

    player.stop();
    EXPECT_EQ(player.state(), AL::Player::NoContext);
    EXPECT_EQ(player.source(), 0u);
    EXPECT_EQ(player.bufferCount(), 0u);
    EXPECT_EQ(player.queuedSeconds(), 0.0);
    EXPECT_EQ(player.queuedBytes(), 0);
    EXPECT_EQ(player.queuedCount(), 0);
    EXPECT_EQ(player.volume(), 0.5f);  // kept for the next context

    // Played again from nothing: a new context, and an empty queue runs out
    // at once.
    player.play(0.0);
    EXPECT_NE(player.state(), AL::Player::NoContext);
}

// The library's own error comes out as code 6000 with its number, its
// name and the call that raised it.
TEST_F(ALPlayerTest, LibraryErrorsNameTheCall) {
    AL::Player player(device);
    player.prepare();
    const uint8_t three[3] = {1, 2, 3};
    const Kolm::Error error = TestSupport::thrown(
        [&] { player.queueSoundBuffer(AL::Context::sampleFormat(2, 16), 44100, three, 3); });
    EXPECT_EQ(error.code(), 6000);
    EXPECT_EQ(error.text().toStdString(), "OpenAL error: al_code:40963 = AL_INVALID_VALUE alBufferData");
    EXPECT_EQ(player.queuedCount(), 0);
    EXPECT_EQ(player.bufferCount(), 0u);
}

// The sound queued and not heard shrinks as the source plays, and what was
// played is freed by the sweep.
TEST_F(ALPlayerTest, QueuedTimeFallsWhilePlaying) {
    AL::Player player(device);
    player.prepare();
    const std::vector<uint8_t> tenth(17640, 0);
    for (int i = 0; i < 3; ++i)
        player.queueSoundBuffer(AL::Context::sampleFormat(2, 16), 44100, tenth.data(), int(tenth.size()));
    player.play(0.0);
    const auto deadline = Kolm::Timer(20.0);
    while (player.playedSeconds() < 0.1 && !deadline.isDue()) {
        player.queuedTime();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NEAR(player.playedSeconds(), 0.1, 1e-6) << "no buffer finished within 20 s";
    const double left = player.queuedTime();
    EXPECT_LT(left, 0.2 + 1e-6);
    EXPECT_GT(left, 0.0);
    EXPECT_LE(player.bufferCount(), 2u);
}

// A source that ran out of sound is restarted when more arrives; what it
// played before must not sound a second time.
TEST_F(ALPlayerTest, ARestartAfterRunningDryDoesNotRepeatWhatWasPlayed) {
    AL::Player player(device);
    player.prepare();
    const std::vector<uint8_t> tenth(17640, 0);
    player.queueSoundBuffer(AL::Context::sampleFormat(2, 16), 44100, tenth.data(), int(tenth.size()));
    player.play(0.0);
    const auto deadline = Kolm::Timer(20.0);
    while (player.state() == AL::Player::Playing && !deadline.isDue())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(player.state(), AL::Player::Stopped);
    EXPECT_EQ(player.bufferCount(), 1u);  // played, not swept yet

    player.play(0.0);
    EXPECT_NEAR(player.queuedTime(), 0.0, 1e-9);
    EXPECT_EQ(player.bufferCount(), 0u);
    EXPECT_NEAR(player.playedSeconds(), 0.1, 1e-9);
}

TEST(ALDevice, AnUnknownDeviceIsAClearError) {
    nullSoundDriver();
    const Kolm::Error error = TestSupport::thrown([] { AL::Device device(Kolm::String("no such sound device")); });
    EXPECT_EQ(error.code(), Kolm::Error::GeneralSystemFailure);
    EXPECT_EQ(error.text().toStdString(), "alcOpenDevice error, device name=no such sound device");
}

// A machine without any sound output: the default device fails to open
// with the same clear error, so a movie can play without sound. The driver
// list is read once per process, hence a process of its own.
TEST(ALDevice, NoSoundOutputAtAllIsAClearError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* saved = getenv("ALSOFT_DRIVERS");
    const std::string before = saved ? saved : "";
    setenv("ALSOFT_DRIVERS", "nonexistent", 1);
    EXPECT_EXIT(
        {
            try {
                AL::Device device{Kolm::String()};
            } catch (const Kolm::Error& error) {
                const bool clear = error.code() == Kolm::Error::GeneralSystemFailure &&
                                   error.text().toStdString() == "alcOpenDevice error, device name=";
                if (!clear) fprintf(stderr, "%d %s\n", error.code(), error.text().toStdString().c_str());
                _exit(clear ? 0 : 2);
            }
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    if (saved)
        setenv("ALSOFT_DRIVERS", before.c_str(), 1);
    else
        unsetenv("ALSOFT_DRIVERS");
}

}  // namespace
