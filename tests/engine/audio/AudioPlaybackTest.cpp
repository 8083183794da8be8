// Real playback: a generated tone goes through reader, decoder, audio player
// and the sound library's wave-file driver, and the captured file is judged
// by sox and by its samples, not by the player's own bookkeeping.
//
// The library reads its driver configuration once per process, so every
// playback runs in a fresh process of this test program (the "child" test
// below, which does nothing unless started that way).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/ALDevice.h"
#include "engine/audio/AVAudioPlayer.h"
#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVReader.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/support/SoundFixtures.h"

extern char** environ;

using namespace Pelto;

namespace {

// ---------------------------------------------------------------------------
// The child: plays one file on the clock and closes the device.

Kolm::Error sendCommand(AVReader& reader, NodeMsg::Action action, double time = NAN) {
    return reader.directSendMsg(
        Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>(new RemoteCommandMsg(action, time, Kolm::String())));
}

// What the movie object does for the controller, reduced to a sound tree.
class SoundTree : public Controller::MediaFile {
public:
    explicit SoundTree(AVReader& reader) : m_reader(reader) {}
    Kolm::String mediaName() override { return Kolm::String("tone"); }
    void mediaStartPrepare() override { check(sendCommand(m_reader, NodeMsg::Prepare)); }
    void mediaWaitForReady(const Kolm::Timer& timer) override {
        while (m_reader.state() == AVReader::Preparing && !timer.isDue())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void mediaPlay() override { check(sendCommand(m_reader, NodeMsg::Play)); }
    void mediaSeek(double time, const Kolm::String&) override { check(sendCommand(m_reader, NodeMsg::Seek, time)); }
    void mediaStop() override { check(sendCommand(m_reader, NodeMsg::Stop)); }
    int mediaState() override { return m_reader.state(); }

private:
    static void check(const Kolm::Error& answer) {
        if (answer.code() != 0) throw answer;
    }
    AVReader& m_reader;
};

TEST(AudioPlaybackChild, PlaysTheFileOnTheClock) {
    const char* dir = getenv("PELTO_PLAYBACK_DIR");
    if (!dir) GTEST_SKIP() << "runs only in a process of its own, started by the playback tests";
    const std::string base(dir);
    const double rate = atof(getenv("PELTO_PLAYBACK_RATE"));
    const bool stereo16 = std::string(getenv("PELTO_PLAYBACK_FORMATS")) == "stereo16";
    {
        Kolm::Ref<Controller> controller(new Controller);
        Kolm::Ref<AVReader> reader(
            new AVReader(Kolm::Path((base + "/" + getenv("PELTO_PLAYBACK_FILE")).c_str()), controller));
        auto* decoder = new AVDecoderAudio(reader.get(), -1);
        auto* audio = new AVAudioPlayer(decoder, AL::Device::createDevice(Kolm::String()), 0.25, 2.0);
        if (stereo16) audio->setOutputFormats(AVAudioPlayer::OutputFormats::Stereo16);
        const double duration = atof(getenv("PELTO_PLAYBACK_SECONDS"));

        SoundTree tree(*reader);
        controller->attachMedia(&tree);
        controller->setPlaybackRate(rate);
        // As a host does it: seek, prepare and wait, then play (which
        // prepares once more).
        const double start = atof(getenv("PELTO_PLAYBACK_START"));
        if (start > 0.0) controller->seek(start);
        controller->startPrepare();
        controller->waitForReady(Kolm::Timer(20.0));
        controller->play();
        // Until the clock is a little past the end, so that everything
        // queued has been played.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (controller->now() < duration + 0.3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        controller->stop();
        controller->detachMedia(&tree);
        reader = Kolm::Ref<AVReader>();
    }
    // The device is closed: the capture is complete.
    std::ofstream(base + "/played") << "done\n";
}

// ---------------------------------------------------------------------------
// The parent: makes the file, starts the child, judges the capture.

struct Capture {
    std::vector<int16_t> left, right;
};

// The wave driver writes WAVE_FORMAT_EXTENSIBLE: chunks are walked by hand.
Capture readCapture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Capture capture;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return capture;
    size_t at = 12;
    int channels = 0, bits = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id(reinterpret_cast<const char*>(bytes.data() + at), 4);
        const uint8_t* body = bytes.data() + at + 8;
        if (id == "fmt ") {
            channels = body[2] | body[3] << 8;
            bits = body[14] | body[15] << 8;
        } else if (id == "data") {
            if (channels != 2 || bits != 16) return capture;
            const size_t available = bytes.size() - (at + 8);
            const size_t n = std::min<size_t>(size, available) / 4;
            for (size_t i = 0; i < n; ++i) {
                int16_t l, r;
                std::memcpy(&l, body + i * 4, 2);
                std::memcpy(&r, body + i * 4 + 2, 2);
                capture.left.push_back(l);
                capture.right.push_back(r);
            }
            return capture;
        }
        at += 8 + size + (size & 1);
    }
    return capture;
}

