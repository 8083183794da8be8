// pelto play in a window, on a virtual X server started for each test:
// the pictures are read back from screenshots of the server (each frame of
// the fixtures shows its own number), the keys are real X key events, and
// the sound is what OpenAL's wave-file backend captured. Every wait polls
// with a deadline, so a hang fails instead of blocking.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/frames/MediaTools.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/SoundFixtures.h"

namespace {

const std::string kPelto = PELTO_CLI;
// Checked builds: the window system's libraries keep a few blocks to the
// exit that the leak checker, unwinding by frame pointers through code built
// without them, cannot tell from ours (the play path's own leaks stay checked
// by the play tests without a window); and the OpenGL renderer draws with
// Mesa's worker threads, which the thread checker cannot see into, so that
// build tests with SDL's software renderer on the player's own thread.
#if defined(__SANITIZE_ADDRESS__)
const std::string kRenderer = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" ";
#elif defined(__SANITIZE_THREAD__)
const std::string kRenderer = "SDL_RENDER_DRIVER=software ";
#else
const std::string kRenderer;
#endif
constexpr double kDeadline = 20.0;  // seconds for any one thing to show

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void nap(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct Geometry {
    std::string id;
    int width = 0, height = 0, x = 0, y = 0;
};

struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    // The frame number shown in pane `pane` of `panes` equal panes side by
    // side; -1 when it is not a clean index picture.
    int index(int pane = 0, int panes = 1) const {
        if (rgba.empty()) return -1;
        const int left = width * pane / panes, right = width * (pane + 1) / panes;
        return MovieFixtures::frameIndexOf(rgba.data() + size_t(left) * 4, right - left, height, width * 4);
    }
};

class PeltoPlayWindow : public testing::Test {
protected:
    MediaTools tools;
    std::string display;
    pid_t server = 0;
    pid_t player = 0;

    void SetUp() override {
        // The server picks a free display number itself and writes it once
        // it accepts clients.
        const std::string start = "cd '" + tools.path("") +
                                  "' && { Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset "
                                  "3>display.txt >xvfb.log 2>&1 & echo $! > xvfb.pid; }";
        if (std::system(start.c_str()) != 0) GTEST_SKIP() << "Xvfb cannot start (is the xvfb package installed?)";
        server = pid_t(std::atol(text("xvfb.pid").c_str()));
        const auto begin = Clock::now();
        while (since(begin) < 10 && (display = firstLine("display.txt")).empty()) {
            if (server > 0 && kill(server, 0) != 0) break;
            nap(0.05);
        }
        if (display.empty()) GTEST_SKIP() << "Xvfb cannot start: " << text("xvfb.log");
        display = ":" + display;
    }

    void TearDown() override {
        if (player > 0) kill(player, SIGTERM);
        if (server > 0) kill(server, SIGTERM);
    }

