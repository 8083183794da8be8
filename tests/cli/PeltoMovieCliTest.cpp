// The movie commands of the command-line host (info, frame, decode, sheet),
// driven as a person would on the index-coded movies: every picture shows
// its own frame number, so a test reads which frame it got. ffprobe and the
// ffmpeg CLI say what each file holds, ImageMagick reads the images written.
// Every run is bounded by `timeout`, so a hang fails instead of blocking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/frames/MediaTools.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/SoundFixtures.h"

namespace {

const std::string kPelto = PELTO_CLI;
const std::string kConvert = "convert-im6.q16hdri";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class PeltoMovie : public testing::Test {
protected:
    MediaTools tools;

    std::string text(const std::string& name) {
        std::string s;
        for (uint8_t c : tools.read(name)) s += char(c);
        return s;
    }

    void make(const std::string& command) { ASSERT_EQ(tools.run(command), 0) << command << "\n" << tools.log(); }

    // 124 is timeout's status for a run it had to stop.
    Outcome pelto(const std::string& arguments) {
        const int status =
            tools.run("(ALSOFT_DRIVERS=null timeout 60 " + kPelto + " " + arguments + " >out.txt 2>err.txt)");
        EXPECT_NE(status, 124) << "pelto " << arguments << " did not end";
        return {status, text("out.txt"), text("err.txt")};
    }

    // The frame numbers of the w x h RGBA pictures stored one after another
    // in a file.
    std::vector<int> indexesOfRaw(const std::string& name, int width = 192, int height = 108) {
        const std::vector<uint8_t> bytes = tools.read(name);
        const size_t frameBytes = size_t(width) * size_t(height) * 4;
        EXPECT_EQ(bytes.size() % frameBytes, 0u) << name;
        std::vector<int> indexes;
        for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
            indexes.push_back(MovieFixtures::frameIndexOf(bytes.data() + at, width, height, width * 4));
        return indexes;
    }

    // The frame number of an image file (or a region of it), as ImageMagick
    // decodes it.
    int indexOfImage(const std::string& name, const std::string& crop = "") {
        const std::string size = text(identify(name, crop));
        const size_t x = size.find('x');
        const int width = std::stoi(size.substr(0, x)), height = std::stoi(size.substr(x + 1));
        make(kConvert + " '" + name + "'" + crop + " -depth 8 rgba:picture.rgba");
        return indexesOfRaw("picture.rgba", width, height).at(0);
    }

    std::string identify(const std::string& name, const std::string& crop = "") {
        make("(" + kConvert + " '" + name + "'" + crop + " -format '%wx%h' info: > size.txt)");
        return "size.txt";
    }

    static std::vector<int> range(int first, int end) {
        std::vector<int> all;
        for (int n = first; n < end; ++n) all.push_back(n);
        return all;
    }
};

// ---------------------------------------------------------------------------
// info

// Compares pelto's JSON with ffprobe's, key by key, and prints every
// difference; nothing printed means they agree.
const char* const kCompareInfo = R"PY(
import json, sys
info = json.loads(open(sys.argv[1]).readline())
probe = json.load(open(sys.argv[2]))
fmt = probe.get('format', {})
def num(d, k, otherwise):
    v = d.get(k)
    return otherwise if v in (None, 'N/A') else float(v)
def ratio(text):
    n, d = (int(x) for x in text.replace(':', '/').split('/'))
    return n, d
def near(a, b):
    return abs(a - b) <= 1e-6 * max(1.0, abs(b))
def check(what, got, want, close=False):
    if (not near(got, want)) if close else got != want:
        print('%s: pelto %r, ffprobe %r' % (what, got, want))
streams = probe['streams']
video = [s for s in streams if s['codec_type'] == 'video']
audio = [s for s in streams if s['codec_type'] == 'audio']
check('video streams', len(info['video']), len(video))
check('audio streams', len(info['audio']), len(audio))
check('media type', info['mediaType'], 'movie' if video else 'sound')
for got, s in zip(info['video'], video):
    w = 'video %d ' % s['index']
    check(w + 'index', got['index'], s['index'])
    check(w + 'codec', got['codec'], s['codec_name'])
    check(w + 'codecName', got['codecName'], s['codec_long_name'])
    check(w + 'width', got['width'], s['width'])
    check(w + 'height', got['height'], s['height'])
    check(w + 'pixelFormat', got['pixelFormat'], s['pix_fmt'])
    avg, base = ratio(s['avg_frame_rate']), ratio(s['r_frame_rate'])
    rate = avg if avg[0] > 0 and avg[1] > 0 else base if base[0] > 0 and base[1] > 0 else (0, 1)
    check(w + 'frameRate', tuple(got['frameRate']), rate)
    fps = rate[0] / rate[1]
    check(w + 'fps', got['fps'], fps, True)
    check(w + 'startTime', got['startTime'], num(s, 'start_time', 0.0), True)
    # Without a duration of its own a video stream lasts the container's
    # duration less the time before its first picture (the container's
    # runs from the earliest stream): frames counted over the whole would
    # include frames that are not there.
    duration = num(s, 'duration', -1.0)
    if duration < 0:
        duration = num(fmt, 'duration', -1.0)
        late = num(s, 'start_time', 0.0) - num(fmt, 'start_time', 0.0)
        if duration >= 0 and late > 0:
            duration = max(0.0, duration - late)
    check(w + 'duration', got['duration'], duration, True)
    check(w + 'bitRate', got['bitRate'], num(s, 'bit_rate', 0.0), True)
    sar = ratio(s.get('sample_aspect_ratio', '0:1'))
    check(w + 'pixelAspect', got['pixelAspect'], sar[0] / sar[1] if sar[0] > 0 else 1.0, True)
    # The stored count where the container keeps one (trusted within one
    # frame of rate x duration), else rate x duration, else unknown.
    computed = int(fps * duration + 0.5) if fps > 0 and duration >= 0 else -1
    stored = int(s['nb_frames']) if s.get('nb_frames', 'N/A') != 'N/A' and int(s['nb_frames']) > 0 else -1
    count = stored if stored >= 0 and (computed < 0 or abs(computed - stored) <= 1) else computed
    check(w + 'frameCount', got['frameCount'], count)
for got, s in zip(info['audio'], audio):
    w = 'audio %d ' % s['index']
    check(w + 'index', got['index'], s['index'])
    check(w + 'codec', got['codec'], s['codec_name'])
    check(w + 'sampleRate', got['sampleRate'], int(s['sample_rate']))
    check(w + 'channels', got['channels'], s['channels'])
    check(w + 'channelLayout', got['channelLayout'], s.get('channel_layout', 'unknown'))
    check(w + 'sampleFormat', got['sampleFormat'], s['sample_fmt'])
    check(w + 'startTime', got['startTime'], num(s, 'start_time', 0.0), True)
    duration = num(s, 'duration', num(fmt, 'duration', -1.0))
    check(w + 'duration', got['duration'], duration, True)
    check(w + 'sampleCount', got['sampleCount'], int(int(s['sample_rate']) * duration + 0.5))
    check(w + 'bitRate', got['bitRate'], num(s, 'bit_rate', 0.0), True)
)PY";

