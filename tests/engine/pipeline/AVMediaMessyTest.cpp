// Movies as users have them: damaged, spliced, with tracks that start at
// different times, and hosts that write into frames or call from several
// threads. The oracle for which picture is which is ffmpeg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/frames/FrameInfo.h"
#include "engine/pipeline/AVMedia.h"
#include "foundation/base/Error.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/StartedLog.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;
using TestSupport::StartedLog;

// How `pelto decode` opens a movie.
const char* const kDecodeOptions = "cacheMin=0.05;cacheMax=0.25;v_cacheBackward=0;v_decodeAhead=1;v_index=1";

Kolm::Ref<AVMedia> openMovie(const std::string& path, const std::string& options) {
    return Kolm::Ref<AVMedia>(new AVMedia(Kolm::Path(Kolm::String(path.c_str())), Kolm::String(options.c_str())));
}

// The folder of damaged samples kept beside the source trees; empty when
// this checkout has none.
std::filesystem::path damagedDir() {
    if (const char* dir = std::getenv("PELTO_DAMAGED_MEDIA")) return dir;
    for (std::filesystem::path at = PELTO_TEST_SOURCE_DIR; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        const std::filesystem::path candidate = at / "shared" / "media" / "damaged";
        if (std::filesystem::is_directory(candidate)) return candidate;
    }
    return {};
}

std::string damaged(const std::string& name) {
    const std::filesystem::path dir = damagedDir();
    return dir.empty() ? std::string() : (dir / name).string();
}

// The damaged samples show their own number as 32-pixel columns, column k
// white when bit k is set, read on the middle row.
int columnIndex(const uint8_t* rgb, int width, int height, size_t stride, int bytesPerPixel) {
    const uint8_t* row = rgb + size_t(height / 2) * stride;
    int index = 0;
    for (int k = 0; k < width / 32 && k < 30; ++k) {
        const uint8_t* p = row + size_t(k * 32 + 16) * size_t(bytesPerPixel);
        if ((p[0] + p[1] + p[2]) / 3 > 127) index |= 1 << k;
    }
    return index;
}

int columnIndex(const Kolm::Ref<IFrame>& frame) {
    Kolm::Ref<IFrame> rgba = frame;
    if (frame->pixelFormat() != RGBA) {
        const FrameInfo target =
            FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGBA, frame->width(), frame->height(), 1.0, AVCOL_SPC_RGB);
        rgba = frame->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(target)));
    }
    return columnIndex(rgba->constData(0), rgba->width(), rgba->height(), size_t(rgba->lineStripe(0)), 4);
}

int codedIndex(const Kolm::Ref<IFrame>& frame) {
    Kolm::Ref<IFrame> rgba = frame;
    if (frame->pixelFormat() != RGBA) {
        const FrameInfo target =
            FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGBA, frame->width(), frame->height(), 1.0, AVCOL_SPC_RGB);
        rgba = frame->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(target)));
    }
    return MovieFixtures::frameIndexOf(rgba->constData(0), rgba->width(), rgba->height(), rgba->lineStripe(0));
}

// The pictures ffmpeg decodes, in the order it shows them, as numbers.
std::vector<int> ffmpegPictures(const std::string& path, int width, int height) {
    const std::string raw = MovieFixtures::shellOutput("ffmpeg -nostdin -v quiet -i '" + path +
                                                       "' -map 0:v:0 -fps_mode passthrough -f rawvideo "
                                                       "-pix_fmt rgb24 -");
    const size_t size = size_t(width) * size_t(height) * 3;
    std::vector<int> pictures;
    for (size_t at = 0; at + size <= raw.size(); at += size)
        pictures.push_back(columnIndex(reinterpret_cast<const uint8_t*>(raw.data()) + at, width, height,
                                       size_t(width) * 3, 3));
    return pictures;
}

// Runs `work` with a deadline: a hang fails the run instead of blocking it.
template <class F>
auto withDeadline(double seconds, F work) {
    auto future = std::async(std::launch::async, std::move(work));
    if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << seconds << " s";
        std::fprintf(stderr, "hung: giving up on the whole run\n");
        std::_Exit(1);
    }
    return future.get();
}

