#pragma once

// Index-coded movies for the pipeline tests, made with the ffmpeg CLI the
// first time a test asks for one and kept in the build tree for the rest of
// the run, plus ffprobe as the oracle for what a player shows when.
//
// Every picture carries its own frame number N as 12 vertical bands, band b
// (counted from the left) white when bit b of N is set: the code survives
// lossy compression and any scaling, so a test reads which frame it got.
// The source is 192x108 at 25 fps for 4 s (100 frames), made by
//   ffmpeg -f lavfi -i "color=c=black:s=192x108:r=25:d=4,format=gray,
//          geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)'" ...
// and encoded per kind so that the containers differ in the ways that break
// seeking: late starts, missing stamps, B-frames, open GOPs, variable rates.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace MovieFixtures {

// The kinds, each with the facts a test needs about it.
struct Kind {
    const char* name;      // also the file name
    int frames;            // pictures a decoder shows, in order 0..frames-1
    double fps;            // nominal rate
    bool hasAudio;
};

inline const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"h264.mp4", 100, 25.0, false},          // B-frames, one keyframe for the whole file
        {"h264.mkv", 100, 25.0, true},           // starts at 0.021 after the audio's priming
        {"mpeg2.mpg", 100, 25.0, true},          // MPEG-PS: starts at 0.54, stamps missing
        {"mpeg2.ts", 100, 25.0, true},           // MPEG-TS: starts at 1.44, open GOPs
        {"vp9.webm", 100, 25.0, false},          // hidden alt-ref frames
        {"mpeg4.avi", 100, 25.0, false},         // packed B-frames, no pts
        {"vfr.mkv", 100, 25.0, false},           // 50 frames at 25 fps, 50 at 12.5 fps
        {"ntsc.mp4", 100, 30000.0 / 1001, false},
        {"ntsc.mkv", 100, 30000.0 / 1001, false},  // millisecond stamps at 29.97
        {"mpeg2.m2v", 100, 25.0, false},         // elementary stream: no count, no index
        {"sound.mkv", 100, 25.0, true},          // H.264 + stereo AAC
    };
    return all;
}

inline const Kind& kind(const std::string& name) {
    for (const Kind& k : kinds())
        if (name == k.name) return k;
    throw std::invalid_argument("no movie fixture named " + name);
}

// Where generated movies live: the build tree when the test binary knows it,
// else a per-user folder under the temporary directory.
inline std::filesystem::path fixtureDir() {
#if defined(PELTO_FIXTURE_DIR)
    std::filesystem::path dir = PELTO_FIXTURE_DIR;
#elif defined(PELTO_TEST_BINARY_DIR)
    std::filesystem::path dir = std::filesystem::path(PELTO_TEST_BINARY_DIR) / "fixtures" / "movies";
#else
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pelto-fixtures-" + std::to_string(getuid()));
#endif
    std::filesystem::create_directories(dir);
    return dir;
}

inline int runShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

inline std::string indexSource(const std::string& rate, const std::string& duration, const std::string& timing = "") {
    return "-f lavfi -i \"color=c=black:s=192x108:r=" + rate + ":d=" + duration + timing +
           ",format=gray,geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)'\"";
}

// The ffmpeg arguments (after "ffmpeg -v error -y") that make a kind.
inline std::string recipe(const std::string& name) {
    const std::string src = indexSource("25", "4");
    const std::string tone = " -f lavfi -i \"sine=f=440:r=48000:d=4\"";
    const std::string h264 = " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3 -g 1000";
    const std::string mpeg2 = " -pix_fmt yuv420p -c:v mpeg2video -bf 2 -q:v 4";
    if (name == "h264.mp4") return src + h264;
    if (name == "h264.mkv" || name == "sound.mkv") return src + tone + h264 + " -c:a aac -ac 2 -shortest";
    if (name == "mpeg2.mpg") return src + tone + mpeg2 + " -g 15 -c:a mp2 -f mpeg";
    if (name == "mpeg2.ts") return src + tone + mpeg2 + " -g 12 -c:a mp2 -f mpegts";
    if (name == "mpeg2.m2v") return src + mpeg2 + " -g 15 -f mpeg2video";
    if (name == "vp9.webm") return src + " -pix_fmt yuv420p -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 400k -g 50";
    if (name == "mpeg4.avi") return src + " -pix_fmt yuv420p -c:v mpeg4 -bf 2 -q:v 3 -g 30";
    if (name == "vfr.mkv")
        return indexSource("25", "4", ",setpts='if(lt(N,50),N*0.04,2.0+(N-50)*0.08)/TB'") + " -vsync vfr" + h264;
    if (name == "ntsc.mp4" || name == "ntsc.mkv") return indexSource("30000/1001", "3.3366") + h264;
    throw std::invalid_argument("no movie fixture named " + name);
}