TEST_F(PeltoMovie, InfoAgreesWithFfprobeOnEveryContainer) {
    tools.write("compare.py", std::vector<uint8_t>(kCompareInfo, kCompareInfo + std::strlen(kCompareInfo)));
    std::vector<std::string> files;
    for (const MovieFixtures::Kind& kind : MovieFixtures::kinds()) files.push_back(MovieFixtures::indexMovie(kind.name));
    // Sound alone, 5.1 in MP4, and a stream with non-square samples that
    // only the MPEG-2 bitstream carries.
    files.push_back(MovieFixtures::customMovie("tone.wav", "-f lavfi -i sine=f=300:r=22050:d=1.5 -c:a pcm_s16le"));
    files.push_back(MovieFixtures::customMovie(
        "surround.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=1 -f lavfi -i sine=r=48000:d=1 -ac 6 -c:v libx264 "
                        "-pix_fmt yuv420p -c:a aac -shortest"));
    files.push_back(MovieFixtures::customMovie("wide.ts", "-f lavfi -i testsrc=s=64x48:r=25:d=1 -vf setsar=4/3 "
                                                          "-c:v mpeg2video -f mpegts"));
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Outcome o = pelto("info --json '" + file + "'");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        tools.write("info.json", std::vector<uint8_t>(o.out.begin(), o.out.end()));
        make("(ffprobe -v error -show_streams -show_format -of json '" + file + "' > probe.json)");
        make("(python3 compare.py info.json probe.json > differences.txt)");
        EXPECT_EQ(text("differences.txt"), "") << o.out;
    }

    // The same facts as text, one line per stream.
    Outcome o = pelto("info '" + MovieFixtures::indexMovie("sound.mkv") + "'");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("  media type:  movie\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  stream 0:    video h264 (H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10), 192 x 108 yuv420p, "
                         "25/1 = 25 fps"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("  stream 1:    audio aac (AAC (Advanced Audio Coding)), 48000 Hz, 2 channels (stereo) fltp"),
              std::string::npos)
        << o.out;
}

TEST_F(PeltoMovie, InfoShowsUnknownCountsAsMinusOne) {
    // An elementary stream without time stamps: the duration is unknown, or
    // only guessed from the bit rate, so the count of frames is unknown.
    const std::string plain = MovieFixtures::indexMovie("mpeg2.m2v");
    const std::string guessed = MovieFixtures::customMovie(
        "cbr.m2v", "-f lavfi -i testsrc=s=64x48:r=25:d=2 -c:v mpeg2video -b:v 2M -minrate 2M -maxrate 2M -bufsize 1M");
    for (const std::string& file : {plain, guessed}) {
        SCOPED_TRACE(file);
        Outcome o = pelto("info --json '" + file + "'");
        ASSERT_EQ(o.status, 0) << o.err;
        tools.write("info.json", std::vector<uint8_t>(o.out.begin(), o.out.end()));
        make("(python3 -c \"import json; o=json.load(open('info.json')); v=o['video'][0]; "
             "print(o['frameCount'], v['frameCount'], v['fps'], v['frameRate'])\" > fields.txt)");
        EXPECT_EQ(text("fields.txt"), "-1 -1 25 [25, 1]\n");
    }
}

