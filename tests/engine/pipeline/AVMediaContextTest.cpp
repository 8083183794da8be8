/*
 * Tests the engine's media reader against real clips and against streams built in memory. Real
 * clips are made once per process by the ffmpeg command line and opened with AVMediaContextReader.
 * Each video and audio stream description is then checked field by field against ffprobe's output,
 * which a small python script flattens into tab-separated lines, with the engine's fallbacks
 * applied where ffprobe shows nothing. Further tests pin the fallbacks the fixtures must hit, the
 * warning for skipped audio streams, the error text for files that cannot be opened, that
 * protocol-like names open as plain files, and that done() can be repeated. The MemoryStream
 * fixture sets fields of an allocated AVFormatContext and AVStream directly, to drive the static
 * deduce functions and the time stamp helpers through cases real files seldom carry.
 */
#include "engine/pipeline/AVMediaContext.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "engine/frames/PixelFormatInfo.h"
#include "engine/interface/IStreamFacts.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/log/OutLog.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/support/StartedLog.h"

namespace {

using TestSupport::StartedLog;

using namespace Pelto;

// ---------------------------------------------------------------------------
// Fixtures: short clips made by the ffmpeg command line on first use, kept in
// one scratch directory for the rest of the process.

const char* const kVideo = "-f lavfi -i testsrc=size=160x120:rate=25:duration=1";
// Both lavfi sources last one second, so a clip with both streams has them end together. At rate
// 25 the video source gives the 25 frames that the mp4 check later counts.
const char* const kSine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1";

// One fixture: the file name that Fixtures::get matches on, and the ffmpeg options that make it.
struct FixtureRecipe {
    const char* name;
    std::string arguments;  // everything between "ffmpeg -y" and the file name
};

// Rebuilt on every call. Fixtures::get takes the first entry whose name matches, so a later entry
// with the same name would never be used.
std::vector<FixtureRecipe> recipes() {
    const std::string v = kVideo, a = kSine;
    return {
        {"clip.mp4", v + " " + a + " -c:v libx264 -pix_fmt yuv420p -colorspace bt470bg -c:a aac -shortest"},
        {"clip.mkv", v + " " + a + " -c:v libx264 -pix_fmt yuv420p -c:a libvorbis"},
        {"clip.webm", v + " " + a + " -c:v libvpx-vp9 -c:a libopus"},
        {"clip.mov", v + " " + a + " -c:v mpeg4 -c:a pcm_s16le"},
        {"clip.avi", v + " " + a + " -c:v mpeg4 -c:a libmp3lame"},
        {"clip.flv", v + " " + a + " -c:v flv -c:a libmp3lame"},
        {"clip.wmv", v + " " + a + " -c:v wmv2 -c:a wmav2"},
        {"clip.mpg", v + " " + a + " -c:v mpeg1video -c:a mp2"},
        // The MXF muxer takes 48 kHz sound only.
        {"clip.mxf", v + " -f lavfi -i sine=sample_rate=48000:duration=1 -c:v mpeg2video -c:a pcm_s16le"},
        {"clip.m2v", v + " -c:v mpeg2video"},
        {"clip.wav", a + " -c:a pcm_s16le"},
        {"clip.ogg", v + " " + a + " -c:v libtheora -c:a libvorbis"},
        {"clip.mp3", a + " -c:a libmp3lame"},
        // Full HD without a colour tag, NTSC rate, non-square samples.
        {"hd.mkv",
         "-f lavfi -i testsrc=size=1920x1080:rate=30000/1001:duration=0.2 -vf setsar=4/3 -c:v libx264 "
         "-pix_fmt yuv420p"},
        // Written to a pipe, Matroska cannot go back to store a duration, and
        // Vorbis in Matroska carries no bit rate to estimate one from.
        {"nodur.mkv", v + " " + a + " -c:v libx264 -pix_fmt yuv420p -c:a libvorbis -f matroska pipe:3"},
        {"nodur.mka", a + " -c:a libvorbis -f matroska pipe:3"},
        // Non-square samples that only the MPEG-2 bitstream carries: a
        // transport stream has no container field for them.
        {"sar.ts", v + " -vf setsar=4/3 -c:v mpeg2video"},
        // A constant bit rate lets FFmpeg estimate a duration for an
        // elementary stream that has no time stamps at all.
        {"cbr.m2v", v + " -c:v mpeg2video -b:v 2M -minrate 2M -maxrate 2M -bufsize 1M"},
        // 64-bit samples, which nothing downstream can play.
        {"s64.wav", a + " -c:a pcm_s64le"},
    };
}

// Caches each fixture's path by name, so ffmpeg runs at most once per name in a process. The run,
// log and path calls on m_tools are the only access to the directory the clips live in.
class Fixtures {
public:
    // The path of a fixture, made now if this process has not made it yet.
    static std::string get(const std::string& name) {
        // A function-local static, built on the first call and kept until the process ends, so
        // every test shares the clips already made.
        static Fixtures instance;
        auto made = instance.m_made.find(name);
        // A cache hit returns the stored path without running ffmpeg again.
        if (made != instance.m_made.end()) return made->second;
        for (const FixtureRecipe& recipe : recipes()) {
            if (name != recipe.name) continue;
            // A recipe ending in "pipe:3" writes through descriptor 3, which
            // FFmpeg cannot seek back in.
            const bool toPipe = recipe.arguments.ends_with("pipe:3");
            // -v error keeps ffmpeg's log to errors, -nostdin stops it reading the terminal, and
            // -y overwrites a file left from before. For a pipe recipe the shell sends descriptor
            // 3 into the quoted file, giving for example "... -f matroska pipe:3 3>'nodur.mkv'".
            const std::string command = "ffmpeg -v error -nostdin -y " + recipe.arguments +
                                        (toPipe ? " 3>'" : " '") + name + "'";
            // A failed run throws with ffmpeg's log attached, so a missing encoder shows up in the
            // test output as the reason.
            if (instance.m_tools.run(command) != 0)
                throw std::runtime_error("ffmpeg could not make " + name + ": " + instance.m_tools.log());
            // Stores the full path under the short name and returns it in one step.
            return instance.m_made[name] = instance.m_tools.path(name);
        }
        // A name with no recipe throws instead of handing back a path to nothing.
        throw std::runtime_error("no recipe for " + name);
    }

private:
    MediaTools m_tools;
    std::map<std::string, std::string> m_made;
};

// ---------------------------------------------------------------------------
// Oracle: ffprobe's JSON, flattened by python into "S<TAB>index<TAB>key<TAB>value"
// and "F<TAB>key<TAB>value" lines.

struct Probe {
    using Fields = std::map<std::string, std::string>;
    // Keyed by ffprobe's stream index. All values stay as text until number() or ratio() converts
    // them.
    std::map<int, Fields> streams;
    Fields format;
};

// Passes over nested values such as tags and disposition. It prints one S line for each scalar
// stream field and one F line for each scalar format field.
const char* const kFlatten =
    "import json,sys\n"
    "d=json.load(sys.stdin)\n"
    "for s in d.get('streams',[]):\n"
    "  for k,v in s.items():\n"
    "    if not isinstance(v,(dict,list)): print('S\\t%d\\t%s\\t%s'%(s['index'],k,v))\n"
    "for k,v in d.get('format',{}).items():\n"
    "  if not isinstance(v,(dict,list)): print('F\\t%s\\t%s'%(k,v))\n";

// Runs ffprobe into python through the shell and parses the flattened lines into a Probe.
Probe ffprobe(const std::string& file) {
    const std::string command = "ffprobe -v error -show_streams -show_format -of json '" + file +
                                "' | /usr/bin/python3 -c \"$PELTO_FLATTEN\"";
    // Set before popen so the shell it starts inherits the script; the script then needs no
    // quoting of its own quotes and newlines. The final 1 replaces the value left by an earlier
    // call.
    setenv("PELTO_FLATTEN", kFlatten, 1);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // A nonzero status from pclose throws, so the tests never compare against a half-read probe.
    if (pclose(pipe) != 0) throw std::runtime_error("ffprobe failed on " + file);

    Probe probe;
    std::istringstream in(output);
    // Splits each line on tabs. "S\t0\tcodec_name\th264" has four parts and sets
    // streams[0]["codec_name"] to "h264"; lines of any other shape are dropped. A repeated key
    // keeps the last value.
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> parts;
        std::istringstream fields(line);
        for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
        if (parts.size() == 4 && parts[0] == "S")
            probe.streams[std::stoi(parts[1])][parts[2]] = parts[3];
        else if (parts.size() == 3 && parts[0] == "F")
            probe.format[parts[1]] = parts[2];
    }
    return probe;
}