// Any movie made with the caller's own ffmpeg arguments (after "-y"), on
// first use. Writing goes to a private name that is renamed at the end, so
// tests running in parallel never see a half-written file.
inline std::string customMovie(const std::string& name, const std::string& ffmpegArgs) {
    const std::filesystem::path target = fixtureDir() / name;
    if (std::filesystem::exists(target)) return target.string();
    const std::string ext = target.extension().string();
    const std::filesystem::path partial =
        fixtureDir() / (target.stem().string() + ".part" + std::to_string(getpid()) + ext);
    const std::string command = "ffmpeg -nostdin -v error -y " + ffmpegArgs + " '" + partial.string() + "'";
    if (runShell(command) != 0) {
        std::filesystem::remove(partial);
        throw std::runtime_error("fixture generation failed: " + command);
    }
    std::filesystem::rename(partial, target);
    return target.string();
}

// The path of the movie `name` (one of kinds()), made on first use.
inline std::string indexMovie(const std::string& name) {
    kind(name);
    return customMovie(name, recipe(name));
}

// The frame number coded in an RGBA picture; -1 when a band is neither
// clearly black nor clearly white (not an index picture, or a broken one).
inline int frameIndexOf(const uint8_t* rgba, int width, int height, int strideBytes) {
    if (!rgba || width < 12 || height < 1) return -1;
    const uint8_t* row = rgba + size_t(height / 2) * size_t(strideBytes);
    int index = 0;
    for (int b = 0; b < 12; ++b) {
        const int x = int((b + 0.5) * width / 12.0);
        const uint8_t* p = row + size_t(x) * 4;
        const int luma = (p[0] + p[1] + p[2]) / 3;
        if (luma > 160) index |= 1 << b;
        else if (luma >= 96) return -1;
    }
    return index;
}

// One video frame as ffprobe decodes it, in presentation order.
struct ProbedFrame {
    double time = NAN;      // best-effort time stamp, seconds
    double pts = NAN;       // the frame's own pts, NaN when it has none
    double duration = NAN;  // seconds, NaN when unknown
    bool key = false;
};

inline double probeNumber(const std::string& text) {
    if (text.empty() || text == "N/A") return NAN;
    return std::strtod(text.c_str(), nullptr);
}

// The video frames of stream v:0, decoded by ffprobe.
inline std::vector<ProbedFrame> probeFrames(const std::string& path) {
    const std::string out = shellOutput(
        "ffprobe -v error -select_streams v:0 -show_frames -show_entries "
        "frame=best_effort_timestamp_time,pts_time,pkt_duration_time,duration_time,key_frame "
        "-of default=nw=0 '" + path + "'");
    std::vector<ProbedFrame> frames;
    ProbedFrame current;
    bool inFrame = false;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line == "[FRAME]") {
            current = ProbedFrame();
            inFrame = true;
        } else if (line == "[/FRAME]") {
            if (inFrame) {
                // A frame that comes out while the decoder drains may carry
                // no stamp at all: it follows its predecessor.
                if (std::isnan(current.time) && !frames.empty()) {
                    const ProbedFrame& last = frames.back();
                    current.time = last.time + (std::isnan(last.duration) ? 0.0 : last.duration);
                }
                frames.push_back(current);
            }
            inFrame = false;
        } else if (inFrame) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "best_effort_timestamp_time") current.time = probeNumber(value);
            else if (key == "pts_time") current.pts = probeNumber(value);
            else if ((key == "pkt_duration_time" || key == "duration_time") && std::isnan(current.duration))
                current.duration = probeNumber(value);
            else if (key == "key_frame") current.key = value == "1";
        }
    }
    return frames;
}

// The index of the frame that holds stream time t (its time <= t < the next
// frame's time; the last frame holds t up to its own end); -1 when none.
inline int frameHolding(const std::vector<ProbedFrame>& frames, double t) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const double start = frames[i].time;
        double end = i + 1 < frames.size() ? frames[i + 1].time : start + frames[i].duration;
        if (std::isnan(end)) end = start;
        if (t >= start - 1e-9 && t < end - 1e-9) return int(i);
    }
    return -1;
}

inline int probeFrameHolding(const std::string& path, double t) { return frameHolding(probeFrames(path), t); }

// Stream facts as ffprobe reports them: key=value of the first stream of
// `selector` ("v:0", "a:0").
inline std::map<std::string, std::string> probeStream(const std::string& path, const std::string& selector) {
    const std::string out = shellOutput("ffprobe -v error -select_streams " + selector +
                                        " -show_streams -of default=nw=1 '" + path + "'");
    std::map<std::string, std::string> facts;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq != std::string::npos && !facts.count(line.substr(0, eq)))
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

}  // namespace MovieFixtures