    std::string text(const std::string& name) {
        std::ifstream in(tools.path(name));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string firstLine(const std::string& name) {
        std::istringstream in(text(name));
        std::string line;
        std::getline(in, line);
        return line;
    }

    // Output of a command run against the test's display.
    std::string x(const std::string& command) {
        return MovieFixtures::shellOutput("cd '" + tools.path("") + "' && DISPLAY=" + display + " " + command +
                                          " 2>>x.log");
    }

    // Starts pelto in the background on the test's display; `env` goes
    // before the command (the sound backend's settings).
    void start(const std::string& arguments, const std::string& env = "ALSOFT_DRIVERS=null ") {
        const std::string command = "cd '" + tools.path("") + "' && { ( DISPLAY=" + display + " " + env +
                                    kRenderer + "timeout 60 " + kPelto + " play " + arguments +
                                    " 2>err.txt; echo $? > status.txt ) & echo $! > pelto.pid; }";
        ASSERT_EQ(std::system(command.c_str()), 0);
        player = pid_t(std::atol(text("pelto.pid").c_str()));
    }

    // pelto's exit status once it has ended; -1 when it did not end in time.
    int finish() {
        const auto begin = Clock::now();
        while (since(begin) < kDeadline) {
            const std::string status = firstLine("status.txt");
            if (!status.empty()) {
                player = 0;
                return std::atoi(status.c_str());
            }
            nap(0.05);
        }
        return -1;
    }

    // The player's window, once it is there.
    Geometry window() {
        static const std::regex line(R"(^\s*(0x[0-9a-f]+) "pelto play:.*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
        const auto begin = Clock::now();
        while (since(begin) < kDeadline) {
            std::istringstream tree(x("xwininfo -root -tree"));
            std::string l;
            std::smatch m;
            while (std::getline(tree, l))
                if (std::regex_match(l, m, line))
                    return {m[1], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
            nap(0.05);
        }
        ADD_FAILURE() << "no window appeared; pelto said: " << text("err.txt");
        return {};
    }

    // What the window shows now, as the X server's own dump of the window
    // (xwd) has it: a header of big-endian 32-bit fields, a colour map, then
    // the rows of pixels.
    Shot shot(const Geometry& g) {
        Shot s;
        if (g.id.empty()) return s;
        x("xwd -silent -id " + g.id + " > shot.xwd");
        const std::vector<uint8_t> b = tools.read("shot.xwd");
        auto field = [&](size_t i) {
            const size_t at = i * 4;
            return at + 4 <= b.size() ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]
                                      : 0u;
        };
        const uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7),
                       bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
        const size_t data = size_t(headerSize) + size_t(colours) * 12;
        // The server of the tests has 24-bit colour in 32-bit pixels.
        if (bitsPerPixel != 32 || width == 0 || data + size_t(bytesPerLine) * height > b.size()) return s;
        s.width = int(width);
        s.height = int(height);
        s.rgba.resize(size_t(width) * height * 4);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = b.data() + data + size_t(y) * bytesPerLine + size_t(x) * 4;
                uint8_t* q = s.rgba.data() + (size_t(y) * width + x) * 4;
                // Least significant byte first: blue, green, red, unused.
                q[0] = byteOrder == 0 ? p[2] : p[1];
                q[1] = byteOrder == 0 ? p[1] : p[2];
                q[2] = byteOrder == 0 ? p[0] : p[3];
                q[3] = 255;
            }
        return s;
    }

    // Screenshots until `wanted` holds of one; the last one either way.
    Shot shotUntil(const std::function<bool(const Shot&)>& wanted) {
        const auto begin = Clock::now();
        Shot s;
        while (since(begin) < kDeadline) {
            s = shot(window());
            if (wanted(s)) break;
            nap(0.05);
        }
        return s;
    }

    // A real key press, as from the keyboard of the focused window.
    void key(const Geometry& g, const std::string& name) {
        x("xdotool windowfocus --sync " + g.id + " key " + name);
    }

    struct LogLine {
        double wall = 0, clock = 0;
        int file = 0;
    };
    std::vector<LogLine> logLines(const std::string& name) {
        std::istringstream in(text(name));
        std::vector<LogLine> lines;
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            LogLine l;
            EXPECT_GE(std::sscanf(line.c_str(), "%lf\t%lf\t%d", &l.wall, &l.clock, &l.file), 2) << line;
            lines.push_back(l);
        }
        return lines;
    }
};

