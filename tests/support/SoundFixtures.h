#pragma once

// Sound for the playback tests, made with the ffmpeg CLI on first use (in the
// same fixture folder as MovieFixtures), and the analysis of what OpenAL's
// wave-file backend captured.
//
// Fixtures:
// - Beep movies: the index-coded pictures of MovieFixtures (each frame shows
//   its own number) with a steady 440 Hz tone and a short 3 kHz beep at the
//   start of every whole second, so the frame shown at second k and the beep
//   heard for second k can be matched.
// - PCM files: every sample format a decoder hands out (u8, s16, s32, flt,
//   dbl packed; u8p, s16p, s32p, fltp planar) in mono, stereo and 5.1, each
//   channel with a tone of its own frequency (channelHz), so a capture shows
//   which input channel landed where and at what pitch.
//
// Analysis (Capture): the WAV file the wave backend writes (WAVE_FORMAT_
// EXTENSIBLE, which Python's wave module refuses), read into floats per
// channel; frequency by zero crossings, level, beep onsets by a windowed
// single-frequency detector, wrapped samples and clicks.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <AL/al.h>
#include <AL/alc.h>

#include "tests/support/MovieFixtures.h"

namespace SoundFixtures {

// ---------------------------------------------------------------------------
// Beep movies

constexpr double kToneHz = 440.0;
constexpr double kBeepHz = 3000.0;
constexpr double kBeepSeconds = 0.05;
constexpr double kToneLevel = 0.2;   // peak, full scale 1
constexpr double kBeepLevel = 0.5;

// The lavfi source (ffmpeg input arguments) of `seconds` of tone with a beep
// at every whole second, 0 included.
inline std::string beepSource(double seconds, int sampleRate = 48000, const std::string& layout = "stereo") {
    char expr[512];
    std::snprintf(expr, sizeof expr,
                  "%g*sin(2*PI*%g*t)+%g*lt(mod(t\\,1)\\,%g)*sin(2*PI*%g*t)", kToneLevel, kToneHz, kBeepLevel,
                  kBeepSeconds, kBeepHz);
    std::string channels;
    const int count = layout == "mono" ? 1 : layout == "5.1" ? 6 : 2;
    for (int c = 0; c < count; ++c) channels += (c ? "|" : "") + std::string(expr);
    char source[2048];
    std::snprintf(source, sizeof source, "-f lavfi -i \"aevalsrc=%s:s=%d:d=%g:c=%s\"", channels.c_str(), sampleRate,
                  seconds, layout.c_str());
    return source;
}

// Index-coded pictures (MovieFixtures' code) at `fps`, scaled to `size` with
// whole pixels so the bands stay sharp.
inline std::string indexPictures(double seconds, int fps, const std::string& size) {
    char source[512];
    std::snprintf(source, sizeof source,
                  "-f lavfi -i \"color=c=black:s=192x108:r=%d:d=%g,format=gray,"
                  "geq=lum='255*mod(floor(N/pow(2,floor(X*12/W))),2)',scale=%s:flags=neighbor\"",
                  fps, seconds, size.c_str());
    return source;
}

// A movie of `seconds` with index-coded pictures and the beeping tone. The
// default codecs keep the sound exact (PCM, no encoder priming) so that
// timing measurements see only the player; `codecs` may ask for others.
inline std::string beepMovie(const std::string& name, double seconds, const std::string& size = "192x108", int fps = 25,
                             const std::string& codecs = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 "
                                                         "-c:a pcm_s16le") {
    return MovieFixtures::customMovie(name, indexPictures(seconds, fps, size) + " " + beepSource(seconds) + " " +
                                                codecs + " -shortest");
}

// The beeping tone alone (a sound-only file).
inline std::string beepSound(const std::string& name, double seconds, const std::string& codecs = "-c:a pcm_s16le") {
    return MovieFixtures::customMovie(name, beepSource(seconds) + " " + codecs);
}

// ---------------------------------------------------------------------------
// Sound whose format changes midway

// Part `i` of a joined file, as joinedFile names it beside the whole.
inline std::string joinedPart(const std::string& joined, size_t i) {
    return joined + ".part" + std::to_string(i) + std::filesystem::path(joined).extension().string();
}

// Files made by `ffmpegArgs` each, joined with cat into `name` (first use
// only, renamed into place as customMovie does).
inline std::string joinedFile(const std::string& name, const std::vector<std::string>& partArgs) {
    const std::filesystem::path target = MovieFixtures::fixtureDir() / name;
    if (std::filesystem::exists(target)) return target.string();
    std::string parts;
    for (size_t i = 0; i < partArgs.size(); ++i)
        parts += " '" + MovieFixtures::customMovie(std::filesystem::path(joinedPart(name, i)).filename().string(),
                                                   partArgs[i]) + "'";
    const std::string partial = target.string() + ".joining" + std::to_string(getpid());
    if (MovieFixtures::runShell("cat" + parts + " > '" + partial + "'") != 0)
        throw std::runtime_error("cannot join the parts of " + name);
    std::filesystem::rename(partial, target);
    return target.string();
}

// A 440 Hz tone at `level` on every channel of `layout` (lavfi arguments).
inline std::string toneSource(int sampleRate, const std::string& layout, double seconds, double level = 0.4) {
    char one[64];
    std::snprintf(one, sizeof one, "%g*sin(2*PI*440*t)", level);
    std::string channels;
    for (int c = 0; c < (layout == "mono" ? 1 : 2); ++c) channels += (c ? "|" : "") + std::string(one);
    char source[512];
    std::snprintf(source, sizeof source, "-f lavfi -i \"aevalsrc=%s:s=%d:d=%g\"", channels.c_str(), sampleRate, seconds);
    return source;
}

// Two Ogg Vorbis files joined: 1.5 s of 44.1 kHz mono, then 1.5 s of
// 22.05 kHz stereo. The second link's stamps start from zero again.
inline std::string chainedOgg() {
    return joinedFile("chained-44k-mono-22k-stereo.ogg", {toneSource(44100, "mono", 1.5) + " -c:a libvorbis",
                                                          toneSource(22050, "stereo", 1.5) + " -c:a libvorbis"});
}

// MPEG-TS whose AAC is stereo for 2 s, then 5.1 for 2 s (the tone in the
// front pair, the other channels silent).
inline std::string stereoThenSurroundTs() {
    const std::string ts = " -c:a aac -muxdelay 0 -muxpreload 0";
    return joinedFile("stereo-then-51.ts", {toneSource(48000, "stereo", 2.0) + ts,
                                            toneSource(48000, "mono", 2.0) + " -af 'pan=5.1|c0=c0|c1=c0'" + ts +
                                                " -output_ts_offset 2"});
}

// ---------------------------------------------------------------------------
// PCM files in every sample format and layout

// The tone of input channel c: 5.1 channels are told apart by pitch.
inline double channelHz(int channel) {
    static const double hz[] = {300.0, 500.0, 700.0, 900.0, 1100.0, 1300.0, 1500.0, 1700.0};
    return hz[std::clamp(channel, 0, 7)];
}

constexpr double kPcmLevel = 0.5;  // peak of every channel's tone

struct PcmKind {
    const char* sampleFormat;  // as FFmpeg names it after decoding
    const char* codec;
    const char* extension;
};

inline const std::vector<PcmKind>& pcmKinds() {
    static const std::vector<PcmKind> all = {
        {"u8", "pcm_u8", "wav"},
        {"s16", "pcm_s16le", "wav"},
        {"s32", "pcm_s32le", "wav"},
        {"flt", "pcm_f32le", "wav"},
        {"dbl", "pcm_f64le", "wav"},
        {"u8p", "pcm_s8_planar", "nut"},
        {"s16p", "pcm_s16le_planar", "nut"},
        {"s32p", "pcm_s32le_planar", "nut"},
        {"fltp", "wavpack -sample_fmt fltp", "wv"},  // lossless float, planar
    };
    return all;
}

inline const PcmKind& pcmKind(const std::string& sampleFormat) {
    for (const PcmKind& k : pcmKinds())
        if (sampleFormat == k.sampleFormat) return k;
    throw std::invalid_argument("no PCM fixture for " + sampleFormat);
}

inline int layoutChannels(const std::string& layout) { return layout == "mono" ? 1 : layout == "5.1" ? 6 : 2; }

// `seconds` of channelHz(c) at kPcmLevel (times `gain`) on every channel c of
// `layout` ("mono", "stereo", "5.1"), at 48 kHz in `sampleFormat`.
inline std::string pcmSound(const std::string& sampleFormat, const std::string& layout, double seconds = 0.6,
                            double gain = 1.0) {
    const PcmKind& kind = pcmKind(sampleFormat);
    std::string channels;
    for (int c = 0; c < layoutChannels(layout); ++c) {
        char one[128];
        std::snprintf(one, sizeof one, "%s%g*sin(2*PI*%g*t)", c ? "|" : "", kPcmLevel * gain, channelHz(c));
        channels += one;
    }
    char args[1024];
    std::snprintf(args, sizeof args, "-f lavfi -i \"aevalsrc=%s:s=48000:d=%g:c=%s\" -c:a %s", channels.c_str(),
                  seconds, layout.c_str(), kind.codec);
    char name[128];
    std::snprintf(name, sizeof name, "pcm-%s-%s-%g-x%g.%s", sampleFormat.c_str(), layout == "5.1" ? "51" : layout.c_str(),
                  seconds, gain, kind.extension);
    return MovieFixtures::customMovie(name, args);
}

// Channel 0 of a file's first sound stream as the ffmpeg CLI decodes it, as
// float samples; resampled to `rate` unless it is 0.
inline std::vector<float> ffmpegChannel0(const std::string& path, int rate = 0) {
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -af 'pan=mono|c0=c0'" +
                                (rate > 0 ? " -ar " + std::to_string(rate) : std::string()) + " -f f32le -";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::vector<float> samples;
    float block[4096];
    for (size_t n; (n = std::fread(block, sizeof(float), 4096, pipe)) > 0;) samples.insert(samples.end(), block, block + n);
    pclose(pipe);
    return samples;
}

// ---------------------------------------------------------------------------
// The wave-file backend

// An OpenAL configuration that sends every device to a WAV file: set up
// before the process (or the child it is given to) first touches OpenAL,
// which reads its configuration once. ALSOFT_DRIVERS would override the
// configured driver, so it goes.
class WaveBackend {
public:
    // channels: "stereo" or "surround51"; sampleType: "int16" or "float32".
    // The mixer writes `period` samples at a time, each once its time has
    // passed: a shorter period places sounds on the file's time line more
    // exactly, at the cost of more wake-ups.
    explicit WaveBackend(const std::string& channels = "stereo", const std::string& sampleType = "int16",
                         int frequency = 48000, int period = 256) {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelto-wave-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        std::ofstream conf(m_dir / "wave.conf");
        conf << "[general]\ndrivers = wave\nchannels = " << channels << "\nsample-type = " << sampleType
             << "\nfrequency = " << frequency << "\nperiod_size = " << period << "\ndither = false\n\n[wave]\nfile = "
             << wavPath() << "\n";
        if (!conf) throw std::runtime_error("cannot write wave.conf");
    }
    ~WaveBackend() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    WaveBackend(const WaveBackend&) = delete;
    WaveBackend& operator=(const WaveBackend&) = delete;

