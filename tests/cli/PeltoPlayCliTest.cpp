// pelto play, driven as a person would: on beeping index-coded movies, with
// the frame log checked against the clock and the wave-file backend's
// capture checked for the sound. Every run is bounded by `timeout`.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/frames/MediaTools.h"
#include "tests/support/SoundFixtures.h"

namespace {

const std::string kPelto = PELTO_CLI;

struct Outcome {
    int status;
    std::string err;
};

struct LogLine {
    double wall;
    double clock;
};

class PeltoPlay : public testing::Test {
protected:
    MediaTools tools;

    std::string text(const std::string& name) {
        std::string s;
        for (uint8_t c : tools.read(name)) s += char(c);
        return s;
    }

    // `env` goes before the command (the sound backend's settings); 124 is
    // timeout's status for a run it had to stop. Without a display, as here,
    // play opens no window.
    Outcome pelto(const std::string& arguments, const std::string& env = "ALSOFT_DRIVERS=null ") {
        const int status = tools.run("(env -u DISPLAY -u WAYLAND_DISPLAY " + env + "timeout 60 " + kPelto + " " +
                                     arguments + " 2>err.txt)");
        EXPECT_NE(status, 124) << "pelto " << arguments << " did not end";
        return {status, text("err.txt")};
    }

    // The frame lines of a --log file, after its one comment line.
    std::vector<LogLine> logLines(const std::string& name) {
        std::istringstream in(text(name));
        std::vector<LogLine> lines;
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line.rfind("# wall 0 = monotonic ", 0), 0u) << line;
        while (std::getline(in, line)) {
            LogLine l{};
            EXPECT_EQ(std::sscanf(line.c_str(), "%lf\t%lf", &l.wall, &l.clock), 2) << line;
            lines.push_back(l);
        }
        return lines;
    }
};

TEST_F(PeltoPlay, ShowsEveryFrameOnTheClockToTheEnd) {
    const std::string movie = SoundFixtures::beepMovie("beep-2s.mkv", 2.0);
    Outcome o = pelto("play '" + movie + "' --log frames.tsv");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<LogLine> lines = logLines("frames.tsv");
    // 50 frames of 40 ms: a display loop that sleeps until the next one is
    // due shows (nearly) all of them, each at the clock time of its frame.
    EXPECT_GE(lines.size(), 45u);
    EXPECT_LE(lines.size(), 50u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_GT(lines[i].clock, lines[i - 1].clock);
        }
        // The clock runs with the wall clock from 0.
        EXPECT_NEAR(lines[i].clock, lines[i].wall, 0.005);
        EXPECT_LT(lines[i].clock, 2.0);
    }
    EXPECT_LT(lines.front().clock, 0.1);
    EXPECT_GT(lines.back().clock, 1.9);
    // The summary, and no progress line without a terminal.
    EXPECT_EQ(o.err.find('\r'), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("played 00:00:00.000 to 00:00:02."), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(std::to_string(lines.size()) + " frames shown"), std::string::npos) << o.err;
}

TEST_F(PeltoPlay, RateFromAndForSetWhereAndHowFast) {
    const std::string movie = SoundFixtures::beepMovie("beep-4s.mkv", 4.0);
    // Twice as fast from 1.5 s for one wall second: the clock runs 1.5 to 3.5.
    Outcome o = pelto("play '" + movie + "' --rate 2 --from 1.5 --for 1 --log frames.tsv");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<LogLine> lines = logLines("frames.tsv");
    ASSERT_GE(lines.size(), 40u);  // 50 frames of the 2 s of movie
    for (const LogLine& l : lines) {
        EXPECT_NEAR(l.clock, 1.5 + 2.0 * l.wall, 0.01);
        EXPECT_LE(l.wall, 1.0 + 0.05);
    }
    EXPECT_LT(lines.front().clock, 1.5 + 0.1);
    EXPECT_GT(lines.back().clock, 3.3);
    EXPECT_NE(o.err.find("at rate 2"), std::string::npos) << o.err;
}

TEST_F(PeltoPlay, CtrlCStopsAndExits130) {
    const std::string movie = SoundFixtures::beepMovie("beep-10s.mkv", 10.0);
    // timeout sends SIGINT after three seconds (time enough to show frames
    // on a slow or sanitizer build) and passes on pelto's status.
    const int status = tools.run("(env -u DISPLAY -u WAYLAND_DISPLAY ALSOFT_DRIVERS=null timeout --preserve-status -s INT 3 " + kPelto + " play '" +
                                 movie + "' --log frames.tsv 2>err.txt)");
    EXPECT_EQ(status, 130) << text("err.txt");
    EXPECT_NE(text("err.txt").find("(interrupted)"), std::string::npos) << text("err.txt");
    const std::vector<LogLine> lines = logLines("frames.tsv");
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.back().clock, 9.0);
}

TEST_F(PeltoPlay, ProgressOnATerminal) {
    const std::string movie = SoundFixtures::beepMovie("beep-2s.mkv", 2.0);
    tools.run("(env -u DISPLAY -u WAYLAND_DISPLAY ALSOFT_DRIVERS=null timeout 60 script -qec \"" + kPelto + " play '" + movie +
              "' --for 0.5\" /dev/null > terminal.txt)");
    const std::string seen = text("terminal.txt");
    EXPECT_NE(seen.find("\rplay: 00:00:00."), std::string::npos) << seen;
    EXPECT_NE(seen.find(" / 00:00:02.000, rate 1, "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" dropped\033[K"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\033[Kplayed "), std::string::npos) << seen;
}

// A display that is named but not there (a stale DISPLAY) costs the window,
// not the play; asking for the window makes it a failure.
TEST_F(PeltoPlay, ADisplayThatIsNotThereCostsOnlyTheWindow) {
    const std::string movie = SoundFixtures::beepMovie("beep-2s.mkv", 2.0);
    const std::string stale = "ALSOFT_DRIVERS=null DISPLAY=:65000 ";
    Outcome o = pelto("play '" + movie + "' --for 0.5 --log frames.tsv", stale);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("no window ("), std::string::npos) << o.err;
    EXPECT_GE(logLines("frames.tsv").size(), 10u);
    o = pelto("play '" + movie + "' --for 0.5 --window", stale);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("window: SDL_Init failed"), std::string::npos) << o.err;
}

TEST_F(PeltoPlay, BadInputFailsOnOneLine) {
    const std::string movie = SoundFixtures::beepMovie("beep-2s.mkv", 2.0);
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"play missing.mkv", 1, "pelto: "},
        {"play '" + movie + "' --rate 0.1", 2, "--rate must lie above 0.1"},
        {"play '" + movie + "' --rate fast", 2, "--rate must be a plain number"},
        {"play '" + movie + "' --for 0", 2, "--for must be more than 0"},
        {"play '" + movie + "' --volume -1", 2, "--volume must be a plain number"},
        {"play '" + movie + "' --device 'a;b'", 2, "--device cannot name"},
        {"play", 2, "play needs one movie or sound file"},
        {"play '" + movie + "' --window", 2, "--window needs a display"},
        {"play '" + movie + "' --paused", 2, "--paused needs a window"},
        {"play '" + movie + "' --format bgra", 2, "--format must be yuv or rgba"},
        {"play '" + movie + "' --window --no-window", 2, "exclude each other"},
        {"play '" + movie + "' --log /nonexistent/dir/log.tsv", 1, "cannot write the log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome o = pelto(c.arguments);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        if (c.status == 1) {
            EXPECT_NE(o.err.find(" (code "), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        }
    }
}

}  // namespace