class AVMediaMessy : public ::testing::Test {
protected:
    StartedLog log;
};

// ---------------------------------------------------------------------------
// Frames by number on damaged and spliced files

struct Loaded {
    std::vector<int> pictures;  // -1 where loadFrame failed
    std::vector<std::string> errors;
};

Loaded loadInOrder(const std::string& path, const std::string& options) {
    Loaded loaded;
    const Kolm::Ref<AVMedia> movie = openMovie(path, options);
    const int64_t count = movie->frameCount();
    for (int n = 0; n < count; ++n) {
        try {
            loaded.pictures.push_back(columnIndex(movie->loadFrame(n)));
            loaded.errors.emplace_back();
        } catch (const Kolm::Error& error) {
            loaded.pictures.push_back(-1);
            loaded.errors.emplace_back(error.formatMsg().c_str());
        }
    }
    return loaded;
}

// Fetching every frame in order, as `pelto decode` does, ends in bounded
// time, and every frame asked for is the picture ffmpeg shows at that place
// or an error; never a neighbour, never a picture twice. The spliced file's
// stamps step back at the join: ffmpeg shows its 100 pictures once each.
TEST_F(AVMediaMessy, FramesInOrderAreThePicturesFfmpegShowsOrAnError) {
    if (damagedDir().empty()) GTEST_SKIP() << "no damaged samples beside this checkout";
    struct Case {
        const char* file;
        const char* options;
        int mustLoadFrom, mustLoadTo;  // these must come (ffmpeg decodes them well)
        // The second file's damage reaches the stamps near its end: ffmpeg
        // shows one picture more than the packets number, so only the
        // pictures themselves, not their places, can be compared there.
        bool samePlaces;
    };
    const std::vector<Case> cases = {
        {"flipped-hangs-1.mp4", kDecodeOptions, 0, 51, true},
        {"flipped-hangs-2.mp4", kDecodeOptions, 0, 49, false},
        {"spliced-steps-back.ts", kDecodeOptions, 0, 99, true},
        {"spliced-steps-back.ts", "v_index=1", 0, 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.options);
        const std::string path = damaged(c.file);
        const std::vector<int> oracle = ffmpegPictures(path, 640, 360);
        const Loaded loaded = withDeadline(120.0, [&] { return loadInOrder(path, c.options); });
        // The damage itself repeats pictures in ffmpeg's output too (a
        // concealed picture shows its reference): position by position
        // equality is the test, and it also says "each once" where ffmpeg
        // shows each once.
        if (c.samePlaces) {
            ASSERT_EQ(loaded.pictures.size(), oracle.size());
        }
        ASSERT_GT(loaded.pictures.size(), size_t(c.mustLoadTo));
        for (size_t n = 0; n < loaded.pictures.size(); ++n) {
            SCOPED_TRACE(n);
            const bool must = int(n) >= c.mustLoadFrom && int(n) <= c.mustLoadTo;
            if (loaded.pictures[n] < 0) {
                EXPECT_FALSE(must) << loaded.errors[n];
                continue;
            }
            if (c.samePlaces || must) {
                EXPECT_EQ(loaded.pictures[n], oracle.at(n));
            } else {
                EXPECT_NE(std::find(oracle.begin(), oracle.end(), loaded.pictures[n]), oracle.end());
            }
        }
    }
}