bool has(const Probe::Fields& fields, const std::string& key) { return fields.count(key) != 0; }

// A missing key or ffprobe's "N/A" gives the fallback. For example, an absent bit_rate yields 0.0,
// which matches the engine's 0 for no rate. Other text goes through stod.
double number(const Probe::Fields& fields, const std::string& key, double otherwise) {
    auto it = fields.find(key);
    return it == fields.end() || it->second == "N/A" ? otherwise : std::stod(it->second);
}

// "25/1" or "4:3" as a number; NaN for 0/0.
double ratio(const std::string& text) {
    // Divides the text before the first '/' or ':' by the text after it. "16:11" gives about
    // 1.4545, "0/0" gives NaN and "3/0" gives infinity.
    const size_t split = text.find_first_of("/:");
    return std::stod(text.substr(0, split)) / std::stod(text.substr(split + 1));
}

// Comes out in ascending index order because streams is a std::map. The callers compare it
// position by position with the reader's lists, so the reader must list streams in file order too.
std::vector<int> indicesOfType(const Probe& probe, const std::string& type) {
    std::vector<int> out;
    for (const auto& [index, fields] : probe.streams)
        if (fields.at("codec_type") == type) out.push_back(index);
    return out;
}

// What the description of a stream must say, from ffprobe's fields plus the
// engine's fallbacks where ffprobe shows nothing.
// A video stream without a duration of its own lasts the container's
// duration less the time before its first picture: the container's runs
// from the earliest stream's start, and frames counted over it would be
// frames that are not there.
void expectCommonFields(const IStreamInfo& info, const Probe& probe, const Probe::Fields& s, bool ownStart = false) {
    // codecName() must match ffprobe's long name, not the short codec_name that the facts view
    // checks.
    EXPECT_EQ(info.codecName().toStdString(), s.at("codec_long_name"));
    // Exact equality: a stream with no bit rate must report 0.
    EXPECT_EQ(info.bitRate(), number(s, "bit_rate", 0.0));
    EXPECT_NEAR(info.startTime(), number(s, "start_time", 0.0), 1e-6);
    // -1 marks a duration that neither the stream nor the container gives.
    double duration = number(s, "duration", -1.0);
    if (duration < 0.0) {
        duration = number(probe.format, "duration", -1.0);
        const double late = number(s, "start_time", 0.0) - number(probe.format, "start_time", 0.0);
        // Only video passes ownStart. For example, a container lasting 1.0 s from start 0.0, with
        // its first picture at 0.08 s, gives 0.92 s. The result is clamped at 0.
        if (ownStart && duration >= 0.0 && late > 0.0) duration = std::max(0.0, duration - late);
    }
    EXPECT_NEAR(info.duration(), duration, 1e-6);
}