// Bare H.264 and HEVC streams, transport streams and YUV4MPEG video open by
// their names' extensions, and give their pictures under their own numbers:
// a bare stream carries no time stamps at all, and its frames are numbered
// by the rate, as ffmpeg numbers them.
TEST_F(PeltoMovie, StreamsNamedByTheirExtensionsGiveTheirPictures) {
    const std::string source = MovieFixtures::indexSource("25", "4");
    const std::string h264 = " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 30";
    const std::string bareH264 = MovieFixtures::customMovie("bare.h264", source + h264 + " -f h264");
    const std::string bareHevc = MovieFixtures::customMovie(
        "bare.hevc", source + " -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params log-level=error:keyint=30"
                              " -f hevc");
    // The other names of the same kinds of file.
    make("ln -s '" + bareH264 + "' camera.264 && ln -s '" + bareHevc + "' camera.h265");
    const std::string files[] = {
        bareH264,
        bareHevc,
        tools.path("camera.264"),
        tools.path("camera.h265"),
        MovieFixtures::customMovie("clip.m2ts", source + h264 + " -f mpegts"),
        MovieFixtures::customMovie("raw.y4m", source + " -pix_fmt yuv420p"),
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Outcome o = pelto("info '" + file + "'");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("  provider:    200 (Generic Media file)\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("  media type:  movie\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("192 x 108 yuv420p, 25/1 = 25 fps"), std::string::npos) << o.out;

        o = pelto("frame '" + file + "' f%d.rgba --index 37,0,99,12");
        ASSERT_EQ(o.status, 0) << o.err;
        for (int n : {37, 0, 99, 12}) EXPECT_EQ(indexesOfRaw("f" + std::to_string(n) + ".rgba"), std::vector<int>{n}) << n;
    }
}

// ---------------------------------------------------------------------------
// frame

TEST_F(PeltoMovie, FrameByIndexWritesThatPictureOnEveryContainer) {
    for (const MovieFixtures::Kind& kind : MovieFixtures::kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string file = MovieFixtures::indexMovie(kind.name);
        const int last = kind.frames - 1;
        // Asked out of order, fetched in order, each under its own number.
        const std::vector<int> wanted = {62, 0, last, 1, 37};
        Outcome o = pelto("frame '" + file + "' f%d.rgba --index 62,0," + std::to_string(last) + ",1,37");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        for (int n : wanted) EXPECT_EQ(indexesOfRaw("f" + std::to_string(n) + ".rgba"), std::vector<int>{n}) << n;
    }
}

TEST_F(PeltoMovie, FrameImagesInEveryWriterFormatAndSize) {
    const std::string file = MovieFixtures::indexMovie("h264.mp4");
    Outcome o = pelto("frame '" + file + "' one.png --index 41");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("pngcheck one.png"), 0) << tools.log();
    EXPECT_EQ(text(identify("one.png")), "192x108");
    EXPECT_EQ(indexOfImage("one.png"), 41);

    o = pelto("frame '" + file + "' pic-%03d.jpg --index 7,93");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("djpeg pic-007.jpg > /dev/null && djpeg pic-093.jpg > /dev/null"), 0) << tools.log();
    EXPECT_EQ(indexOfImage("pic-007.jpg"), 7);
    EXPECT_EQ(indexOfImage("pic-093.jpg"), 93);

    // A proxy fits the box with the movie's shape.
    o = pelto("frame '" + file + "' small.webp --index 88 --size 96x96");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("webpinfo small.webp"), 0) << tools.log();
    EXPECT_EQ(text(identify("small.webp")), "96x54");
    EXPECT_EQ(indexOfImage("small.webp"), 88);
    o = pelto("frame '" + file + "' small.rgba --index 12 --size 96x96");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(indexesOfRaw("small.rgba", 96, 54), std::vector<int>{12});
}

TEST_F(PeltoMovie, FrameByTimeWritesTheFrameFfprobeSaysHoldsIt) {
    for (const MovieFixtures::Kind& kind : MovieFixtures::kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string file = MovieFixtures::indexMovie(kind.name);
        const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(file);
        ASSERT_EQ(int(frames.size()), kind.frames);
        // A frame's own start, a point inside a frame, and the last frame's
        // end just not reached; in a scrambled order.
        std::vector<double> times;
        for (int n : {55, 0, 13, kind.frames - 1, 70}) {
            const double start = frames[n].time;
            const double next = n + 1 < int(frames.size()) ? frames[n + 1].time : start + frames[n].duration;
            times.push_back(n % 2 ? start : start + (next - start) * 0.6);
        }
        std::string list;
        for (double t : times) {
            char number[40];
            std::snprintf(number, sizeof number, "%.6f", t);
            list += (list.empty() ? "" : ",") + std::string(number);
        }
        Outcome o = pelto("frame '" + file + "' t%d.rgba --time " + list);
        ASSERT_EQ(o.status, 0) << o.err;
        for (size_t i = 0; i < times.size(); ++i) {
            SCOPED_TRACE(times[i]);
            const int holder = MovieFixtures::frameHolding(frames, times[i]);
            ASSERT_GE(holder, 0);
            EXPECT_EQ(indexesOfRaw("t" + std::to_string(i) + ".rgba"), std::vector<int>{holder});
        }
    }
}

// ---------------------------------------------------------------------------
// decode