TEST_F(PeltoPlayWindow, KeysPauseSeekAndChangeTheRateOfWhatTheWindowShows) {
    const std::string movie = SoundFixtures::beepMovie("beep-10s.mkv", 10.0);
    const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(movie);
    const int at2 = MovieFixtures::frameHolding(frames, 2.0), at7 = MovieFixtures::frameHolding(frames, 7.0);
    ASSERT_EQ(at2, 50);
    start("'" + movie + "' --window --paused --from 2 --log frames.tsv");
    const Geometry g = window();
    // The picture fits the window with the movie's aspect.
    EXPECT_EQ(g.width * 108, g.height * 192) << g.width << "x" << g.height;

    // Opened paused at 2 s: the frame of 2 s, and it stays.
    EXPECT_EQ(shotUntil([&](const Shot& s) { return s.index() == at2; }).index(), at2);
    // Right seeks 5 s on, left back again, still paused.
    key(g, "Right");
    EXPECT_EQ(shotUntil([&](const Shot& s) { return s.index() == at7; }).index(), at7);
    key(g, "Left");
    EXPECT_EQ(shotUntil([&](const Shot& s) { return s.index() == at2; }).index(), at2);

    // Twice the rate, then play: the pictures move on from 2 s.
    key(g, "bracketright");
    key(g, "space");
    const int moving = shotUntil([&](const Shot& s) { return s.index() > at2 + 10; }).index();
    EXPECT_GT(moving, at2 + 10);
    // Space again pauses: the picture stays where it was.
    key(g, "space");
    nap(0.2);  // a frame or two may be under way when the key lands
    const int pausedAt = shotUntil([&](const Shot& s) { return s.index() >= moving; }).index();
    EXPECT_GE(pausedAt, moving);
    nap(0.5);
    EXPECT_EQ(shot(g).index(), pausedAt);

    // Full screen is the window manager's to grant, and a bare X server has
    // none: in and out again must leave the window as it was.
    key(g, "f");
    key(g, "f");
    EXPECT_EQ(shotUntil([&](const Shot& s) { return s.index() == pausedAt; }).index(), pausedAt);

    key(g, "q");
    ASSERT_EQ(finish(), 0) << text("err.txt");
    EXPECT_NE(text("err.txt").find("at rate 2"), std::string::npos) << text("err.txt");

    // The log: each seek's frame, then the frames played at rate 2, whose
    // clock runs twice as fast as the wall clock.
    const std::vector<LogLine> lines = logLines("frames.tsv");
    ASSERT_GE(lines.size(), 8u);
    EXPECT_NEAR(lines[0].clock, 2.0, 0.001);
    EXPECT_NEAR(lines[1].clock, 7.0, 0.001);
    EXPECT_NEAR(lines[2].clock, 2.0, 0.001);
    // The last line may be the pause, which shows the picture of the time
    // the clock stopped at once more, later on the wall clock.
    const size_t end = lines.size() - 2;
    ASSERT_GE(end, 8u);
    const LogLine& first = lines[3];
    const LogLine& last = lines[end];
    EXPECT_GT(first.clock, 2.0);
    EXPECT_NEAR((last.clock - first.clock) / (last.wall - first.wall), 2.0, 0.1);
}

// A transport stream's pictures start at 1.44 s: a seek back from 3 s ends
// on its first picture, not at 0, where there is none to replace the old one.
TEST_F(PeltoPlayWindow, SeekBackBeforeALateStartShowsTheFirstPicture) {
    const std::string movie = MovieFixtures::indexMovie("mpeg2.ts");
    const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(movie);
    ASSERT_NEAR(frames.front().time, 1.44, 0.01);
    const int at3 = MovieFixtures::frameHolding(frames, 3.0);
    ASSERT_GT(at3, 30);
    start("'" + movie + "' --window --paused --from 3 --log frames.tsv");
    const Geometry g = window();
    EXPECT_EQ(shotUntil([&](const Shot& s) { return s.index() == at3; }).index(), at3);
    key(g, "Left");
    EXPECT_EQ(shotUntil([&](const Shot& s) { return s.index() == 0; }).index(), 0);
    key(g, "q");
    ASSERT_EQ(finish(), 0) << text("err.txt");
    const std::vector<LogLine> lines = logLines("frames.tsv");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NEAR(lines[1].clock, frames.front().time, 0.001);

    // Sound alone has no picture to pause on: the file's failure, not a
    // wrong command line.
    std::remove(tools.path("status.txt").c_str());
    start("'" + SoundFixtures::beepSound("beep-1s.wav", 1.0) + "' --window --paused");
    EXPECT_EQ(finish(), 1) << text("err.txt");
    EXPECT_NE(text("err.txt").find("no pictures to show (code "), std::string::npos) << text("err.txt");
}