// The exact facts of the second view, against ffprobe's names and fractions.
const IStreamFacts& factsOf(const IStreamInfo& info) {
    // The facts are a second interface of the same object. A failed cast throws, so the test stops
    // instead of dereferencing null.
    const IStreamFacts* facts = dynamic_cast<const IStreamFacts*>(&info);
    if (!facts) throw std::runtime_error("no IStreamFacts view");
    return *facts;
}

void expectVideo(const IVideoStreamInfo& info, const Probe& probe, const Probe::Fields& s) {
    // Video passes ownStart, so a late first picture shortens a duration taken from the container.
    expectCommonFields(info, probe, s, true);
    const IStreamFacts& facts = factsOf(info);
    EXPECT_EQ(facts.codecShortName().toStdString(), s.at("codec_name"));
    EXPECT_EQ(facts.pixelFormatName().toStdString(), s.at("pix_fmt"));
    // A video stream carries no sample format name, only a pixel format name.
    EXPECT_EQ(facts.sampleFormatName().toStdString(), "");
    const std::string average = s.at("avg_frame_rate");
    // The exact rate prefers the average rate. If the average is 0/0 (NaN) or not positive,
    // r_frame_rate is used: avg "0/0" with r "25/1" expects "25/1". The comparison is on text, so
    // the fraction must match ffprobe's form exactly.
    const std::string exact = std::isnan(ratio(average)) || ratio(average) <= 0 ? s.at("r_frame_rate") : average;
    EXPECT_EQ(std::to_string(facts.frameRateNum()) + "/" + std::to_string(facts.frameRateDen()), exact);
    const std::string sarText = has(s, "sample_aspect_ratio") ? s.at("sample_aspect_ratio") : "0:1";
    EXPECT_EQ(std::to_string(facts.sampleAspectNum()) + ":" + std::to_string(facts.sampleAspectDen()), sarText);
    EXPECT_EQ(info.streamType(), IStreamInfo::Video);
    const double rRate = ratio(s.at("r_frame_rate"));
    // rate() uses the opposite preference: r_frame_rate first, and the average only when r is NaN
    // or not positive.
    EXPECT_DOUBLE_EQ(info.rate(), std::isnan(rRate) || rRate <= 0 ? ratio(s.at("avg_frame_rate")) : rRate);
    const StreamInfo* stream = dynamic_cast<const StreamInfo*>(&info);
    ASSERT_NE(stream, nullptr);
    // The stored count is nb_frames when positive, otherwise -1. A container that writes no count
    // expects -1.
    const double stored = number(s, "nb_frames", 0.0);
    EXPECT_EQ(stream->storedFrameCount(), stored > 0 ? int64_t(stored) : -1);

    EXPECT_EQ(info.pictureWidth(), std::stoi(s.at("width")));
    EXPECT_EQ(info.pictureHeight(), std::stoi(s.at("height")));
    EXPECT_EQ(info.width(), info.pictureWidth());
    EXPECT_EQ(info.height(), info.pictureHeight());
    EXPECT_EQ(info.variant(), 0);
    // Finds the engine's table row by parsing ffprobe's pix_fmt name. An empty row would make
    // every check below meaningless, so the test stops.
    const PixelFormatInfo& row = PixelFormatInfo::fromAVPixelFormat(av_get_pix_fmt(s.at("pix_fmt").c_str()));
    ASSERT_FALSE(row.isEmpty()) << s.at("pix_fmt");
    EXPECT_EQ(info.pixelFormat(), row.pixelFormat) << s.at("pix_fmt");
    EXPECT_EQ(info.colorSpace(), row.colorSpace);
    EXPECT_EQ(info.channelCount(), row.channelCount);
    EXPECT_EQ(info.planeCount(), row.planeCount);
    for (int plane = 0; plane < row.planeCount; ++plane) EXPECT_EQ(info.planeBitsPerSample(plane), row.planeBits(plane));

    const std::string sar = has(s, "sample_aspect_ratio") ? s.at("sample_aspect_ratio") : "0:1";
    // A missing or "0:1" sample aspect counts as square, 1.0; otherwise the ratio is used, so
    // "4:3" gives about 1.333.
    EXPECT_DOUBLE_EQ(info.aspect(), sar == "0:1" ? 1.0 : ratio(sar)) << sar;

    // ffprobe leaves out an unspecified matrix; untagged HD YUV counts as BT.709.
    AVColorSpace cs = AVCOL_SPC_UNSPECIFIED;
    if (has(s, "color_space")) cs = AVColorSpace(av_color_space_from_name(s.at("color_space").c_str()));
    // Only untagged YUV taller than 576 lines becomes BT.709: 1920x1080 does, 720x576 stays
    // unspecified, and RGB never does.
    if (cs == AVCOL_SPC_UNSPECIFIED && row.colorSpace == IFrameInfo::YUV && info.height() > 576) cs = AVCOL_SPC_BT709;
    // Compared through the engine's own mapping from AVColorSpace, not a table kept here.
    EXPECT_EQ(info.colorSpaceType(), VideoStreamInfo::colorSpaceType(cs));
}

