#include "engine/pipeline/AVFrameTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/StartedLog.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;
using TestSupport::StartedLog;
using TestSupport::thrown;

// Stamps are read by ffprobe as text with six decimals.
constexpr double kProbeTolerance = 2e-6;

// Movies beyond the shared index fixtures, for the cases where the decoder
// shows a different set of pictures than the container holds, or the
// container leaves the stamps to be derived.
std::string eightSeconds() {
    return MovieFixtures::indexSource("25", "8") + " -f lavfi -i \"sine=f=440:r=48000:d=8\"";
}

// A copy of `source` without its first `bytes`.
std::string choppedCopy(const std::string& source, const std::string& name, size_t bytes) {
    const std::filesystem::path target = MovieFixtures::fixtureDir() / name;
    if (std::filesystem::exists(target)) return target.string();
    std::ifstream in(source, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path partial = target.string() + ".part" + std::to_string(getpid());
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << data.substr(std::min(bytes, data.size()));
    std::filesystem::rename(partial, target);
    return target.string();
}

// Soft pulldown: every second picture of an interlaced MPEG-2 stream is
// marked progressive with its first field repeated, so it lasts one and a
// half frame periods; the parser derives the stamps of those pictures from
// the flags.
std::string repeatFieldCopy(const std::string& source, const std::string& name) {
    const std::filesystem::path target = MovieFixtures::fixtureDir() / name;
    if (std::filesystem::exists(target)) return target.string();
    std::ifstream in(source, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int pictures = 0;
    for (size_t at = data.find(std::string("\0\0\1\xB5", 4)); at != std::string::npos && at + 8 < data.size();
         at = data.find(std::string("\0\0\1\xB5", 4), at + 4)) {
        const size_t ext = at + 4;  // picture coding extension: identifier 8
        if ((uint8_t(data[ext]) >> 4) != 8) continue;
        if (pictures++ % 2 == 1) {
            data[ext + 3] = char(data[ext + 3] | 0x02);  // repeat_first_field
            data[ext + 4] = char(data[ext + 4] | 0x80);  // progressive_frame
        }
    }
    const std::filesystem::path partial = target.string() + ".part" + std::to_string(getpid());
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << data;
    std::filesystem::rename(partial, target);
    return target.string();
}

std::string extraMovie(const std::string& name) {
    const std::string mpeg2 = " -pix_fmt yuv420p -c:v mpeg2video -q:v 4 -g 12";
    if (name == "long.ts")
        return MovieFixtures::customMovie(name, eightSeconds() + mpeg2 + " -bf 2 -c:a mp2 -f mpegts");
    // Copied from inside a group: the file starts on an I-picture whose
    // leading B-pictures refer to the group before it, which is gone, so
    // the decoder shows none of them.
    if (name == "opengop-cut.ts")
        return MovieFixtures::customMovie(name, "-ss 2.1 -i '" + extraMovie("long.ts") + "' -c copy -f mpegts");
    if (name == "opengop-cut.mpg")
        return MovieFixtures::customMovie(name, "-i '" + extraMovie("long.ts") + "' -ss 2.1 -c copy -f mpeg");
    // No B-pictures and no stamps but the ones the parser derives: with the
    // low-delay flag the decoder shows each picture at once with its own
    // dts, without it one packet later with the next one's.
    if (name == "mpeg2-lowdelay.m2v")
        return MovieFixtures::customMovie(name, eightSeconds() + " -map 0:v" + mpeg2 + " -bf 0 -flags +low_delay -f mpeg2video");
    if (name == "mpeg2-noB.m2v")
        return MovieFixtures::customMovie(name, eightSeconds() + " -map 0:v" + mpeg2 + " -bf 0 -f mpeg2video");
    if (name == "interlaced.m2v")
        return MovieFixtures::customMovie(name, MovieFixtures::indexSource("30000/1001", "4") +
                                                    " -pix_fmt yuv420p -c:v mpeg2video -bf 2 -g 12 -flags +ilme+ildct -f mpeg2video");
    if (name == "pulldown.m2v") return repeatFieldCopy(extraMovie("interlaced.m2v"), name);
    if (name == "pulldown.mpg")
        return MovieFixtures::customMovie(name, "-i '" + extraMovie("pulldown.m2v") + "' -c copy -f mpeg");
    if (name == "mpeg1.mpg")
        return MovieFixtures::customMovie(name, eightSeconds() + " -pix_fmt yuv420p -c:v mpeg1video -bf 2 -q:v 4 -g 12 -c:a mp2 -f mpeg");
    if (name == "mpeg4-lowdelay.avi")
        return MovieFixtures::customMovie(name, MovieFixtures::indexSource("25", "4") + " -pix_fmt yuv420p -c:v mpeg4 -bf 0 -q:v 3 -g 30");
    if (name == "h264-long.ts")
        return MovieFixtures::customMovie(name, eightSeconds() + " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 50 -c:a mp2 -f mpegts");
    if (name == "mpeg4-long.ts")
        return MovieFixtures::customMovie(name, eightSeconds() + " -map 0:v -pix_fmt yuv420p -c:v mpeg4 -bf 2 -q:v 3 -g 30 -f mpegts");
    // Transport streams that begin at an arbitrary packet, as a recording
    // that started late: the first pictures lack their references or their
    // parameter sets and the decoder drops them.
    if (name.rfind("chop", 0) == 0) {
        const size_t dash = name.find('-');
        const size_t packets = std::stoul(name.substr(4, dash - 4));
        return choppedCopy(extraMovie(name.substr(dash + 1)), name, packets * 188);
    }
    // Packed B-VOPs: a P- and a B-VOP share a packet, a not-coded VOP
    // holds the place.
    if (name == "xvid-packed.avi")
        return MovieFixtures::customMovie(name, eightSeconds() + " -map 0:v -pix_fmt yuv420p -c:v libxvid -bf 2 -g 40");
    if (name == "hevc.mkv")
        return MovieFixtures::customMovie(name, MovieFixtures::indexSource("25", "4") +
                                                    " -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error -g 30");
    return MovieFixtures::indexMovie(name);
}

// A file whose tail is cut off after `bytes`.
std::string truncatedCopy(const std::string& source, const std::string& name, size_t bytes) {
    const std::filesystem::path target = MovieFixtures::fixtureDir() / name;
    std::ifstream in(source, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    data.resize(std::min(bytes, data.size()));
    std::ofstream(target, std::ios::binary | std::ios::trunc) << data;
    return target.string();
}

// The table against the frames ffprobe decodes: same count, same order,
// the same best-effort times; durations reach to the next frame.
void expectTableMatchesDecoder(const std::string& path, int stream = 0) {
    const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
    ASSERT_FALSE(probed.empty()) << path;
    AVFrameTable table(Kolm::Path(path.c_str()), stream);
    ASSERT_EQ(table.frameCount(), int64_t(probed.size())) << path;
    for (size_t n = 0; n < probed.size(); ++n) {
        ASSERT_NEAR(table.frameTime(int64_t(n)), probed[n].time, kProbeTolerance) << path << " frame " << n;
        if (n + 1 < probed.size()) {
            ASSERT_NEAR(table.frameDuration(int64_t(n)), probed[n + 1].time - probed[n].time, 2 * kProbeTolerance)
                << path << " frame " << n;
        }
    }
    // The key frames (where a jump lets decoding start) are those the
    // decoder marks as such.
    std::vector<double> keys;
    for (const MovieFixtures::ProbedFrame& f : probed)
        if (f.key) keys.push_back(f.time);
    const std::vector<double>& tableKeys = table.keyFrameTimes();
    EXPECT_EQ(tableKeys.size(), keys.size()) << path;
    for (size_t k = 0; k < std::min(keys.size(), tableKeys.size()); ++k)
        EXPECT_NEAR(tableKeys[k], keys[k], kProbeTolerance) << path << " key frame " << k;
    const int64_t last = table.frameCount() - 1;
    EXPECT_GT(table.frameDuration(last), 0.0);
    if (!std::isnan(probed.back().duration) && probed.back().duration > 0) {
        EXPECT_NEAR(table.frameDuration(last), probed.back().duration, kProbeTolerance) << path;
    }
}

class AVFrameTableMovies : public ::testing::TestWithParam<std::string> {
protected:
    StartedLog m_log;
};

TEST_P(AVFrameTableMovies, ListsTheFramesTheDecoderShowsAtTheirTimes) {
    expectTableMatchesDecoder(extraMovie(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AVFrameTableMovies,
                         ::testing::Values("h264.mp4", "h264.mkv", "mpeg2.mpg", "mpeg2.ts", "mpeg2.m2v", "vp9.webm",
                                           "mpeg4.avi", "vfr.mkv", "ntsc.mp4", "ntsc.mkv", "sound.mkv", "opengop-cut.ts",
                                           "opengop-cut.mpg", "mpeg2-lowdelay.m2v", "mpeg2-noB.m2v", "mpeg1.mpg", "mpeg4-lowdelay.avi",
                                           "hevc.mkv", "chop37-long.ts", "chop213-long.ts", "chop37-h264-long.ts",
                                           "chop213-h264-long.ts", "xvid-packed.avi", "pulldown.m2v", "pulldown.mpg"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(AVFrameTable, TheIndexFixturesNumberEveryPicture) {
    // The index movies show picture N as frame N: the table has exactly
    // those pictures, from the stream's own (late) start.
    StartedLog log;
    for (const char* name : {"mpeg2.mpg", "mpeg2.ts", "h264.mkv", "mpeg4.avi"}) {
        const MovieFixtures::Kind& kind = MovieFixtures::kind(name);
        AVFrameTable table(Kolm::Path(MovieFixtures::indexMovie(name).c_str()), 0);
        EXPECT_EQ(table.frameCount(), kind.frames) << name;
        for (int64_t n = 1; n < table.frameCount(); ++n)
            EXPECT_GT(table.frameTime(n), table.frameTime(n - 1)) << name << " frame " << n;
    }
    // A cut inside an open group: its first two B-pictures refer to a
    // picture that is not in the file, the decoder skips them, and so does
    // the table.
    const std::string cut = extraMovie("opengop-cut.ts");
    const int packets = std::stoi(MovieFixtures::shellOutput(
        "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
        cut + "'"));
    EXPECT_EQ(AVFrameTable(Kolm::Path(cut.c_str()), 0).frameCount(), packets - 2);
}

TEST(AVFrameTable, APictureThatComesOutTwiceIsOneFrame) {
    // This cut starts on a P-VOP. The MPEG-4 decoder gives it a blank
    // past picture, which comes out at once with the P-VOP's stamps, and
    // later the P-VOP itself: two pictures on one time, which the player's
    // time-keyed cache holds as one. The table lists ffprobe's times sorted
    // and each once.
    StartedLog log;
    const std::string path = extraMovie("chop37-mpeg4-long.ts");
    std::vector<double> times;
    for (const MovieFixtures::ProbedFrame& f : MovieFixtures::probeFrames(path)) times.push_back(f.time);
    const size_t decoded = times.size();
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end(), [](double a, double b) { return std::fabs(a - b) < 1e-6; }),
                times.end());
    ASSERT_LT(times.size(), decoded) << "the cut no longer starts on a P-VOP";
    AVFrameTable table(Kolm::Path(path.c_str()), 0);
    ASSERT_EQ(table.frameCount(), int64_t(times.size()));
    for (size_t n = 0; n < times.size(); ++n) EXPECT_NEAR(table.frameTime(int64_t(n)), times[n], kProbeTolerance) << n;
}

TEST(AVFrameTable, FrameAtFindsTheFrameHoldingATime) {
    StartedLog log;
    for (const char* name : {"mpeg2.mpg", "vfr.mkv", "ntsc.mkv"}) {
        const std::string path = MovieFixtures::indexMovie(name);
        const std::vector<MovieFixtures::ProbedFrame> probed = MovieFixtures::probeFrames(path);
        AVFrameTable table(Kolm::Path(path.c_str()), 0);
        ASSERT_EQ(table.frameCount(), int64_t(probed.size())) << name;
        for (int64_t n = 0; n < table.frameCount(); ++n) {
            EXPECT_EQ(table.frameAt(table.frameTime(n)), n) << name;
            EXPECT_EQ(table.frameAt(table.targetTime(n)), n) << name;
            EXPECT_GT(table.targetTime(n), table.frameTime(n));
        }
        // Times between the stamps, against ffprobe's frames.
        const double first = table.frameTime(0);
        const double end = table.frameTime(table.frameCount() - 1) + table.frameDuration(table.frameCount() - 1);
        for (double t = first - 0.1; t < end + 0.1; t += 0.0137)
            EXPECT_EQ(table.frameAt(t), MovieFixtures::frameHolding(probed, t)) << name << " t=" << t;
        EXPECT_EQ(table.frameAt(first - 1e-3), -1) << name;
        EXPECT_EQ(table.frameAt(end + 1e-3), -1) << name;
        EXPECT_EQ(table.frameAt(NAN), -1);
    }
}

TEST(AVFrameTable, OutsideTheTableThereIsNoTime) {
    StartedLog log;
    AVFrameTable table(Kolm::Path(MovieFixtures::indexMovie("h264.mp4").c_str()), 0);
    for (int64_t n : {int64_t(-1), table.frameCount(), int64_t(1) << 40}) {
        EXPECT_TRUE(std::isnan(table.frameTime(n))) << n;
        EXPECT_TRUE(std::isnan(table.frameDuration(n))) << n;
        EXPECT_TRUE(std::isnan(table.targetTime(n))) << n;
    }
    EXPECT_GT(table.scanSeconds(), 0.0);
}

TEST(AVFrameTable, SelectsTheRequestedStreamAmongOthers) {
    // sound.mkv: video is stream 0, sound stream 1.
    StartedLog log;
    const std::string path = MovieFixtures::indexMovie("sound.mkv");
    AVFrameTable table(Kolm::Path(path.c_str()), 0);
    EXPECT_EQ(table.frameCount(), 100);
    const Kolm::Error soundStream = thrown([&] { AVFrameTable(Kolm::Path(path.c_str()), 1); });
    EXPECT_EQ(soundStream.code(), Kolm::Error::NotSupported);
    EXPECT_NE(soundStream.text().toStdString().find("no video stream 1"), std::string::npos) << soundStream.text().toStdString();
    // Sound first, pictures second: the scan follows stream 1 and passes
    // over the sound packets.
    const std::string soundFirst = MovieFixtures::customMovie(
        "sound-first.mpg", eightSeconds() + " -map 1:a -map 0:v -pix_fmt yuv420p -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f mpeg");
    ASSERT_EQ(MovieFixtures::probeStream(soundFirst, "v:0")["index"], "1");
    expectTableMatchesDecoder(soundFirst, 1);
    // Without a stream named, the table lists the one a decoder picks.
    for (const std::string& movie : {path, soundFirst}) {
        const AVFrameTable picked(Kolm::Path(movie.c_str()), AVFrameTable::Pick::DefaultVideo);
        EXPECT_EQ(std::to_string(picked.streamIndex()), MovieFixtures::probeStream(movie, "v:0")["index"]) << movie;
        EXPECT_EQ(picked.frameCount(), AVFrameTable(Kolm::Path(movie.c_str()), picked.streamIndex()).frameCount());
    }
    for (int stream : {-1, 2, 1000})
        EXPECT_EQ(thrown([&] { AVFrameTable(Kolm::Path(path.c_str()), stream); }).code(), Kolm::Error::NotSupported)
            << stream;
}

TEST(AVFrameTable, UnreadableFilesThrow) {
    StartedLog log;
    const std::filesystem::path dir = MovieFixtures::fixtureDir();
    const std::string missing = (dir / "no-such-movie.mp4").string();
    EXPECT_EQ(thrown([&] { AVFrameTable(Kolm::Path(missing.c_str()), 0); }).code(), ENOENT);

    const std::string text = (dir / "not-a-movie.mp4").string();
    std::ofstream(text, std::ios::trunc) << "this is not a movie\n";
    EXPECT_NE(thrown([&] { AVFrameTable(Kolm::Path(text.c_str()), 0); }).code(), 0);

    // Sound only: there is no video stream to scan.
    const std::string sound = MovieFixtures::customMovie("tone-only.wav", "-f lavfi -i \"sine=f=440:r=48000:d=1\"");
    EXPECT_EQ(thrown([&] { AVFrameTable(Kolm::Path(sound.c_str()), 0); }).code(), Kolm::Error::NotSupported);
}

TEST(AVFrameTable, TruncatedFilesGiveTheFramesThatCanBeRead) {
    StartedLog log;
    struct Case {
        const char* source;
        const char* name;
        size_t bytes;
    };
    for (const Case& c : {Case{"mpeg2.mpg", "trunc-mpeg2.mpg", 150000}, Case{"h264.mkv", "trunc-h264.mkv", 40000},
                          Case{"mpeg2.ts", "trunc-mpeg2.ts", 100000}}) {
        SCOPED_TRACE(c.name);
        const std::string path = truncatedCopy(MovieFixtures::indexMovie(c.source), c.name, c.bytes);
        expectTableMatchesDecoder(path);
        AVFrameTable table(Kolm::Path(path.c_str()), 0);
        EXPECT_LT(table.frameCount(), 100);
    }
}

TEST(AVFrameTable, DamagedFilesNeitherCrashNorHang) {
    // Garbage over the middle of the file: the scan reads past it and keeps
    // an ordered table; what the decoder makes of the damage is its own
    // business.
    StartedLog log;
    for (const char* source : {"mpeg2.mpg", "mpeg2.ts", "h264.mkv", "mpeg4.avi", "vp9.webm", "h264.mp4"}) {
        SCOPED_TRACE(source);
        std::ifstream in(MovieFixtures::indexMovie(source), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint32_t noise = 12345;
        for (size_t i = data.size() / 3; i < data.size() / 3 + data.size() / 10; ++i) {
            noise = noise * 1103515245u + 12345u;
            data[i] = char(noise >> 24);
        }
        const std::filesystem::path path = MovieFixtures::fixtureDir() / (std::string("damaged-") + source);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        try {
            AVFrameTable table(Kolm::Path(path.string().c_str()), 0);
            EXPECT_GT(table.frameCount(), 0);
            for (int64_t n = 0; n < table.frameCount(); ++n) {
                EXPECT_GT(table.frameDuration(n), 0.0) << n;
                EXPECT_EQ(table.frameAt(table.frameTime(n)), n);
            }
        } catch (const Kolm::Error& e) {
            // A header destroyed beyond recognition may refuse to open.
            EXPECT_NE(e.code(), 0);
        }
    }
}

}  // namespace