// Single frames asked for out of order on a fresh movie: the frames near
// the damage and both sides of the splice.
TEST_F(AVMediaMessy, SingleFramesAreThemselvesOrAnError) {
    if (damagedDir().empty()) GTEST_SKIP() << "no damaged samples beside this checkout";
    struct Case {
        const char* file;
        std::vector<int> frames;
        bool mustLoad;
    };
    const std::vector<Case> cases = {
        {"flipped-hangs-1.mp4", {38, 39, 41, 45, 49, 12}, true},
        {"spliced-steps-back.ts", {48, 50, 49, 47, 98, 99, 0, 52}, true},
        {"flipped-hangs-2.mp4", {5, 20, 40, 10}, false},
    };
    for (const Case& c : cases) {
        const std::string path = damaged(c.file);
        const std::vector<int> oracle = ffmpegPictures(path, 640, 360);
        for (const char* options : {"v_index=1", kDecodeOptions}) {
            SCOPED_TRACE(std::string(c.file) + " " + options);
            const Kolm::Ref<AVMedia> movie = openMovie(path, options);
            withDeadline(120.0, [&] {
                for (int n : c.frames) {
                    SCOPED_TRACE(n);
                    try {
                        EXPECT_EQ(columnIndex(movie->loadFrame(n)), oracle.at(size_t(n)));
                    } catch (const Kolm::Error& error) {
                        EXPECT_FALSE(c.mustLoad) << error.formatMsg().c_str();
                    }
                }
                return 0;
            });
        }
    }
}

// Two transport stream pieces joined with cat, the second stamped to start
// a few frames before the first ends, made here: frames 0-49 then 50-99.
std::string splicedMovie() {
    const std::filesystem::path target = MovieFixtures::fixtureDir() / "spliced-back.ts";
    if (std::filesystem::exists(target)) return target.string();
    auto piece = [](int first, const char* offset, const std::string& name) {
        return MovieFixtures::customMovie(
            name, "-f lavfi -i \"color=c=black:s=192x108:r=25:d=2,format=gray,geq=lum='255*mod(floor((N+" +
                      std::to_string(first) +
                      ")/pow(2,floor(X*12/W))),2)'\" -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 2 -g 50 "
                      "-f mpegts -output_ts_offset " +
                      offset);
    };
    const std::string first = piece(0, "0", "splice-first.ts");
    const std::string second = piece(50, "1.94", "splice-second.ts");
    const std::string partial = target.string() + ".part" + std::to_string(getpid());
    if (MovieFixtures::runShell("cat '" + first + "' '" + second + "' > '" + partial + "'") != 0)
        throw std::runtime_error("cat failed");
    std::filesystem::rename(partial, target);
    return target.string();
}

// The same splice made here, so that the rule holds without the samples:
// every frame in order and the frames on both sides of the join alone.
TEST_F(AVMediaMessy, SplicedPiecesKeepTheirOrderAndEveryFrameItsNumber) {
    const std::string path = splicedMovie();
    for (const char* options : {"v_index=1", kDecodeOptions}) {
        SCOPED_TRACE(options);
        std::vector<int> got = withDeadline(120.0, [&] {
            const Kolm::Ref<AVMedia> movie = openMovie(path, options);
            std::vector<int> pictures;
            for (int n = 0; n < movie->frameCount(); ++n) pictures.push_back(codedIndex(movie->loadFrame(n)));
            return pictures;
        });
        ASSERT_EQ(got.size(), 100u);
        for (int n = 0; n < 100; ++n) EXPECT_EQ(got[size_t(n)], n);
        const Kolm::Ref<AVMedia> movie = openMovie(path, options);
        for (int n : {48, 50, 49, 99, 47, 52}) EXPECT_EQ(codedIndex(movie->loadFrame(n)), n);
    }
}

// ---------------------------------------------------------------------------
// Counts of movies whose pictures start after the container

// A Matroska movie whose sound starts before its pictures (B-frames delay
// the first picture's stamp): the container's duration runs from the
// sound's start, and counting frames over it promised one that is not
// there.
TEST_F(AVMediaMessy, FrameCountIsNeverAboveThePicturesAndTheNextIndexIsOutOfRange) {
    const std::string source = MovieFixtures::indexSource("25", "10");
    const std::string h264 = " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 50";
    struct Case {
        const char* name;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"late-pictures-sound.mkv",
         source + " -f lavfi -i \"sine=f=440:r=44100:d=10\"" + h264 + " -c:a aac -shortest"},
        {"late-pictures.mkv", source + h264},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MovieFixtures::customMovie(c.name, c.args);
        const int frames = std::atoi(MovieFixtures::shellOutput("ffprobe -v error -count_frames -select_streams v:0 "
                                                                "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                                                                path + "'")
                                         .c_str());
        ASSERT_EQ(frames, 250);
        for (const char* options : {"", "v_index=1"}) {
            SCOPED_TRACE(options);
            const Kolm::Ref<AVMedia> movie = openMovie(path, options);
            const int64_t count = movie->frameCount();
            EXPECT_LE(count, frames);
            EXPECT_GE(count, frames - 1);
            EXPECT_EQ(codedIndex(movie->loadFrame(int(count - 1))), int(count - 1));
            const Kolm::Error error = TestSupport::thrown([&] { movie->loadFrame(frames); });
            EXPECT_EQ(error.code(), Kolm::Error::OutOfRange) << error.formatMsg().c_str();
            EXPECT_NE(std::string(error.text().c_str()).find("250"), std::string::npos) << error.text().c_str();
        }
    }
}