    std::string confPath() const { return (m_dir / "wave.conf").string(); }
    std::string wavPath() const { return (m_dir / "capture.wav").string(); }
    std::string dir() const { return m_dir.string(); }

    // For this process: before the first OpenAL call.
    void useInThisProcess() const {
        unsetenv("ALSOFT_DRIVERS");
        setenv("ALSOFT_CONF", confPath().c_str(), 1);
    }
    // A prefix for a shell command line that runs a child on this backend.
    std::string envPrefix() const { return "env -u ALSOFT_DRIVERS ALSOFT_CONF='" + confPath() + "' "; }

private:
    std::filesystem::path m_dir;
};

// The oracle for how OpenAL mixes a layout onto the configured device: the
// tones of pcmSound (channelHz(c) at kPcmLevel x gain) as 32-bit float
// samples queued straight on a source of the default device, played for
// `seconds` in real time. Called after the engine has closed its device
// (the backend writes one file), it leaves the reference in the WAV.
inline void playReference(int channels, double seconds, double gain = 1.0) {
    ALCdevice* device = alcOpenDevice(nullptr);
    if (!device) throw std::runtime_error("no OpenAL device for the reference");
    ALCcontext* context = alcCreateContext(device, nullptr);
    alcMakeContextCurrent(context);
    ALuint source = 0, buffer = 0;
    alGenSources(1, &source);
    alSourcef(source, AL_ROLLOFF_FACTOR, 0.0f);
    alGenBuffers(1, &buffer);
    const int frames = int(48000 * seconds);
    std::vector<float> samples(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[size_t(i) * size_t(channels) + size_t(c)] =
                float(kPcmLevel * gain * std::sin(2 * M_PI * channelHz(c) * i / 48000.0));
    const ALenum format = alGetEnumValue(channels == 1   ? "AL_FORMAT_MONO_FLOAT32"
                                         : channels == 2 ? "AL_FORMAT_STEREO_FLOAT32"
                                                         : "AL_FORMAT_51CHN32");
    alBufferData(buffer, format, samples.data(), ALsizei(samples.size() * sizeof(float)), 48000);
    const ALenum error = alGetError();
    if (error == AL_NO_ERROR) {
        alSourceQueueBuffers(source, 1, &buffer);
        alSourcePlay(source);
        usleep(useconds_t((seconds + 0.2) * 1e6));
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
    }
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    if (error != AL_NO_ERROR) throw std::runtime_error("OpenAL refused the reference buffer");
}

// ---------------------------------------------------------------------------
// Captured sound

class Capture {
public:
    int rate = 0;
    int bits = 0;
    bool isFloat = false;
    std::vector<std::vector<double>> channels;  // samples scaled to [-1, 1]

    // Reads a RIFF WAVE file: PCM 8/16/32 bit, float 32/64, plain or
    // extensible. A data chunk whose size was never filled in (the writer did
    // not close the file) runs to the end of the file.
    static Capture read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto u16 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; };
        auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
        if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
            throw std::runtime_error(path + " is not a RIFF WAVE file");
        Capture c;
        int count = 0, tag = 0, blockAlign = 0;
        size_t at = 12;
        while (at + 8 <= b.size()) {
            const size_t size = u32(at + 4);
            const size_t body = at + 8;
            if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && body + 16 <= b.size()) {
                tag = int(u16(body));
                count = int(u16(body + 2));
                c.rate = int(u32(body + 4));
                blockAlign = int(u16(body + 12));
                c.bits = int(u16(body + 14));
                if (tag == 0xFFFE && body + 26 <= b.size()) tag = int(u16(body + 24));  // the sub-format GUID
            } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
                if (count <= 0 || blockAlign <= 0) throw std::runtime_error(path + ": data before fmt");
                c.isFloat = tag == 3;
                size_t end = size == 0 || body + size > b.size() ? b.size() : body + size;
                const size_t frames = (end - body) / size_t(blockAlign);
                c.channels.assign(size_t(count), std::vector<double>(frames));
                const int bytes = c.bits / 8;
                for (size_t f = 0; f < frames; ++f)
                    for (int ch = 0; ch < count; ++ch)
                        c.channels[size_t(ch)][f] = sample(b.data() + body + f * size_t(blockAlign) + size_t(ch * bytes),
                                                           c.bits, c.isFloat);
                return c;
            }
            at = body + size + (size & 1);
        }
        throw std::runtime_error(path + ": no data chunk");
    }

    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
    double seconds() const { return rate ? double(frames()) / rate : 0.0; }
    size_t at(double t) const { return size_t(std::clamp(t * rate, 0.0, double(frames()))); }

    // The first and the end sample of the stretch where any channel is louder
    // than `threshold`; both 0 when all is quiet.
    std::pair<size_t, size_t> soundingSpan(double threshold = 0.01) const {
        size_t first = frames(), last = 0;
        for (const auto& ch : channels)
            for (size_t i = 0; i < ch.size(); ++i)
                if (std::fabs(ch[i]) > threshold) {
                    first = std::min(first, i);
                    last = std::max(last, i + 1);
                }
        return first < last ? std::make_pair(first, last) : std::make_pair(size_t(0), size_t(0));
    }

    double peak(int channel, size_t from, size_t to) const {
        double p = 0;
        for (size_t i = from; i < std::min(to, frames()); ++i) p = std::max(p, std::fabs(channels[size_t(channel)][i]));
        return p;
    }

    double rms(int channel, size_t from, size_t to) const {
        double sum = 0;
        size_t n = 0;
        for (size_t i = from; i < std::min(to, frames()); ++i, ++n) sum += channels[size_t(channel)][i] * channels[size_t(channel)][i];
        return n ? std::sqrt(sum / double(n)) : 0.0;
    }

    // The frequency of a steady tone: upward zero crossings, interpolated
    // between samples, over [from, to). 0 when fewer than two crossings.
    double frequency(int channel, size_t from, size_t to) const {
        const std::vector<double>& s = channels[size_t(channel)];
        to = std::min(to, frames());
        double first = -1, last = -1;
        int crossings = 0;
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
            if (s[i - 1] < 0 && s[i] >= 0) {
                const double x = double(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
                if (first < 0) first = x;
                last = x;
                ++crossings;
            }
        }
        return crossings >= 2 ? (crossings - 1) * double(rate) / (last - first) : 0.0;
    }

    // The amplitude of the `hz` component in a Hann window of `window`
    // samples centred on sample `centre` (a full-scale sine gives 1).
    double toneAmplitude(int channel, double hz, size_t centre, size_t window) const {
        const std::vector<double>& s = channels[size_t(channel)];
        if (centre < window / 2 || centre + window / 2 > s.size()) return 0.0;
        const size_t start = centre - window / 2;
        double re = 0, im = 0, weights = 0;
        for (size_t i = 0; i < window; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(window - 1));
            const double phase = 2 * M_PI * hz * double(start + i) / rate;
            re += w * s[start + i] * std::cos(phase);
            im += w * s[start + i] * std::sin(phase);
            weights += w;
        }
        return 2.0 * std::sqrt(re * re + im * im) / weights;
    }

    // The times (seconds from the start of the file) where a burst of `hz`
    // begins: where its amplitude, in 2 ms windows moved by 0.25 ms, rises
    // through half of `level` after having been below a fifth of it.
    std::vector<double> onsets(int channel, double hz, double level) const {
        std::vector<double> result;
        const size_t window = std::max<size_t>(16, size_t(rate * 0.002));
        const size_t hop = std::max<size_t>(1, size_t(rate * 0.00025));
        bool armed = true;
        double previous = 0;
        for (size_t c = window / 2; c + window / 2 <= frames(); c += hop) {
            const double a = toneAmplitude(channel, hz, c, window);
            if (armed && a >= level / 2) {
                // Between the two windows where the amplitude crossed half.
                const double fraction = a > previous ? (level / 2 - previous) / (a - previous) : 0.0;
                result.push_back((double(c) - double(hop) * (1.0 - fraction)) / rate);
                armed = false;
            } else if (!armed && a < level / 5) {
                armed = true;
            }
            previous = a;
        }
        return result;
    }

    // Samples that jump by more than `limit` (in full-scale units) from their
    // neighbour: a wrapped sample of a loud tone jumps by nearly 2, a tone of
    // the fixtures' pitches by at most a few hundredths.
    size_t jumps(int channel, size_t from, size_t to, double limit) const {
        const std::vector<double>& s = channels[size_t(channel)];
        size_t n = 0;
        for (size_t i = std::max<size_t>(from, 1); i < std::min(to, frames()); ++i)
            if (std::fabs(s[i] - s[i - 1]) > limit) ++n;
        return n;
    }

private:
    static double sample(const uint8_t* p, int bits, bool isFloat) {
        if (isFloat && bits == 32) {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        if (isFloat && bits == 64) {
            double d;
            std::memcpy(&d, p, 8);
            return d;
        }
        switch (bits) {
            case 8:
                return (double(p[0]) - 128.0) / 128.0;
            case 16:
                return double(int16_t(uint16_t(p[0] | p[1] << 8))) / 32768.0;
            case 24:
                return double(int32_t(uint32_t(p[0] << 8 | p[1] << 16 | uint32_t(p[2]) << 24)) >> 8) / 8388608.0;
            case 32:
                return double(int32_t(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24))) / 2147483648.0;
        }
        throw std::runtime_error("unsupported WAV sample size");
    }
};

}  // namespace SoundFixtures