void expectAudio(const IAudioStreamInfo& info, const Probe& probe, const Probe::Fields& s) {
    // Audio leaves ownStart false: a stream with no duration of its own takes the whole container
    // duration.
    expectCommonFields(info, probe, s);
    const IStreamFacts& facts = factsOf(info);
    EXPECT_EQ(facts.codecShortName().toStdString(), s.at("codec_name"));
    EXPECT_EQ(facts.sampleFormatName().toStdString(), s.at("sample_fmt"));
    // ffprobe leaves out an unknown layout, and the engine names it "unknown".
    EXPECT_EQ(facts.channelLayoutName().toStdString(), has(s, "channel_layout") ? s.at("channel_layout") : "unknown");
    EXPECT_EQ(facts.pixelFormatName().toStdString(), "");
    // For audio the exact rate is the sample rate over 1, for example 44100/1.
    EXPECT_EQ(facts.frameRateNum(), std::stoi(s.at("sample_rate")));
    EXPECT_EQ(facts.frameRateDen(), 1);
    EXPECT_EQ(info.streamType(), IStreamInfo::Audio);
    EXPECT_EQ(info.rate(), std::stod(s.at("sample_rate")));
    EXPECT_EQ(info.channels(), std::stoi(s.at("channels")));
    // Bytes per sample of ffprobe's sample format: s16 gives 2 and fltp gives 4.
    EXPECT_EQ(info.sampleSize(), av_get_bytes_per_sample(av_get_sample_fmt(s.at("sample_fmt").c_str())));
    const StreamInfo* stream = dynamic_cast<const StreamInfo*>(&info);
    ASSERT_NE(stream, nullptr);
    // Audio never reports a stored frame count, whatever nb_frames says.
    EXPECT_EQ(stream->storedFrameCount(), -1);
}