TEST_F(PeltoMovie, DecodeWritesEveryFrameInOrder) {
    for (const MovieFixtures::Kind& kind : MovieFixtures::kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string file = MovieFixtures::indexMovie(kind.name);
        Outcome o = pelto("decode '" + file + "' -o all.rgba");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(tools.read("all.rgba").size(), size_t(kind.frames) * 192 * 108 * 4);
        EXPECT_EQ(indexesOfRaw("all.rgba"), range(0, kind.frames));
        EXPECT_NE(o.err.find("decoded " + std::to_string(kind.frames) + " frames in "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("192 x 108 rgba, 82944 bytes per frame"), std::string::npos) << o.err;
    }
}

TEST_F(PeltoMovie, DecodeFormatsRangesAndStandardOutput) {
    const std::string file = MovieFixtures::indexMovie("mpeg2.ts");
    // The decoder's own planes are byte for byte what ffmpeg decodes.
    Outcome o = pelto("decode '" + file + "' --format native -o native.yuv");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("192 x 108 yuv420p, 31104 bytes per frame"), std::string::npos) << o.err;
    make("ffmpeg -v error -i '" + file + "' -map 0:v -f rawvideo -pix_fmt yuv420p ffmpeg.yuv");
    EXPECT_TRUE(tools.read("native.yuv") == tools.read("ffmpeg.yuv"));

    // RGB24 to a pipe: three bytes a pixel, the same pictures.
    o = pelto("decode '" + file + "' --format rgb24 -o - | " + kConvert + " -size 192x108 -depth 8 rgb:- rgba:rgb.rgba");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(indexesOfRaw("rgb.rgba"), range(0, 100));

    // From the frame that holds a time, a given number of frames; a count
    // past the end stops at the last frame.
    const double t = MovieFixtures::probeFrames(file)[30].time + 0.01;
    o = pelto("decode '" + file + "' --from " + std::to_string(t) + " --count 12 -o part.rgba");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(indexesOfRaw("part.rgba"), range(30, 42));
    // The stream starts at 1.44 s: from 0 is from its first frame.
    o = pelto("decode '" + file + "' --from 0 --count 3 -o head.rgba");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(indexesOfRaw("head.rgba"), range(0, 3));
    o = pelto("decode '" + file + "' --from 00:00:05.400 --count 50 -o tail.rgba");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(indexesOfRaw("tail.rgba"), range(99, 100));
}

