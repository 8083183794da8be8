// write_movie OUT [SECONDS]: a generated movie with a tone. The pictures are
// a colour ramp with a bar that moves one step per frame, the sound a 440 Hz
// sine; container and codecs follow OUT's extension (.mp4, .mkv, .webm, ...).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/interface/IPelto.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 25;
constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;

// Packed RGB24, rows without padding: the layout fillVideoFrame copies.
std::vector<uint8_t> picture(int n) {
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    const int bar = (n * 4) % kWidth;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
            const bool onBar = x >= bar && x < bar + 8;
            p[0] = onBar ? 255 : uint8_t(x * 255 / (kWidth - 1));
            p[1] = onBar ? 255 : uint8_t(y * 255 / (kHeight - 1));
            p[2] = onBar ? 255 : 96;
        }
    return rgb;
}

// The sound that plays during picture n, as interleaved 16-bit samples.
std::vector<int16_t> tone(int n) {
    const int count = kSampleRate / kFps;
    std::vector<int16_t> samples(size_t(count) * kChannels);
    for (int i = 0; i < count; ++i) {
        const double t = double(n * count + i) / kSampleRate;
        const auto value = int16_t(std::lround(10000 * std::sin(2 * M_PI * 440 * t)));
        for (int c = 0; c < kChannels; ++c) samples[size_t(i) * kChannels + c] = value;
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUT [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : 2.0;
    if (!(seconds > 0 && seconds <= 3600)) {
        std::fprintf(stderr, "%s: SECONDS must lie in (0, 3600]\n", argv[0]);
        return 2;
    }
    const int frames = std::max(1, int(std::lround(seconds * kFps)));
    try {
        Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
        const std::string options = "image_width=" + std::to_string(kWidth) + ";image_height=" +
                                    std::to_string(kHeight) + ";image_fps=" + std::to_string(kFps) +
                                    ";audio_samplerate=" + std::to_string(kSampleRate);
        {
            Kolm::Ref<Pelto::IMediaWriter> writer =
                engine->openAVMediaWriter(Kolm::Path(argv[1]), Kolm::String(options.c_str()));
            for (int n = 0; n < frames; ++n) {
                // A picture, then the sound that plays while it shows; the
                // engine copies both, so the buffers may go at once.
                const std::vector<uint8_t> rgb = picture(n);
                writer->appendFrame(engine->fillVideoFrame(n, rgb.data(), kWidth, kHeight, Pelto::RGB24));
                const std::vector<int16_t> sound = tone(n);
                writer->appendFrame(engine->fillAudioFrame(reinterpret_cast<const uint8_t*>(sound.data()),
                                                           kChannels, kSampleRate / kFps, kSampleRate,
                                                           Pelto::S16));
            }
            // Releasing the last handle to the writer writes what is still
            // queued and closes the file.
        }
        // Read the result back, as a check that every picture arrived.
        Kolm::Ref<Pelto::IMovieFile> movie = engine->openMovieFile(Kolm::Path(argv[1]), Kolm::String());
        std::printf("%s: %d frames written, %lld read back, %zu audio stream(s)\n", argv[1], frames,
                    static_cast<long long>(movie->frameCount()), movie->audioStreamInfo().size());
        if (movie->frameCount() != frames) return 1;
    } catch (const Kolm::Error& error) {
        std::fprintf(stderr, "%s: %s (code %d)\n", argv[0], error.what(), error.code());
        return 1;
    }
    return 0;
}