std::string avError(int code) {
    // Zero-filled, so the buffer holds a terminated string even if av_strerror writes nothing.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

template <class Call>
Kolm::Error errorOf(Call call) {
    try {
        call();
    } catch (const Kolm::Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error thrown";
    return Kolm::Error();
}

// ---------------------------------------------------------------------------
// Real files against ffprobe

TEST(AVMediaContext, EveryContainerIsDescribedAsFfprobeSeesIt) {
    // Every fixture except nodur.mkv, nodur.mka and s64.wav. Those have audio streams the reader
    // drops, so a count compared with ffprobe would differ; they are tested below.
    for (const char* name : {"clip.mp4", "clip.mkv", "clip.webm", "clip.mov", "clip.avi", "clip.flv", "clip.wmv",
                             "clip.mpg", "clip.mxf", "clip.m2v", "clip.wav", "clip.ogg", "clip.mp3", "hd.mkv",
                             "sar.ts", "cbr.m2v"}) {
        SCOPED_TRACE(name);
        const std::string file = Fixtures::get(name);
        const Probe probe = ffprobe(file);
        AVMediaContextReader context{Kolm::Path(Kolm::String(file))};
        // While the reader is open it holds a demuxer; done() is what clears it.
        ASSERT_NE(context.formatContext(), nullptr);
        EXPECT_EQ(context.path(), Kolm::Path(Kolm::String(file)));

        const std::vector<int> video = indicesOfType(probe, "video");
        const std::vector<int> audio = indicesOfType(probe, "audio");
        // Asserted rather than expected, so the indexing in the loops below stays in range.
        ASSERT_EQ(context.videoStreams().size(), video.size());
        ASSERT_EQ(context.audioStreams().size(), audio.size());
        for (size_t i = 0; i < video.size(); ++i) {
            SCOPED_TRACE("video stream " + std::to_string(video[i]));
            // The i-th stream of a type in the reader must carry the i-th ffprobe index of that
            // type.
            EXPECT_EQ(context.videoStreams()[i]->streamIndex(), video[i]);
            expectVideo(*context.videoStreams()[i], probe, probe.streams.at(video[i]));
        }
        for (size_t i = 0; i < audio.size(); ++i) {
            SCOPED_TRACE("audio stream " + std::to_string(audio[i]));
            EXPECT_EQ(context.audioStreams()[i]->streamIndex(), audio[i]);
            expectAudio(*context.audioStreams()[i], probe, probe.streams.at(audio[i]));
        }
    }
}

// The comparison above only shows the fallbacks if the fixtures really need
// them; these pin that they do.
TEST(AVMediaContext, FixturesExerciseTheFallbacks) {
    {
        // hd.mkv has no colour tag, 1080 lines, setsar 4/3 and a 30000/1001 rate. In Matroska the
        // stream has no duration of its own, so 0.2 s comes from the container.
        AVMediaContextReader hd{Kolm::Path(Kolm::String(Fixtures::get("hd.mkv")))};
        ASSERT_EQ(hd.videoStreams().size(), 1u);
        const IVideoStreamInfo& v = *hd.videoStreams()[0];
        EXPECT_EQ(v.colorSpaceType(), CstBT709);  // untagged, 1080 lines
        EXPECT_DOUBLE_EQ(v.aspect(), 4.0 / 3.0);
        EXPECT_DOUBLE_EQ(v.rate(), 30000.0 / 1001.0);
        EXPECT_NEAR(v.duration(), 0.2, 1e-6);  // Matroska: from the container
    }
    {
        AVMediaContextReader m2v{Kolm::Path(Kolm::String(Fixtures::get("clip.m2v")))};
        ASSERT_EQ(m2v.videoStreams().size(), 1u);
        // A plain elementary stream without a fixed bit rate yields no duration from any source,
        // so -1.
        EXPECT_EQ(m2v.videoStreams()[0]->duration(), -1.0);  // no duration anywhere
        EXPECT_EQ(m2v.videoStreams()[0]->startTime(), 0.0);
    }
    {
        // The aspect comes from the bitstream when the container has none.
        AVMediaContextReader ts{Kolm::Path(Kolm::String(Fixtures::get("sar.ts")))};
        ASSERT_EQ(ts.videoStreams().size(), 1u);
        EXPECT_DOUBLE_EQ(ts.videoStreams()[0]->aspect(), 4.0 / 3);
        // The container's ratio is 0, which proves the 4/3 above came from the codec parameters.
        EXPECT_EQ(ts.formatContext()->streams[0]->sample_aspect_ratio.num, 0);
    }
    {
        // A duration guessed from the bit rate is shown, but counts no
        // frames: the guess is 3.875 s here for 25 frames of 0.04 s.
        AVMediaContextReader m2v{Kolm::Path(Kolm::String(Fixtures::get("cbr.m2v")))};
        ASSERT_EQ(m2v.videoStreams().size(), 1u);
        EXPECT_GT(m2v.videoStreams()[0]->duration(), 0.0);
        // The duration is positive but flagged as estimated, so no frame count is derived from it.
        EXPECT_EQ(m2v.videoStreams()[0]->sampleCount(), -1);
        EXPECT_TRUE(m2v.videoStreams()[0].cast<IStreamFacts>()->durationEstimated());
    }
    {
        AVMediaContextReader flv{Kolm::Path(Kolm::String(Fixtures::get("clip.flv")))};
        ASSERT_EQ(flv.videoStreams().size(), 1u);
        // FLV stores the aspect as 0/1, which reads as square. Its video starts after zero, which
        // exercises the ownStart path in expectCommonFields.
        EXPECT_EQ(flv.videoStreams()[0]->aspect(), 1.0);  // stored as 0/1
        EXPECT_GT(flv.videoStreams()[0]->startTime(), 0.0);
    }
    {
        AVMediaContextReader mp4{Kolm::Path(Kolm::String(Fixtures::get("clip.mp4")))};
        ASSERT_EQ(mp4.videoStreams().size(), 1u);
        EXPECT_EQ(mp4.videoStreams()[0]->colorSpaceType(), CstBT470BG);
        // The tag BT470BG is kept as written, and one second at 25 frames per second counts 25
        // samples.
        EXPECT_EQ(mp4.videoStreams()[0]->sampleCount(), 25);
    }
}

TEST(AVMediaContext, UnusableAudioStreamsAreSkippedWithAWarning) {
    // Captures log lines for the test, read back per level with lines().
    StartedLog log;
    struct Case {
        const char* name;
        size_t video;
    } cases[] = {
        {"nodur.mkv", 1},  // no duration in the stream or the container
        {"nodur.mka", 0},  // the same, audio only: nothing left, still opens
        {"s64.wav", 0},    // a sample format nothing can play
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before each open, so each case must add exactly one warning on its own.
        const size_t warningsBefore = log.lines(Kolm::OutLog::LogWarning).size();
        AVMediaContextReader context{Kolm::Path(Kolm::String(Fixtures::get(c.name)))};
        EXPECT_EQ(context.videoStreams().size(), c.video);
        EXPECT_TRUE(context.audioStreams().empty());
        const std::vector<std::string> warnings = log.lines(Kolm::OutLog::LogWarning);
        ASSERT_EQ(warnings.size(), warningsBefore + 1);
        EXPECT_NE(warnings.back().find("Audio stream codec is not supported."), std::string::npos) << warnings.back();
        if (c.video) {
            // Only the audio stream is dropped. The nodur.mkv video stream stays listed, with
            // duration -1.
            EXPECT_EQ(context.videoStreams()[0]->duration(), -1.0);
        }
    }
}

TEST(AVMediaContext, FilesThatCannotBeOpenedFailWithTheirPathAndReason) {
    MediaTools tools;
    // 4096 bytes of pattern under an mp4 name, and a zero-byte mkv: both exist but are not media.
    tools.write("garbage.mp4", MediaTools::pattern(4096));
    tools.write("empty.mkv", {});
    struct Case {
        const char* name;
        int code;
        std::string reason;
    } cases[] = {
        {"missing.mp4", ENOENT, strerror(ENOENT)},
        {"garbage.mp4", 1, avError(AVERROR_INVALIDDATA)},
        {"empty.mkv", 1, avError(AVERROR_INVALIDDATA)},
    };
    // A missing file reports errno ENOENT and its strerror text. Files FFmpeg cannot read report
    // code 1 with its invalid-data text. Each message has the form "avformat_open_input: couldn't
    // open file: <path> : <reason>".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Kolm::Path path{Kolm::String(tools.path(c.name))};
        // The constructor alone throws; the reader is never used after it.
        const Kolm::Error error = errorOf([&] { AVMediaContextReader context(path); });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(std::string(error.text().c_str()),
                  "avformat_open_input: couldn't open file: " + tools.path(c.name) + " : " + c.reason);
    }
}

// Puts the working directory back when a test that moved it ends.
class WorkingDirectory {
public:
    // Saves the current directory before moving. The destructor moves back even when an ASSERT
    // ends the test early.
    explicit WorkingDirectory(const std::string& dir) : m_saved(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(m_saved); }

private:
    std::filesystem::path m_saved;
};

TEST(AVMediaContext, NamesAreLocalFilesNeverProtocols) {
    // Each name means something to FFmpeg's protocol layer: one reads both
    // files as one stream, one a byte range of a file. Given to the engine,
    // each is just a file of that name, here a missing one.
    MediaTools tools;
    // Copies the clip into the tools' directory, so both absolute and relative names below point
    // at a real file.
    ASSERT_EQ(tools.run("cp '" + Fixtures::get("clip.mp4") + "' a.mp4"), 0);
    const std::string a = tools.path("a.mp4");
    // Relative names in the rest of the test resolve inside the tools' directory.
    WorkingDirectory inside(tools.path(""));
    // Each name uses a protocol prefix, given once with an absolute path and once with a relative
    // one. No file with any of these names exists yet, so each open must fail with ENOENT.
    const std::vector<std::string> urls = {"concat:" + a + "|" + a, "subfile,,start,0,end,0,,:" + a, "file:" + a,
                                           "concat:a.mp4|a.mp4", "file:a.mp4"};
    for (const std::string& name : urls) {
        SCOPED_TRACE(name);
        const Kolm::Error error = errorOf([&] { AVMediaContextReader context{Kolm::Path(Kolm::String(name))}; });
        EXPECT_EQ(error.code(), ENOENT) << error.text().c_str();
    }

    // Files really named so open like any other, by relative or absolute name.
    for (const std::string& name : {std::string("concat:a.mp4|a.mp4"), std::string("clip:1.mp4")}) {
        SCOPED_TRACE(name);
        // Quoted so the shell takes the colon and the pipe sign as part of the file name.
        ASSERT_EQ(tools.run("cp a.mp4 '" + name + "'"), 0);
        // Each name is tried relative to the changed working directory and as the full path.
        for (const std::string& given : {name, tools.path(name)}) {
            AVMediaContextReader context{Kolm::Path(Kolm::String(given))};
            EXPECT_EQ(context.videoStreams().size(), 1u);
            EXPECT_EQ(context.audioStreams().size(), 1u);
        }
    }
}

TEST(AVMediaContext, DoneClosesTheDemuxerAndCanBeRepeated) {
    AVMediaContextReader context{Kolm::Path(Kolm::String(Fixtures::get("clip.mp4")))};
    Kolm::Ref<IVideoStreamInfo> video = context.videoStreams().at(0);
    // done() releases the demuxer and leaves formatContext() null; calling it a second time must
    // not throw.
    context.done();
    EXPECT_EQ(context.formatContext(), nullptr);
    context.done();
    // The descriptions outlive the demuxer: hosts keep them.
    EXPECT_EQ(video->pictureWidth(), 160);
}

// ---------------------------------------------------------------------------
// Stream data that real files seldom have, on streams built in memory

class MemoryStream : public ::testing::Test {
protected:
    // One context holding one stream. An ASSERT here stops the test before any case touches a null
    // pointer.
    void SetUp() override {
        m_ctx = avformat_alloc_context();
        ASSERT_NE(m_ctx, nullptr);
        m_stream = avformat_new_stream(m_ctx, nullptr);
        ASSERT_NE(m_stream, nullptr);
        // The container starts without a duration, so each test chooses whether a container
        // fallback exists.
        m_ctx->duration = AV_NOPTS_VALUE;
    }
    // Frees the context together with the stream it owns.
    void TearDown() override { avformat_free_context(m_ctx); }

    AVFormatContext* m_ctx = nullptr;
    AVStream* m_stream = nullptr;
};

TEST_F(MemoryStream, VideoFrameRateFallsBackToTheStreamsOwnRates) {
    struct Case {
        AVRational real, average;
        double expected;
    } cases[] = {
        {{25, 1}, {25, 1}, 25.0},
        {{30000, 1001}, {0, 0}, 30000.0 / 1001},
        {{0, 0}, {3, 2}, 1.5},          // no guess: the average
        {{3, 2}, {0, 0}, 1.5},          // a slow guess with nothing better stays
        {{1000, 1}, {1, 1}, 1000.0},    // FFmpeg prefers the slow average; the real rate wins back
        {{0, 0}, {0, 0}, 0.0},          // no rate at all: 0, not NaN
        {{0, 1}, {0, 1}, 0.0},
    };
    // 100 ticks at 1/25 s make 4 s, the span the sample counts below are taken over.
    m_stream->time_base = {1, 25};
    m_stream->duration = 100;
    for (const Case& c : cases) {
        m_stream->r_frame_rate = c.real;
        m_stream->avg_frame_rate = c.average;
        const StreamInfo info = AVMediaContext::deduceVideoStreamParams(m_ctx, m_stream, 0);
        EXPECT_DOUBLE_EQ(info.rate(), c.expected) << c.real.num << "/" << c.real.den;
        // The exact rate is the average one where it is given.
        const AVRational exact = c.average.num > 0 && c.average.den > 0 ? c.average
                                 : c.real.num > 0 && c.real.den > 0    ? c.real
                                                                       : AVRational{0, 1};
        EXPECT_EQ(info.frameRateNum(), exact.num);
        EXPECT_EQ(info.frameRateDen(), exact.den);
        // Without a rate the 4 s hold an unknown number of frames.
        EXPECT_EQ(info.sampleCount(), c.expected > 0 ? int64_t(c.expected * 4 + 0.5) : -1);
    }
}

TEST_F(MemoryStream, DurationAndStartTimeFallBacks) {
    struct Case {
        AVRational timeBase;
        int64_t streamDuration, containerDuration, start;
        double duration, startTime;
    } cases[] = {
        {{1, 25}, 250, AV_NOPTS_VALUE, 50, 10.0, 2.0},
        {{1, 25}, AV_NOPTS_VALUE, 10000000, AV_NOPTS_VALUE, 10.0, 0.0},  // container keeps microseconds
        {{1, 25}, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0, -1.0, 0.0},
        {{0, 0}, 250, 4000000, 50, 4.0, 0.0},  // no usable time base: the stream's own times are ignored
        {{1, 1000}, 1000, 4000000, -7, 1.0, -0.007},
    };
    // First row: 250 × 1/25 = 10 s, start 50/25 = 2 s. Second: the container's 10,000,000 µs = 10
    // s. A 0/0 time base ignores the stream's numbers, giving the container's 4 s and start 0. The
    // last row: 1000/1000 = 1 s, start -7/1000 = -0.007 s.
    for (const Case& c : cases) {
        m_stream->time_base = c.timeBase;
        m_stream->duration = c.streamDuration;
        m_stream->start_time = c.start;
        m_ctx->duration = c.containerDuration;
        const StreamInfo info = AVMediaContext::deduceVideoStreamParams(m_ctx, m_stream, 4);
        EXPECT_EQ(info.streamIndex(), 4);
        EXPECT_DOUBLE_EQ(info.duration(), c.duration) << c.streamDuration << " " << c.containerDuration;
        EXPECT_DOUBLE_EQ(info.startTime(), c.startTime) << c.start;
    }
    // Without a format context only the stream counts.
    m_stream->duration = AV_NOPTS_VALUE;
    // With a null context there is no container fallback, so a stream without a duration gives -1.
    EXPECT_EQ(AVMediaContext::deduceVideoStreamParams(nullptr, m_stream, 0).duration(), -1.0);
}

TEST_F(MemoryStream, AudioNeedsADurationFromSomewhere) {
    m_stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    m_stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    m_stream->codecpar->sample_rate = 48000;
    m_stream->codecpar->bit_rate = 768000;
    m_stream->time_base = {1, 48000};

    // 2,500,000 µs in the container gives 2.5 s while the stream stores none.
    m_ctx->duration = 2500000;
    StreamInfo info = AVMediaContext::deduceAudioStreamParams(m_ctx, m_stream, 2);
    EXPECT_EQ(info.streamType(), IStreamInfo::Audio);
    EXPECT_EQ(info.streamIndex(), 2);
    EXPECT_EQ(info.codecName(), Kolm::String("PCM signed 16-bit little-endian"));
    EXPECT_EQ(info.rate(), 48000.0);
    EXPECT_EQ(info.bitRate(), 768000.0);
    EXPECT_EQ(info.startTime(), 0.0);  // none stored
    EXPECT_DOUBLE_EQ(info.duration(), 2.5);
    EXPECT_EQ(info.storedFrameCount(), -1);

    // A stream duration wins over the container's: 96000/48000 = 2.0 s, and the start 24000/48000
    // = 0.5 s.
    m_stream->duration = 96000;
    m_stream->start_time = 24000;
    info = AVMediaContext::deduceAudioStreamParams(m_ctx, m_stream, 2);
    EXPECT_DOUBLE_EQ(info.duration(), 2.0);
    EXPECT_DOUBLE_EQ(info.startTime(), 0.5);

    m_stream->duration = AV_NOPTS_VALUE;
    m_ctx->duration = AV_NOPTS_VALUE;
    // Audio without any duration throws rather than giving -1, both with a context lacking one and
    // with no context. The stream index 3 appears in the text.
    for (const AVFormatContext* ctx : {static_cast<const AVFormatContext*>(m_ctx), static_cast<const AVFormatContext*>(nullptr)}) {
        const Kolm::Error error = errorOf([&] { AVMediaContext::deduceAudioStreamParams(ctx, m_stream, 3); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.text(), Kolm::String("Can't deduce audio stream 3 duration"));
    }
}

TEST_F(MemoryStream, FrameDescriptionFromCodecParameters) {
    struct Case {
        AVPixelFormat format;
        int width, height;
        AVColorSpace cs;
        int expectedType;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, 1920, 1080, AVCOL_SPC_UNSPECIFIED, CstBT709},
        {AV_PIX_FMT_YUV420P, 720, 576, AVCOL_SPC_UNSPECIFIED, CstUnspecified},  // SD stays unspecified
        {AV_PIX_FMT_YUV420P, 720, 577, AVCOL_SPC_UNSPECIFIED, CstBT709},
        {AV_PIX_FMT_YUV420P, 1920, 1080, AVCOL_SPC_BT470BG, CstBT470BG},       // a tag is kept
        {AV_PIX_FMT_RGB24, 1920, 1080, AVCOL_SPC_UNSPECIFIED, CstUnspecified}, // RGB has no matrix to guess
        {AV_PIX_FMT_NV12, 3840, 2160, AVCOL_SPC_BT2020_NCL, CstBT2020NC},
    };
    // 576 lines is the cutoff: 577 lines already counts as BT.709 when untagged.
    for (const Case& c : cases) {
        m_stream->codecpar->format = c.format;
        m_stream->codecpar->width = c.width;
        m_stream->codecpar->height = c.height;
        m_stream->codecpar->color_space = c.cs;
        const FrameInfo frame = AVMediaContext::deduceFrameParams(nullptr, m_stream, m_stream->codecpar);
        const PixelFormatInfo& row = PixelFormatInfo::fromAVPixelFormat(c.format);
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.height));
        EXPECT_EQ(frame.width(), c.width);
        EXPECT_EQ(frame.height(), c.height);
        EXPECT_EQ(frame.variant(), 0);
        EXPECT_EQ(frame.pixelFormat(), row.pixelFormat);
        EXPECT_EQ(frame.colorSpace(), row.colorSpace);
        EXPECT_EQ(frame.colorSpaceType(), c.expectedType);
        EXPECT_EQ(frame.planeCount(), row.planeCount);
        EXPECT_EQ(frame.channelCount(), row.channelCount);
        EXPECT_EQ(frame.planeBitsPerSample(row.planeCount - 1), row.planeBits(row.planeCount - 1));
        // The format the frame asks decoders for is the table's preferred one, not necessarily the
        // stream's own.
        EXPECT_EQ(frame.avPixelFormat(), PixelFormatInfo::preferredPixelFormat(c.format));
    }

    // A hardware surface has no table row: the stream is still described.
    m_stream->codecpar->format = AV_PIX_FMT_VAAPI;
    // No row means no pixel format and no planes. The width 3840 is left from the last case above
    // and is still reported.
    const FrameInfo surface = AVMediaContext::deduceFrameParams(nullptr, m_stream, m_stream->codecpar);
    EXPECT_EQ(surface.pixelFormat(), NoPixelFormat);
    EXPECT_EQ(surface.planeCount(), 0);
    EXPECT_EQ(surface.width(), 3840);
}