// ---------------------------------------------------------------------------
// What hosts do with frames and threads

// A host drawing on a frame it got draws on its own copy: the next
// loadFrame of that frame shows the picture again, and the host keeps its
// drawing. Both ways out of the cache (RGB filter and the decoder's own
// pictures) and the display loop's transfer.
TEST_F(AVMediaMessy, WritingIntoAFrameNeverChangesWhatTheCacheHandsOut) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    for (const char* options : {"", "v_yuv=1", "v_index=1"}) {
        SCOPED_TRACE(options);
        const Kolm::Ref<AVMedia> movie = openMovie(path, options);
        const Kolm::Ref<IFrame> drawn = movie->loadFrame(10);
        ASSERT_EQ(codedIndex(drawn), 10);
        // Every band white: the picture of frame 4095.
        for (int plane = 0; plane < drawn->planeCount(); ++plane) {
            const int rows = plane == 0 || drawn->pixelFormat() == RGBA ? drawn->height() : (drawn->height() + 1) / 2;
            std::memset(drawn->data(plane), 255, size_t(drawn->lineStripe(plane)) * size_t(rows));
        }
        EXPECT_NE(codedIndex(drawn), 10);
        EXPECT_EQ(codedIndex(movie->loadFrame(10)), 10);
        EXPECT_NE(codedIndex(drawn), 10) << "the host's drawing is its own";
    }
    const Kolm::Ref<AVMedia> movie = openMovie(path, "");
    movie->loadFrame(10);
    ASSERT_TRUE(movie->transferBegin());
    const Kolm::Ref<IFrame> shown = movie->transferFrame();
    std::memset(shown->data(0), 255, size_t(shown->lineStripe(0)) * size_t(shown->height()));
    movie->transferEnd();
    movie->markAsDirt();
    ASSERT_TRUE(movie->transferBegin());
    EXPECT_EQ(codedIndex(movie->transferFrame()), 10);
}

// Host threads loading frames of one movie at once take turns: every call
// gives its own frame.
TEST_F(AVMediaMessy, HostThreadsLoadingFramesOfOneMovieAllGetTheirFrames) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    for (const char* options : {"", kDecodeOptions}) {
        SCOPED_TRACE(options);
        const Kolm::Ref<AVMedia> movie = openMovie(path, options);
        auto worker = [&](int first, int step) {
            std::vector<std::string> faults;
            for (int n = first; n < 100; n += step) {
                try {
                    const int got = codedIndex(movie->loadFrame(n));
                    if (got != n) faults.push_back("frame " + std::to_string(n) + " gave " + std::to_string(got));
                } catch (const Kolm::Error& error) {
                    faults.push_back("frame " + std::to_string(n) + ": " + error.formatMsg().c_str());
                }
            }
            return faults;
        };
        const auto faults = withDeadline(120.0, [&] {
            auto a = std::async(std::launch::async, worker, 0, 1);
            auto b = std::async(std::launch::async, worker, 50, 3);
            auto c = std::async(std::launch::async, worker, 3, 7);
            std::vector<std::string> all = a.get();
            for (auto* f : {&b, &c})
                for (const std::string& fault : f->get()) all.push_back(fault);
            return all;
        });
        EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    }
}

}  // namespace