TEST_F(PeltoMovie, ProgressOnlyOnATerminal) {
    const std::string file = MovieFixtures::indexMovie("ntsc.mp4");
    // script(1) gives the program a terminal for its standard error.
    make("(ALSOFT_DRIVERS=null timeout 60 script -qec \"" + kPelto + " decode '" + file +
         "' -o frames.rgba\" /dev/null > terminal.txt)");
    const std::string seen = text("terminal.txt");
    EXPECT_EQ(seen.find("\rdecode: 1/100 (1%)\033[K"), 0u) << seen;
    // The line is cleared before the summary.
    EXPECT_NE(seen.find("\r\033[Kdecoded 100 frames in "), std::string::npos) << seen;
    EXPECT_EQ(indexesOfRaw("frames.rgba"), range(0, 100));
    // Without a terminal: the summary alone.
    Outcome o = pelto("decode '" + file + "' -o frames.rgba");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err.rfind("decoded 100 frames in ", 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

// ---------------------------------------------------------------------------
// sheet

TEST_F(PeltoMovie, SheetShowsEvenlySpacedFramesInItsGrid) {
    const std::string file = MovieFixtures::indexMovie("vfr.mkv");
    const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(file);
    Outcome o = pelto("sheet '" + file + "' sheet.png --grid 4x3 --width 900");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("pngcheck sheet.png"), 0) << tools.log();
    // One line per cell: the frame, its time code and where its picture is.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = o.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(o.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 12u) << o.out;
    int bottom = 0, right = 0;
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(lines[k]);
        int cell = -1, frame = -1, hours, minutes, seconds, millis, x, y, w, h;
        ASSERT_EQ(std::sscanf(lines[k].c_str(), "cell %d: frame %d at %d:%d:%d.%d, picture %d %d %d %d", &cell, &frame,
                              &hours, &minutes, &seconds, &millis, &x, &y, &w, &h),
                  10);
        EXPECT_EQ(cell, k);
        // First and last frames and evenly spaced ones between.
        EXPECT_EQ(frame, int(std::lround(k * 99.0 / 11)));
        EXPECT_NEAR(hours * 3600 + minutes * 60 + seconds + millis / 1000.0, frames[frame].time, 0.0005);
        EXPECT_NEAR(double(w) / h, 192.0 / 108, 0.02);
        char crop[80];
        std::snprintf(crop, sizeof crop, " -crop %dx%d+%d+%d +repage", w, h, x, y);
        EXPECT_EQ(indexOfImage("sheet.png", crop), frame);
        bottom = std::max(bottom, y + h);
        right = std::max(right, x + w);
    }
    // The width asked for, and room below the last row for its time codes.
    const std::string size = text(identify("sheet.png"));
    EXPECT_EQ(size.substr(0, size.find('x')), "900");
    const int height = std::stoi(size.substr(size.find('x') + 1));
    EXPECT_GT(height, bottom + 7);
    EXPECT_LT(height, bottom + 60);
    EXPECT_LE(right, 900);
    EXPECT_GT(right, 880);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(PeltoMovie, BadInputFailsOnOneLine) {
    const std::string movie = MovieFixtures::indexMovie("h264.mkv");
    make("(echo 'not a movie' > text.mp4 && head -c 3000 '" + MovieFixtures::indexMovie("h264.mp4") + "' > cut.mp4)");
    make(kConvert + " -size 8x8 xc:red still.png");
    make("ffmpeg -v error -f lavfi -i sine=d=1 tone.wav");
    // Files that are wrong in a way only their contents tell: an MPEG-2
    // sequence header that says 1 x 4095, and an AVI whose video stream
    // header no longer says "vids" (its sound is still there).
    make("ffmpeg -v error -f lavfi -i testsrc2=s=64x48:r=25:d=1 -c:v mpeg2video -f mpegts tall-src.ts && "
         "ffmpeg -v error -f lavfi -i testsrc2=s=64x48:r=25:d=1 -f lavfi -i sine=d=1 -c:v mpeg4 -c:a libmp3lame av.avi");
    make("python3 -c \"d=bytearray(open('tall-src.ts','rb').read()); i=d.find(b'\\x00\\x00\\x01\\xb3')\n"
         "while i >= 0: d[i+4:i+7]=b'\\x00\\x1f\\xff'; i=d.find(b'\\x00\\x00\\x01\\xb3', i+4)\n"
         "open('tall.ts','wb').write(d); a=open('av.avi','rb').read(); assert a.count(b'vids') == 1\n"
         "open('novideo.avi','wb').write(a.replace(b'vids', b'xxxx'))\"");
    struct Case {
        std::string arguments;
        int code;
        std::string message;  // the start of the message
    } cases[] = {
        {"frame missing.mkv out.png --index 0", 2, "avformat_open_input: couldn't open file: missing.mkv"},
        {"decode text.mp4 -o out.rgba", 1, "avformat_open_input: couldn't open file: text.mp4"},
        {"info text.mp4", 1, "avformat_open_input: couldn't open file: text.mp4"},
        // An MP4 keeps its index at the end: cut short, nothing can be read.
        {"sheet cut.mp4 out.png", 1, "avformat_open_input: couldn't open file: cut.mp4"},
        {"frame tone.wav out.png --index 0", 6012, "not a movie (it has no video stream): tone.wav"},
        {"frame '" + movie + "' out.png --index 100", 6013, "frame 100 is past the end of the movie (frames 0 to 99)"},
        {"frame '" + movie + "' out%d.png --index 3,1000", 6013, "frame 1000 is past the end"},
        {"frame '" + movie + "' out.png --time 0.01", 6013, "time 0.01 s is before the first frame, at 0.021 s"},
        {"frame '" + movie + "' out.png --time 4.021", 6013, "time 4.021 s is past the end of the movie, at 4.021 s"},
        {"decode '" + movie + "' --from 9 -o out.rgba", 6013, "time 9 s is past the end"},
        // A bad file is a failure on one line, never a usage error.
        {"sheet tall.ts out.png", 6012, "the pictures of tall.ts are 1 x 4095: a sheet of them would be larger"},
        {"transcode novideo.avi out.mp4 --count 5", 6012, "--count counts pictures, and novideo.avi has none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome o = pelto(c.arguments);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("pelto: " + c.message, 0), 0u) << o.err;
        const std::string end = " (code " + std::to_string(c.code) + ")\n";
        ASSERT_GE(o.err.size(), end.size());
        EXPECT_EQ(o.err.substr(o.err.size() - end.size()), end) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        struct stat st {};
        EXPECT_NE(stat(tools.path("out.png").c_str(), &st), 0);
        EXPECT_NE(stat(tools.path("out3.png").c_str(), &st), 0) << "nothing written before a request fails";
    }

    const char* usage[] = {
        "frame in.mkv out.png",
        "frame in.mkv out.png --index 1 --time 2",
        "frame in.mkv out.png --index 1,2",
        "frame in.mkv out.png --index -1",
        "frame in.mkv out.png --index 1,,2",
        "frame in.mkv out.png --time 1e3",
        "frame in.mkv out.png --time nan",
        "frame in.mkv out.gif --index 1",
        "decode in.mkv --format yuv -o x",
        "decode in.mkv --count 0 -o x",
        "decode",
        "sheet in.mkv out.png --grid 4",
        "sheet in.mkv out.png --grid 0x2",
        "sheet in.mkv out.png --width 40 --grid 8x1",
    };
    for (const char* arguments : usage) {
        SCOPED_TRACE(arguments);
        make("cp '" + movie + "' in.mkv");
        Outcome o = pelto(arguments);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("usage: pelto"), std::string::npos) << o.err;
    }
}

TEST_F(PeltoMovie, DamagedMoviesGiveTheFramesTheyHave) {
    // Cut in the middle of their packets: the frames that ffprobe can still
    // decode come out in order, those whose data is gone are left out, and
    // FFmpeg's own complaints stay quiet unless asked for.
    struct Case {
        const char* kind;
        long bytes;
    } cases[] = {{"mpeg2.ts", 120000}, {"sound.mkv", 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string cut = std::string("cut-") + c.kind;
        make("(head -c " + std::to_string(c.bytes) + " '" + MovieFixtures::indexMovie(c.kind) + "' > " + cut + ")");
        const std::vector<MovieFixtures::ProbedFrame> frames = MovieFixtures::probeFrames(tools.path(cut));
        ASSERT_GT(frames.size(), 20u);
        ASSERT_LT(frames.size(), 100u);
        // Every picture shows its number, and the source ran at 25 fps.
        std::vector<int> expected;
        for (const MovieFixtures::ProbedFrame& f : frames)
            expected.push_back(int(std::lround((f.time - frames[0].time) / 0.04)));
        Outcome o = pelto("decode " + cut + " -o cut.rgba");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find('['), std::string::npos) << "FFmpeg's messages only with --verbose: " << o.err;
        EXPECT_EQ(indexesOfRaw("cut.rgba"), expected);
    }
    Outcome o = pelto("decode cut-mpeg2.ts --verbose -o cut.rgba");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("[mpegts @ "), std::string::npos) << o.err;

    // Bytes changed all over a movie: frames that cannot be decoded are left
    // out, the others still come, and the failure line says how many were
    // lost after the summary of what was written.
    const std::string avi = MovieFixtures::indexMovie("mpeg4.avi");
    make("python3 -c \"import random; d=bytearray(open('" + avi +
         "','rb').read()); r=random.Random(2)\nfor _ in range(20): i=r.randrange(len(d)//10,len(d)); "
         "d[i]=r.randrange(256)\nopen('spoilt.avi','wb').write(d)\"");
    o = pelto("decode spoilt.avi -o spoilt.rgba");
    EXPECT_EQ(o.status, 1) << o.err;
    long long decoded = -1, lostFrames = -1, asked = -1;
    const size_t failure = o.err.find("\npelto: ");
    ASSERT_NE(failure, std::string::npos) << o.err;
    ASSERT_EQ(std::sscanf(o.err.c_str(), "decoded %lld frames in ", &decoded), 1) << o.err;
    ASSERT_EQ(std::sscanf(o.err.c_str() + failure, "\npelto: %lld of %lld frames could not be decoded; the first: ",
                          &lostFrames, &asked),
              2)
        << o.err;
    EXPECT_GT(decoded, 50);
    EXPECT_GT(lostFrames, 0);
    EXPECT_EQ(decoded + lostFrames, asked);
    EXPECT_EQ(tools.read("spoilt.rgba").size(), size_t(decoded) * 192 * 108 * 4);
    EXPECT_EQ(o.err.find('\n', failure + 1), o.err.size() - 1) << o.err;

    // Garbage written over the middle of a movie: no crash and no hang,
    // whatever the decoder makes of it, and a frame past the damage is still
    // reachable.
    const std::string mkv = MovieFixtures::indexMovie("h264.mkv");
    make("cp '" + mkv + "' broken.mkv && head -c 4000 /dev/urandom | dd of=broken.mkv bs=1 seek=30000 conv=notrunc "
         "status=none");
    o = pelto("decode broken.mkv -o broken.rgba");
    EXPECT_TRUE(o.status == 0 || o.status == 1) << o.err;
    if (o.status == 1) {
        EXPECT_EQ(o.err.rfind("pelto: ", 0), 0u) << o.err;
    }
    o = pelto("sheet broken.mkv broken.png --grid 3x2 --width 300");
    EXPECT_TRUE(o.status == 0 || o.status == 1) << o.err;
}

}  // namespace