TEST_F(MemoryStream, SampleAspectFromTheCodecWhenTheContainerHasNone) {
    m_stream->codecpar->format = AV_PIX_FMT_YUV420P;
    struct Case {
        AVRational container, codec;
        double aspect;
    } cases[] = {
        {{0, 1}, {16, 11}, 16.0 / 11},  // only the bitstream knows
        {{4, 3}, {16, 11}, 4.0 / 3},    // the container's own wins
        {{0, 1}, {0, 1}, 1.0},
        {{0, 1}, {-1, 3}, 1.0},         // a damaged codec ratio counts as unknown
    };
    // The codec's ratio is used only when the container's is 0 and the codec's is itself usable.
    for (const Case& c : cases) {
        m_stream->sample_aspect_ratio = c.container;
        m_stream->codecpar->sample_aspect_ratio = c.codec;
        EXPECT_DOUBLE_EQ(AVMediaContext::deduceFrameParams(nullptr, m_stream, m_stream->codecpar).aspect(), c.aspect);
    }
}

TEST_F(MemoryStream, SampleAspectBecomesTheFrameAspect) {
    struct Case {
        AVRational sar;
        double aspect;
    } cases[] = {
        {{0, 1}, 1.0}, {{1, 1}, 1.0}, {{16, 11}, 16.0 / 11}, {{4, 3}, 4.0 / 3},
        // Damaged ratios would make pictures zero, infinitely or negatively wide.
        {{0, 5}, 1.0}, {{3, 0}, 1.0}, {{-4, 3}, 1.0},
    };
    m_stream->codecpar->format = AV_PIX_FMT_YUV420P;
    for (const Case& c : cases) {
        // Checked both through convertPixelAspect and through deduceFrameParams. In every damaged
        // case shown, a zero or negative part gives 1.0.
        EXPECT_DOUBLE_EQ(AVMediaContext::convertPixelAspect(c.sar), c.aspect) << c.sar.num << "/" << c.sar.den;
        m_stream->sample_aspect_ratio = c.sar;
        EXPECT_DOUBLE_EQ(AVMediaContext::deduceFrameParams(nullptr, m_stream, m_stream->codecpar).aspect(), c.aspect);
    }
}

