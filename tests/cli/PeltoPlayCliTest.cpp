// pelto play, driven as a person would: on beeping index-coded movies, with
// the frame log checked against the clock and the wave-file backend's
// capture checked for the sound. Every run is bounded by `timeout`.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/frames/MediaTools.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/SoundFixtures.h"

namespace {

const std::string kPelto = PELTO_CLI;

// Overwrites with zeros the first `count` video packets of a movie (all of
// them for -1), where ffprobe says they lie.
const char* const kZeroPackets = R"PY(
import json, subprocess, sys
source, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
listed = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                                    'packet=pos,size', '-of', 'json', source],
                                   capture_output=True, text=True, check=True).stdout)['packets']
data = bytearray(open(source, 'rb').read())
for packet in listed[:count] if count >= 0 else listed:
    pos, size = int(packet['pos']), int(packet['size'])
    data[pos:pos + size] = bytes(size)
open(target, 'wb').write(data)
)PY";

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

    void make(const std::string& command) { ASSERT_EQ(tools.run(command), 0) << command << "\n" << tools.log(); }

    void zeroPackets(const std::string& source, const std::string& target, int count) {
        tools.write("zero.py", std::vector<uint8_t>(kZeroPackets, kZeroPackets + std::strlen(kZeroPackets)));
        make("python3 zero.py '" + source + "' " + target + " " + std::to_string(count));
    }

    // "N frames shown, M dropped" of the summary line.
    static std::pair<long long, long long> shownAndDropped(const std::string& err) {
        long long shown = -1, dropped = -1;
        const size_t at = err.find(": ", err.find("played "));
        if (at != std::string::npos) std::sscanf(err.c_str() + at, ": %lld frames shown, %lld dropped", &shown, &dropped);
        return {shown, dropped};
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
    // SDL's own reason, taken before SDL is shut down again.
    const std::string failed = "window: SDL_Init failed: ";
    const size_t at = o.err.find(failed);
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_NE(o.err.compare(at + failed.size(), 7, " (code "), 0) << "no reason: " << o.err;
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
        {"play '" + movie + "' --from 9", 1, "time 9 s is past the end of the movie, at 2"},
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

// Pictures that start well after the clock's 0, in files short enough to be
// read whole at once: the MPEG-PS that ffmpeg writes (pictures from 0.54 s)
// and an mkv whose first picture is zeroed (pictures after the damage).
// Play shows what ffprobe decodes, up to the last picture.
TEST_F(PeltoPlay, PicturesThatStartLatePlayToTheEnd) {
    const std::string mpg = MovieFixtures::customMovie(
        "late-start.mpg", "-f lavfi -i testsrc2=s=160x90:r=25:d=1 -f lavfi -i sine=d=1 -c:v mpeg2video -c:a mp2 -f mpeg");
    const std::string mkv = MovieFixtures::customMovie(
        "keyed-10.mkv", "-f lavfi -i testsrc2=s=160x90:r=25:d=1 -f lavfi -i sine=d=1 -c:v libx264 -pix_fmt yuv420p "
                        "-g 10 -c:a aac -shortest");
    zeroPackets(mkv, "first-zeroed.mkv", 1);
    for (const std::string& file : {mpg, tools.path("first-zeroed.mkv")}) {
        SCOPED_TRACE(file);
        const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(file);
        ASSERT_GE(frames.size(), 10u);
        ASSERT_GT(frames.front().time, 0.3);
        Outcome o = pelto("play '" + file + "' --log frames.tsv");
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<LogLine> lines = logLines("frames.tsv");
        ASSERT_GE(lines.size() + 3, frames.size()) << o.err;
        EXPECT_NEAR(lines.front().clock, frames.front().time, 0.05);
        EXPECT_NEAR(lines.back().clock, frames.back().time, 0.05);
        EXPECT_EQ(shownAndDropped(o.err).first, (long long)lines.size()) << o.err;
    }
}

// Files nothing can be read from: every command fails on one line naming
// the file, play as decode does, and info describes no "sound" without
// streams.
TEST_F(PeltoPlay, FilesNothingCanBeReadFromFailEveryCommand) {
    make("ffmpeg -v error -f lavfi -i sine=d=0.5 -t 0 empty.flac && ffmpeg -v error -f lavfi -i sine=d=0.5 tone.wav && "
         "ffmpeg -v error -f lavfi -i testsrc2=s=64x48:r=25:d=1 -c:v libx264 -pix_fmt yuv420p whole.mp4");
    // The WAV's header says 0 channels; the MP4 ends inside its track box.
    make("python3 -c \"d=bytearray(open('tone.wav','rb').read()); assert d[20:22] == b'\\x01\\x00'; "
         "d[22:24]=bytes(2); open('nochannels.wav','wb').write(d)\n"
         "m=open('whole.mp4','rb').read(); open('cuttrack.mp4','wb').write(m[:m.index(b'trak') + 150])\"");
    // Every picture zeroed: the container is whole, its pictures are not.
    zeroPackets(MovieFixtures::customMovie("keyed-10.mkv", "-f lavfi -i testsrc2=s=160x90:r=25:d=1 -f lavfi -i "
                                                           "sine=d=1 -c:v libx264 -pix_fmt yuv420p -g 10 -c:a aac "
                                                           "-shortest"),
                "zeroed.mkv", -1);
    const char* const commands[] = {"info", "play --no-window --for 1", "decode -o out.rgba"};
    for (const char* file : {"empty.flac", "nochannels.wav", "cuttrack.mp4", "zeroed.mkv"})
        for (const char* command : commands) {
            // The zeroed movie's streams are there to describe.
            if (std::string(file) == "zeroed.mkv" && std::string(command) == "info") continue;
            SCOPED_TRACE(std::string(command) + " " + file);
            Outcome o = pelto(std::string(command) + " " + file + " > out.txt");
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_EQ(o.err.rfind("pelto: ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find(file), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        }
}

// Dropped frames are counted from the frames' own times: on a variable-rate
// movie whose nominal rate is 1000 fps, the pictures the loop never showed,
// as the log and ffprobe's frame times tell (usually none).
TEST_F(PeltoPlay, DroppedFramesCountAgainstTheFramesOwnTimes) {
    const std::string movie = MovieFixtures::customMovie(
        "vfr-1000.mkv", "-f lavfi -i testsrc2=s=64x48:r=25:d=3 -vf "
                        "\"settb=1/1000,setpts='if(eq(N,0),0,PREV_OUTPTS+(0.019+0.007*mod(N*N,7))/TB)'\" "
                        "-fps_mode vfr -r 1000 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_EQ(MovieFixtures::probeStream(movie, "v:0")["r_frame_rate"], "1000/1");
    const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(movie);
    for (const char* rate : {"1", "4"}) {
        SCOPED_TRACE(rate);
        Outcome o = pelto("play '" + movie + "' --rate " + rate + " --log frames.tsv");
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<LogLine> lines = logLines("frames.tsv");
        long long skipped = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const int before = MovieFixtures::frameHolding(frames, lines[i - 1].clock);
            const int now = MovieFixtures::frameHolding(frames, lines[i].clock);
            if (before >= 0 && now > before + 1) skipped += now - before - 1;
        }
        const auto [shown, dropped] = shownAndDropped(o.err);
        EXPECT_EQ(shown, (long long)lines.size()) << o.err;
        EXPECT_NEAR(double(dropped), double(skipped), 2.0 + double(skipped) / 5) << o.err;
    }
}

}  // namespace