// ---------------------------------------------------------------------------
// transcode

namespace {

class PeltoTranscode : public PeltoMovie {
protected:
    // The pictures of a written movie, decoded by ffmpeg at 192 x 108.
    std::vector<int> indexesOfMovie(const std::string& name) {
        make("ffmpeg -v error -y -i '" + name + "' -map 0:v:0 -fps_mode passthrough -s 192x108 -f rawvideo -pix_fmt rgba " +
             name + ".rgba");
        return indexesOfRaw(name + ".rgba");
    }
};

TEST_F(PeltoTranscode, EveryPictureArrivesInOrder) {
    for (const char* source : {"h264.mp4", "mpeg2.ts", "vp9.webm"}) {
        SCOPED_TRACE(source);
        const std::string file = MovieFixtures::indexMovie(source);
        Outcome o = pelto("transcode '" + file + "' out.mkv");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("transcoded 100 frames in "), std::string::npos) << o.err;
        EXPECT_EQ(MovieFixtures::probeFrames(tools.path("out.mkv")).size(), 100u);
        EXPECT_EQ(indexesOfMovie("out.mkv"), range(0, 100));
    }
}

TEST_F(PeltoTranscode, SizeRateAndRange) {
    const std::string file = MovieFixtures::indexMovie("h264.mkv");
    // From the frame that holds 1.0 s, 20 frames, at another size.
    Outcome o = pelto("transcode '" + file + "' part.mp4 --from 1.0 --count 20 --size 320x180 --bitrate 500000");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto video = MovieFixtures::probeStream(tools.path("part.mp4"), "v:0");
    EXPECT_EQ(video.at("width"), "320");
    EXPECT_EQ(video.at("height"), "180");
    const int first = MovieFixtures::probeFrameHolding(file, 1.0);
    std::vector<int> want = range(first, first + 20);
    EXPECT_EQ(indexesOfMovie("part.mp4"), want);
    // Half the rate: every other picture, the same duration.
    o = pelto("transcode '" + file + "' half.mkv --fps 12.5 ");
    EXPECT_EQ(o.status, 2) << "the writer's rate is a whole number: " << o.err;
    o = pelto("transcode '" + file + "' half.mkv --fps 5");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<int> fifth = indexesOfMovie("half.mkv");
    ASSERT_EQ(fifth.size(), 20u);
    for (size_t i = 0; i < fifth.size(); ++i) EXPECT_EQ(fifth[i], int(i) * 5) << i;
}