TEST(AVMediaContext, CodecNamesFromFfmpegsDescriptors) {
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    ASSERT_NE(parameters, nullptr);
    const std::pair<AVCodecID, const char*> cases[] = {
        {AV_CODEC_ID_H264, "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"},
        {AV_CODEC_ID_PCM_S16LE, "PCM signed 16-bit little-endian"},
        {AV_CODEC_ID_NONE, "UNKNOWN"},
    };
    for (const auto& [id, name] : cases) {
        parameters->codec_id = id;
        // Names come from FFmpeg's descriptor table; AV_CODEC_ID_NONE gives "UNKNOWN".
        EXPECT_EQ(AVMediaContext::codecName(parameters), Kolm::String(name)) << int(id);
    }
    // Freed first, so the null case below checks the pointer alone.
    avcodec_parameters_free(&parameters);
    EXPECT_EQ(AVMediaContext::codecName(nullptr), Kolm::String("UNKNOWN"));
}

// ---------------------------------------------------------------------------
// Time stamps and picture types

TEST_F(MemoryStream, TimeStampsRoundHalfAwayFromZero) {
    m_stream->time_base = {1, 25};
    struct Case {
        double seconds;
        int64_t ts;
    } cases[] = {
        {0.98, 25}, {-0.02, -1}, {0.0, 0}, {-0.0, 0}, {0.019, 0}, {-0.019, 0}, {1.0, 25}, {-1.0, -25},
        {std::numeric_limits<double>::quiet_NaN(), AV_NOPTS_VALUE},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min() + 1},
    };
    // At 1/25: 0.98 s is 24.5 ticks, giving 25; -0.02 s is -0.5, giving -1; 0.019 s is 0.475,
    // giving 0. NaN becomes AV_NOPTS_VALUE. Huge values saturate, and the negative one stops at
    // min+1 so it never equals AV_NOPTS_VALUE, which is the int64 minimum.
    for (const Case& c : cases) EXPECT_EQ(tsByTime(m_stream, c.seconds), c.ts) << c.seconds;

    m_stream->time_base = {1001, 30000};
    for (int64_t ts : {int64_t(0), int64_t(1), int64_t(-7), int64_t(123456789)}) {
        EXPECT_DOUBLE_EQ(timeByTS(m_stream, ts), double(ts) * 1001 / 30000);
        // At 1001/30000 each tick count survives the trip through seconds and back unchanged.
        EXPECT_EQ(tsByTime(m_stream, timeByTS(m_stream, ts)), ts);
    }
    // AV_NOPTS_VALUE reads back as NaN rather than as a huge negative time.
    EXPECT_TRUE(std::isnan(timeByTS(m_stream, AV_NOPTS_VALUE)));
}

TEST(AVMediaContext, PictureTypeNames) {
    const std::pair<int, const char*> cases[] = {{0, "NONE"}, {1, "I"}, {2, "P"},  {3, "B"}, {4, "S"},
                                                 {5, "SI"},   {6, "SP"}, {7, "BI"}, {8, "?"}, {-1, "?"}};
    // Values 0 to 7 have names; 8 and -1 fall outside them and give "?".
    for (const auto& [type, name] : cases) EXPECT_EQ(avPictType(AVPictureType(type)), Kolm::String(name)) << type;
}

}  // namespace