// The wave backend starts its file afresh each time the device starts again
// (a pause releases it): the capture holds the sound from the last resume.
TEST_F(PeltoPlayWindow, VolumeAndPauseKeysShowInTheCapturedSound) {
    const std::string movie = SoundFixtures::beepMovie("beep-10s.mkv", 10.0);
    const SoundFixtures::WaveBackend backend;
    start("'" + movie + "' --window --log frames.tsv", backend.envPrefix());
    const Geometry g = window();
    shotUntil([&](const Shot& s) { return s.index() >= 25; });
    // Five steps down halve the volume; a pause, and play on.
    for (int i = 0; i < 5; ++i) key(g, "Down");
    key(g, "space");
    nap(0.8);
    key(g, "space");
    const int resumedAt = shot(g).index();
    shotUntil([&](const Shot& s) { return s.index() >= resumedAt + 50; });
    key(g, "q");
    ASSERT_EQ(finish(), 0) << text("err.txt");

    // Where the clock stood during the pause: the first frame after the
    // longest gap of the log.
    const std::vector<LogLine> lines = logLines("frames.tsv");
    ASSERT_GE(lines.size(), 10u);
    size_t resume = 1;
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].wall - lines[i - 1].wall > lines[resume].wall - lines[resume - 1].wall) resume = i;
    ASSERT_GT(lines[resume].wall - lines[resume - 1].wall, 0.5) << "no pause in the log";
    const double pausedClock = lines[resume].clock;

    const SoundFixtures::Capture capture = SoundFixtures::Capture::read(backend.wavPath());
    const auto span = capture.soundingSpan();
    ASSERT_GT(span.second, span.first + size_t(capture.rate));
    // The steady tone at half its level, between two beeps.
    const std::vector<double> beeps = capture.onsets(0, SoundFixtures::kBeepHz, SoundFixtures::kBeepLevel / 2);
    ASSERT_GE(beeps.size(), 1u);
    const size_t quietFrom = size_t((beeps[0] + 0.2) * capture.rate), quietTo = size_t((beeps[0] + 0.8) * capture.rate);
    EXPECT_NEAR(capture.toneAmplitude(0, SoundFixtures::kToneHz, (quietFrom + quietTo) / 2, quietTo - quietFrom),
                SoundFixtures::kToneLevel / 2, 0.02);
    // The sound goes on from where the pause held the picture: its first
    // beep is that of the next whole second.
    const double firstBeep = beeps[0] - double(span.first) / capture.rate;
    EXPECT_NEAR(firstBeep, std::ceil(pausedClock) - pausedClock, 0.06) << "paused at " << pausedClock;
}

TEST_F(PeltoPlayWindow, TwoFilesSideBySideStayInStep) {
    // Two encodes of the same pictures, as a person comparing them would.
    const std::string a = SoundFixtures::beepMovie("beep-10s.mkv", 10.0);
    const std::string b = SoundFixtures::beepMovie("beep-10s-mpeg4.mkv", 10.0, "192x108", 25,
                                                   "-c:v mpeg4 -q:v 3 -bf 2 -c:a pcm_s16le");
    const int at1 = MovieFixtures::probeFrameHolding(a, 1.02);
    ASSERT_EQ(MovieFixtures::probeFrameHolding(b, 1.02), at1);
    start("'" + a + "' '" + b + "' --window --paused --from 1.02 --log frames.tsv");
    const Geometry g = window();
    EXPECT_EQ(g.width * 108, g.height * 2 * 192) << g.width << "x" << g.height;
    Shot s = shotUntil([&](const Shot& s) { return s.index(0, 2) == at1 && s.index(1, 2) == at1; });
    EXPECT_EQ(s.index(0, 2), at1);
    EXPECT_EQ(s.index(1, 2), at1);

    key(g, "space");
    shotUntil([&](const Shot& s) { return s.index(0, 2) > at1 + 10; });
    key(g, "space");
    nap(0.2);
    s = shotUntil([&](const Shot& s) { return s.index(0, 2) > at1 + 10; });
    EXPECT_GT(s.index(0, 2), at1 + 10);
    EXPECT_EQ(s.index(1, 2), s.index(0, 2));
    key(g, "Escape");
    ASSERT_EQ(finish(), 0) << text("err.txt");

    // Both files showed their frames, each at its own clock time.
    int perFile[3] = {0, 0, 0};
    for (const LogLine& l : logLines("frames.tsv"))
        if (l.file == 1 || l.file == 2) ++perFile[l.file];
    EXPECT_GT(perFile[1], 10);
    EXPECT_NEAR(perFile[1], perFile[2], 3);
}

}  // namespace