// sox's reading of the left channel of the capture, the silence before
// and after trimmed: "Length (seconds)", "Rough   frequency", ...
std::map<std::string, double> soxStat(const MediaTools& tools) {
    std::map<std::string, double> out;
    if (tools.run("sox capture.wav trimmed.wav silence 1 0.002 1% reverse silence 1 0.002 1% reverse && "
                  "sox trimmed.wav -n remix 1 stat") != 0)
        return out;
    std::istringstream log(tools.log());
    for (std::string line; std::getline(log, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        try {
            out[line.substr(0, colon)] = std::stod(line.substr(colon + 1));
        } catch (const std::exception&) {
        }
    }
    return out;
}

class AudioPlayback : public ::testing::Test {
protected:
    // Plays in.wav of the scratch directory in a child process whose sound
    // goes to capture.wav there.
    void play(double rate, double seconds, const char* formats, double start = 0.0,
              const std::string& file = "in.wav") {
        std::ofstream(tools.path("wave.conf")) << "[general]\ndrivers = wave\nchannels = stereo\n"
                                                  "sample-type = int16\nfrequency = 44100\ndither = false\n\n"
                                                  "[wave]\nfile = "
                                               << tools.path("capture.wav") << "\n";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("ALSOFT_", 0) == 0 || entry.rfind("PELTO_PLAYBACK_", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("ALSOFT_CONF=" + tools.path("wave.conf"));
        env.push_back("PELTO_PLAYBACK_DIR=" + tools.path(""));
        env.push_back("PELTO_PLAYBACK_RATE=" + std::to_string(rate));
        env.push_back("PELTO_PLAYBACK_SECONDS=" + std::to_string(seconds));
        env.push_back(std::string("PELTO_PLAYBACK_FORMATS=") + formats);
        env.push_back("PELTO_PLAYBACK_START=" + std::to_string(start));
        env.push_back("PELTO_PLAYBACK_FILE=" + file);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=AudioPlaybackChild.PlaysTheFileOnTheClock";
        char* argv[] = {self.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, tools.path("child.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::ifstream childLog(tools.path("child.txt"));
        const std::string output((std::istreambuf_iterator<char>(childLog)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        ASSERT_TRUE(std::ifstream(tools.path("played")).good()) << output;
    }

    // Checks the capture: one continuous tone of `seconds` at `frequency`
    // with the peak `level` (of full scale), the same on both sides.
    void expectTone(double seconds, double frequency, double level) {
        const Capture capture = readCapture(tools.path("capture.wav"));
        ASSERT_GT(capture.left.size(), 44100u / 2) << "no capture";
        EXPECT_EQ(capture.left, capture.right);

        // Where the tone starts and ends, and the longest quiet run inside:
        // a lost or late block would leave a hole in a steady tone.
        const int loud = int(level * 32767 * 0.1);
        const auto& s = capture.left;
        size_t first = 0, last = s.size();
        while (first < s.size() && std::abs(s[first]) < loud) ++first;
        while (last > first && std::abs(s[last - 1]) < loud) --last;
        ASSERT_LT(first, last) << "nothing audible";
        size_t longestQuiet = 0, quiet = 0;
        int crossings = 0;
        for (size_t i = first; i < last; ++i) {
            quiet = std::abs(s[i]) < loud / 4 ? quiet + 1 : 0;
            longestQuiet = std::max(longestQuiet, quiet);
            if (i > first && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        }
        const double sounding = double(last - first) / 44100.0;
        EXPECT_NEAR(sounding, seconds, 0.03);
        EXPECT_LT(longestQuiet, 10u) << "a gap of " << longestQuiet << " samples inside the tone";
        EXPECT_NEAR(crossings / 2.0 / sounding, frequency, frequency * 0.01);

        // The same figures from sox.
        const auto stat = soxStat(tools);
        ASSERT_TRUE(stat.count("Length (seconds)")) << tools.log();
        EXPECT_NEAR(stat.at("Length (seconds)"), seconds, 0.03);
        EXPECT_NEAR(stat.at("Rough   frequency"), frequency, frequency * 0.02);
        EXPECT_NEAR(stat.at("Maximum amplitude"), level, 0.01);
    }

    MediaTools tools;
};

// Where a steady tone sounds in the capture: its span, its pitch in each
// tenth of a second, and the longest quiet run inside it.
struct ToneReport {
    double seconds = 0.0;
    std::vector<double> pitches;  // NaN for a tenth that holds the quiet run
    size_t longestQuiet = 0;
};

// The left channel of a file as the ffmpeg CLI decodes it, at 44.1 kHz.
std::vector<int16_t> ffmpegLeft(const std::string& path) {
    const std::string command =
        "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -af 'pan=mono|c0=c0' -ar 44100 -f s16le -";
    std::vector<int16_t> samples;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return samples;
    int16_t block[4096];
    for (size_t n; (n = std::fread(block, sizeof(int16_t), 4096, pipe)) > 0;) samples.insert(samples.end(), block, block + n);
    pclose(pipe);
    return samples;
}

ToneReport toneOf(const std::vector<int16_t>& s, int rate, double level) {
    ToneReport report;
    const int loud = int(level * 32767 * 0.1);
    size_t first = 0, last = s.size();
    while (first < s.size() && std::abs(s[first]) < loud) ++first;
    while (last > first && std::abs(s[last - 1]) < loud) --last;
    if (first >= last) return report;
    report.seconds = double(last - first) / rate;
    size_t quiet = 0, quietEnd = 0;
    for (size_t i = first; i < last; ++i) {
        quiet = std::abs(s[i]) < loud / 4 ? quiet + 1 : 0;
        if (quiet > report.longestQuiet) report.longestQuiet = quiet, quietEnd = i + 1;
    }
    const size_t window = size_t(rate / 10);
    for (size_t start = first; start + window <= last; start += window) {
        // Zero crossings count noise inside a quiet run as pitch.
        if (report.longestQuiet > 0 && start < quietEnd + size_t(rate / 100) &&
            quietEnd - report.longestQuiet < start + window + size_t(rate / 100)) {
            report.pitches.push_back(NAN);
            continue;
        }
        int crossings = 0;
        for (size_t i = start + 1; i < start + window; ++i)
            if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        report.pitches.push_back(crossings / 2.0 / 0.1);
    }
    return report;
}

// A stereo float tone on the device's own formats (float) at normal speed.
TEST_F(AudioPlayback, AToneSoundsWholeAtItsPitchAndLevel) {
    ASSERT_EQ(tools.run("ffmpeg -v error -f lavfi -i "
                        "'aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*440*t):s=44100:d=1.5' -c:a pcm_f32le in.wav"),
              0)
        << tools.log();
    play(1.0, 1.5, "device");
    expectTone(1.5, 440.0, 0.4);
}

// Fast forward on the 16-bit stereo path: 5.1 sound of 32-bit integers,
// the tone in the front pair. At twice the rate two seconds of sound take
// one and sound an octave higher.
TEST_F(AudioPlayback, FastForwardRaisesThePitchOnTheSixteenBitPath) {
    ASSERT_EQ(tools.run("ffmpeg -v error -f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t):s=44100:d=2' "
                        "-af 'pan=5.1|c0=c0|c1=c0' -c:a pcm_s32le in.wav"),
              0)
        << tools.log();
    play(2.0, 2.0, "stereo16");
    expectTone(1.0, 880.0, 0.4);
}

// After a seek only the sound from the new position is heard: 440 Hz
// before one second, 660 Hz after it, and the capture holds 0.6 s of the
// second tone alone.
TEST_F(AudioPlayback, AfterASeekOnlyTheNewPositionSounds) {
    ASSERT_EQ(tools.run("ffmpeg -v error -f lavfi -i "
                        "'aevalsrc=0.4*sin(2*PI*if(lt(t\\,1)\\,440\\,660)*t)|0.4*sin(2*PI*if(lt(t\\,1)\\,440\\,660)*t)"
                        ":s=44100:d=1.6' -c:a pcm_s16le in.wav"),
              0)
        << tools.log();
    play(1.0, 1.6, "device", 1.0);
    expectTone(0.6, 660.0, 0.4);
}

// Sound whose rate or channels change midway plays on, at its pitch and
// whole: two Ogg Vorbis files joined with cat (44.1 kHz mono, then 22.05 kHz
// stereo; the second link's stamps start again from zero), and an MPEG-TS
// whose AAC goes from stereo to 5.1 (the tone in the front pair) at 2 s.
TEST_F(AudioPlayback, SoundWhoseFormatChangesMidwayPlaysOnAtItsPitch) {
    struct Case {
        std::string path;
        double seconds;
    };
    for (const Case& c : {Case{SoundFixtures::chainedOgg(), 3.0}, Case{SoundFixtures::stereoThenSurroundTs(), 4.0}}) {
        SCOPED_TRACE(c.path);
        const std::string file = "in" + std::filesystem::path(c.path).extension().string();
        ASSERT_EQ(tools.run("cp '" + c.path + "' " + file), 0) << tools.log();
        play(1.0, c.seconds, "device", 0.0, file);
        const Capture capture = readCapture(tools.path("capture.wav"));
        ASSERT_GT(capture.left.size(), 44100u / 2) << "no capture";
        const ToneReport report = toneOf(capture.left, 44100, 0.4);
        EXPECT_NEAR(report.seconds, c.seconds, 0.06);
        // The join has the encoders' own padding and priming, a quiet run
        // that ffmpeg decodes too; a lost block would make it longer by 20
        // ms or more.
        const ToneReport decoded = toneOf(ffmpegLeft(c.path), 44100, 0.4);
        EXPECT_LT(report.longestQuiet, decoded.longestQuiet + 44100 / 200) << "a hole in the tone";
        ASSERT_GE(report.pitches.size(), size_t(c.seconds * 10) - 1);
        for (size_t i = 0; i < report.pitches.size(); ++i) {
            if (std::isnan(report.pitches[i])) continue;
            EXPECT_NEAR(report.pitches[i], 440.0, 440.0 * 0.02) << "at " << double(i) / 10 << " s";
        }
    }
}

}  // namespace