TEST_F(PeltoTranscode, FailuresOnOneLine) {
    const std::string file = MovieFixtures::indexMovie("h264.mp4");
    make("touch plain && ln -sf /dev/full full.mkv");
    struct Case {
        std::string args;
        std::string says;  // part of the reason
    };
    for (const Case& c : {Case{"'" + file + "' plain/out.mp4", "Can't open the output file"},
                          Case{"missing.mp4 out.mp4", "missing.mp4"},
                          // No container claims the name: not MPEG-PS under it.
                          Case{"'" + file + "' out.unknownext", "no container is known for the extension '.unknownext'"},
                          Case{"'" + file + "' out", "no container is known for a name without extension"},
                          // The disk fills after the header: told, not logged.
                          Case{"'" + file + "' full.mkv", "No space left on device"}}) {
        SCOPED_TRACE(c.args);
        Outcome o = pelto("transcode " + c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.err.rfind("pelto: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(" (code "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
    EXPECT_FALSE(std::filesystem::exists(tools.path("out.unknownext")));
    EXPECT_FALSE(std::filesystem::exists(tools.path("out")));
    EXPECT_EQ(pelto("transcode '" + file + "'").status, 2);
}

// A size the encoder cannot take is rounded to one it can, and the command
// says so.
TEST_F(PeltoTranscode, OddSizesAreRoundedAndTold) {
    const std::string file = MovieFixtures::indexMovie("h264.mp4");
    Outcome o = pelto("transcode '" + file + "' odd.mp4 --size 641x361 --count 10");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("641 x 361 rounded to 640 x 360"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("into odd.mp4, 640 x 360 at 25 fps"), std::string::npos) << o.err;
    const auto video = MovieFixtures::probeStream(tools.path("odd.mp4"), "v:0");
    EXPECT_EQ(video.at("width"), "640");
    EXPECT_EQ(video.at("height"), "360");
    EXPECT_EQ(indexesOfMovie("odd.mp4"), range(0, 10));
}

TEST_F(PeltoTranscode, ProgressOnATerminal) {
    const std::string file = MovieFixtures::indexMovie("ntsc.mp4");
    make("(ALSOFT_DRIVERS=null timeout 60 script -qec \"" + kPelto + " transcode '" + file +
         "' t.mkv\" /dev/null > terminal.txt)");
    const std::string seen = text("terminal.txt");
    EXPECT_EQ(seen.find("\rtranscode: 1/100 (1%)\033[K"), 0u) << seen;
    EXPECT_NE(seen.find("\r\033[Ktranscoded 100 frames in "), std::string::npos) << seen;
}

// The first sound stream of a file as ffmpeg decodes it: channel 0 as raw
// s16 at its own rate.
std::vector<int16_t> soundOf(const std::string& path, int* rate) {
    const auto info = MovieFixtures::probeStream(path, "a:0");
    *rate = std::stoi(info.at("sample_rate"));
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -af 'pan=mono|c0=c0' -f s16le -";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::vector<int16_t> samples;
    if (!pipe) return samples;
    int16_t block[4096];
    for (size_t n; (n = std::fread(block, sizeof(int16_t), 4096, pipe)) > 0;) samples.insert(samples.end(), block, block + n);
    pclose(pipe);
    return samples;
}

// A steady tone of `hz` from sample `from` to `to`: a pure tone obeys
// x[n] = 2 cos(w) x[n-1] - x[n-2], which a gap, a lost or a repeated block
// breaks by far more than coding noise; its level stays put in every 10 ms;
// and zero crossings give its pitch.
void expectSteadyTone(const std::vector<int16_t>& s, int rate, double hz, size_t from, size_t to, double level) {
    ASSERT_GT(to, from + size_t(rate / 10));
    ASSERT_LE(to, s.size());
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double worst = 0;
    size_t where = 0;
    for (size_t n = from + 2; n < to; ++n) {
        const double e = std::fabs(s[n] - k * s[n - 1] + s[n - 2]) / 32768.0;
        if (e > worst) worst = e, where = n;
    }
    EXPECT_LT(worst, 0.03) << "a click at sample " << where << " of " << s.size();
    const size_t window = size_t(rate / 100);
    for (size_t start = from; start + window <= to; start += window) {
        double power = 0;
        for (size_t n = start; n < start + window; ++n) power += double(s[n]) * s[n];
        ASSERT_NEAR(std::sqrt(power / window) / 32768.0, level / std::sqrt(2.0), 0.03) << "at sample " << start;
    }
    size_t crossings = 0, firstUp = 0, lastUp = 0;
    for (size_t n = from + 1; n < to; ++n)
        if (s[n - 1] < 0 && s[n] >= 0) {
            if (!crossings) firstUp = n;
            lastUp = n;
            ++crossings;
        }
    ASSERT_GT(crossings, 2u);
    EXPECT_NEAR(double(crossings - 1) * rate / double(lastUp - firstUp), hz, 1.0);
}

// Seconds of the first sound stream as ffmpeg decodes it (Matroska gives
// its streams no duration to probe).
double soundSeconds(const std::string& path) {
    int rate = 0;
    const std::vector<int16_t> s = soundOf(path, &rate);
    return rate > 0 ? double(s.size()) / rate : -1.0;
}

// A movie (or sound file) with a 440 Hz tone: the transcoded file has the
// sound, as long as its pictures, and the tone comes through whole.
TEST_F(PeltoTranscode, SoundComesAlongWholeAndInStep) {
    const std::string pictures = SoundFixtures::indexPictures(3.0, 25, "192x108");
    const std::string tone = " -f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=3:c=stereo\"";
    const std::string h264 = " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25";
    struct Case {
        std::string source, out;
    };
    const std::vector<Case> cases = {
        {MovieFixtures::customMovie("tone-440-aac.mp4", pictures + tone + h264 + " -c:a aac -shortest"), "tone.mp4"},
        {MovieFixtures::customMovie("tone-440-aac.mkv", pictures + tone + h264 + " -c:a aac -ac 2 -shortest"), "tone.mkv"},
        {MovieFixtures::customMovie("tone-440-mp2.mpg", pictures + tone + " -c:v mpeg2video -q:v 4 -c:a mp2 -f mpeg"),
         "tone.mpg"},
        {MovieFixtures::customMovie("tone-440-aac.m4a", tone + " -c:a aac"), "tone.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.out);
        Outcome o = pelto("transcode '" + c.source + "' " + c.out);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string out = tools.path(c.out);
        const double sound = soundSeconds(out);
        if (c.out != "tone.mp3") {
            EXPECT_NE(o.err.find("transcoded 75 frames in "), std::string::npos) << o.err;
            // MPEG-PS sound may end a little before its pictures.
            const size_t with = o.err.find(", with ");
            ASSERT_NE(with, std::string::npos) << o.err;
            EXPECT_NEAR(std::stod(o.err.substr(with + 7)), 3.0, 1.0 / 25.0) << o.err;
            const size_t frames = MovieFixtures::probeFrames(out).size();
            EXPECT_EQ(frames, 75u);
            EXPECT_NEAR(sound, double(frames) / 25.0, 1.0 / 25.0);
        } else {
            double told = 0;
            ASSERT_EQ(std::sscanf(o.err.c_str(), "transcoded %lf s of sound in ", &told), 1) << o.err;
            EXPECT_NEAR(told, 3.0, 0.05);
            EXPECT_NEAR(sound, 3.0, 0.05);
        }
        int rate = 0;
        const std::vector<int16_t> s = soundOf(out, &rate);
        EXPECT_NEAR(double(s.size()) / rate, 3.0, 1.0 / 25.0);
        // Clear of the encoders' fade-in and of the padding at the end.
        expectSteadyTone(s, rate, 440.0, size_t(rate / 20), s.size() - size_t(rate / 20), 0.5);
    }
}

// --from and --count cut the sound to the pictures' span: a beep at 1.5 s in
// the source sounds 0.5 s into a transcode from 1 s on, and the sound is the
// 25 pictures' second long.
TEST_F(PeltoTranscode, FromAndCountCutTheSoundToThePictures) {
    const std::string pictures = SoundFixtures::indexPictures(3.0, 25, "192x108");
    const std::string beep = " -f lavfi -i \"aevalsrc=0.2*sin(2*PI*440*t)+0.5*between(t\\,1.5\\,1.55)*sin(2*PI*3000*t)"
                             ":s=48000:d=3\" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 ";
    struct Case {
        std::string source, out;
    };
    const std::vector<Case> cases = {
        {MovieFixtures::customMovie("beep-at-1.5.mp4", pictures + beep + "-c:a aac -ac 2"), "cut.mp4"},
        {MovieFixtures::customMovie("beep-at-1.5-pcm.mkv", pictures + beep + "-c:a pcm_s16le"), "cut.mkv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.out);
        Outcome o = pelto("transcode '" + c.source + "' " + c.out + " --from 1 --count 25");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find(", with 1.000 s of sound"), std::string::npos) << o.err;
        EXPECT_EQ(indexesOfMovie(c.out), range(25, 50));
        EXPECT_NEAR(soundSeconds(tools.path(c.out)), 1.0, 1.0 / 25.0);
        make("ffmpeg -nostdin -v error -y -i " + c.out + " -map 0:a:0 -c:a pcm_s16le " + c.out + ".wav");
        const SoundFixtures::Capture heard = SoundFixtures::Capture::read(tools.path(c.out + ".wav"));
        const std::vector<double> onsets = heard.onsets(0, SoundFixtures::kBeepHz, SoundFixtures::kBeepLevel);
        ASSERT_EQ(onsets.size(), 1u);
        EXPECT_NEAR(onsets[0], 0.5, 0.004);
    }
}

// Sound in the sample formats and layouts decoders hand out, with or
// without pictures, transcodes into the writer's format.
TEST_F(PeltoTranscode, SoundOfEverySampleFormatAndLayout) {
    struct Case {
        std::string format, layout;
        double channel0Hz;  // of the result's first channel; 0: not checked (a downmix)
        double level;       // its peak: mono reaches each side of stereo 3 dB down
    };
    for (const Case& c : {Case{"u8", "mono", SoundFixtures::channelHz(0), SoundFixtures::kPcmLevel * M_SQRT1_2},
                          Case{"s32", "5.1", 0.0, 0.0},
                          Case{"fltp", "stereo", SoundFixtures::channelHz(0), SoundFixtures::kPcmLevel}}) {
        SCOPED_TRACE(c.format + " " + c.layout);
        const std::string source = SoundFixtures::pcmSound(c.format, c.layout, 2.0);
        Outcome o = pelto("transcode '" + source + "' formats.mp3");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NEAR(soundSeconds(tools.path("formats.mp3")), 2.0, 0.06);
        int rate = 0;
        const std::vector<int16_t> s = soundOf(tools.path("formats.mp3"), &rate);
        if (c.channel0Hz > 0)
            expectSteadyTone(s, rate, c.channel0Hz, size_t(rate / 10), s.size() - size_t(rate / 10), c.level);
        // And beside pictures, in a movie.
        const std::string movie = MovieFixtures::customMovie(
            "formats-" + c.format + "-" + (c.layout == "5.1" ? "51" : c.layout) + ".nut",
            SoundFixtures::indexPictures(2.0, 25, "192x108") + " -i '" + source +
                "' -map 0:v -map 1:a -c:v mpeg4 -q:v 3 -c:a copy");
        o = pelto("transcode '" + movie + "' formats.mkv");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NEAR(soundSeconds(tools.path("formats.mkv")), 2.0, 1.0 / 25.0);
    }
}

TEST_F(PeltoTranscode, DemoWritesAMovieAndReadsFrame25Back) {
    Outcome o = pelto("demo " + tools.path("demo"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("frame 25 at 00:00:01.000 shows picture 25\n"), std::string::npos) << o.out;
    const std::string movie = tools.path("demo/pelto-demo.mp4");
    EXPECT_EQ(MovieFixtures::probeFrames(movie).size(), 50u);
    const auto sound = MovieFixtures::probeStream(movie, "a:0");
    EXPECT_EQ(sound.at("codec_name"), "aac");
    EXPECT_NEAR(std::stod(sound.at("duration")), 2.0, 0.05);
    // Its sound read back through the engine, as transcode reads it.
    const size_t at = o.out.find("sound read back: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    EXPECT_NEAR(std::stod(o.out.substr(at + 17)), 2.0, 0.05) << o.out;
}

}  // namespace
