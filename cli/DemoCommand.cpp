/*
 * Runs the demo. It lists the engine's providers and their extensions, creates an output directory
 * and round-trips content through it. A 256 x 192 RGBA test picture is saved as JPEG, PNG and
 * WebP, and each file is read back and compared. Then a two-second movie, whose frames show their
 * own index in eight bands, is written; frame 25 is checked to show picture 25 and the sound is
 * read to its end. A Kolm::Error in one image or in the movie stage is printed and sets the exit
 * status to 1 while the remaining stages still run.
 */
#include "cli/DemoCommand.h"

#include <stdlib.h>

#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/ImageSaver.h"
#include "cli/IndexedMovie.h"
#include "cli/Report.h"
#include "engine/interface/IPelto.h"
#include "engine/interface/ISoundReader.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"

namespace PeltoCli {

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 192;

// Colour ramps across and down, and a half-transparent lower right quarter,
// so both the colours and the alpha channel show what each format keeps.
std::vector<uint8_t> testPicture() {
    // Four bytes per pixel, rows packed without padding: 256*192*4 = 196608 bytes.
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 4];
            p[0] = uint8_t(x);
            // Green ramps from 0 on the top row to 255 on the bottom: y = 191 gives 191*255/191 =
            // 255.
            p[1] = uint8_t(y * 255 / (kHeight - 1));
            p[2] = uint8_t(255 - x);
            // Alpha is 128 exactly where x >= 128 and y >= 96, a quarter of the pixels.
            p[3] = (x >= kWidth / 2 && y >= kHeight / 2) ? 128 : 255;
        }
    return pixels;
}

std::string makeDirectory(const std::vector<std::string>& operands) {
    if (!operands.empty()) {
        // A given directory is created with its parents, and its name is returned as typed.
        CommandLine::toPath(operands[0]).mkDirTree();
        return operands[0];
    }
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so pattern holds the created name on success; an
    // empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelto-demo-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        Kolm::Error error;
        throw error.lastSysErr("mkdtemp");
    }
    return pattern;
}

void readBack(Pelto::IPelto& engine, const std::string& file, const std::vector<uint8_t>& original) {
    Kolm::Ref<Pelto::IImageFile> image =
        engine.castToImageFile(engine.openMediaFile(CommandLine::toPath(file), Kolm::String()));
    Kolm::Ref<Pelto::IFrame> frame = image->loadFrame(0);
    std::printf("%s\n  read back: format code %d, %d x %d, pixel format %d, %d channels\n", file.c_str(),
                image->formatCode(), frame->width(), frame->height(), int(frame->pixelFormat()),
                frame->channelCount());
    // A picture read back with another size or channel count is reported and not compared, since
    // the pixel offsets would no longer line up with the original.
    if (frame->width() != kWidth || frame->height() != kHeight || frame->channelCount() != 4) {
        std::printf("  not the picture that was written\n");
        return;
    }
    long long colourSum = 0;
    int colourMax = 0, alphaMin = 255, alphaMax = 0;
    const uint8_t* plane = frame->constData(0);
    for (int y = 0; y < kHeight; ++y) {
        // Rows are addressed through the frame's lineStripe rather than 256*4, so a read-back row
        // wider than its pixels is still read correctly.
        const uint8_t* row = plane + size_t(y) * size_t(frame->lineStripe(0));
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* want = &original[(size_t(y) * kWidth + x) * 4];
            // A format without alpha blends the transparent part: compare the
            // opaque part only.
            if (want[3] == 255) {
                for (int c = 0; c < 3; ++c) {
                    const int d = std::abs(int(row[x * 4 + c]) - int(want[c]));
                    colourSum += d;
                    if (d > colourMax) colourMax = d;
                }
            }
            // The alpha range covers every pixel, including the transparent quarter, so a range
            // down to about 128 shows the transparency survived.
            if (row[x * 4 + 3] < alphaMin) alphaMin = row[x * 4 + 3];
            if (row[x * 4 + 3] > alphaMax) alphaMax = row[x * 4 + 3];
        }
    }
    // The mean divides by the opaque colour samples only: three quarters of the pixels times three
    // channels, 256*192*3*3/4 = 110592.
    const double opaqueSamples = (double(kWidth) * kHeight * 3) * 3 / 4;
    std::printf("  opaque colours: mean difference %.2f, largest %d; alpha from %d to %d\n",
                double(colourSum) / opaqueSamples, colourMax, alphaMin, alphaMax);
}

constexpr int kMovieWidth = 320;
constexpr int kMovieHeight = 240;
constexpr int kMovieFps = 25;
constexpr int kMovieFrames = 50;
constexpr int kToneRate = 44100;
constexpr int kIndexBands = 8;

// A picture that shows its own number: band b (from the left) is white when
// bit b of the number is set, a code that survives lossy coding.
std::vector<uint8_t> indexPicture(int index) {
    std::vector<uint8_t> rgb(size_t(kMovieWidth) * kMovieHeight * 3);
    for (int y = 0; y < kMovieHeight; ++y)
        for (int x = 0; x < kMovieWidth; ++x) {
            // x*8/320 gives band b for x from 40*b to 40*b+39; index 5 (binary 101) makes bands 0
            // and 2 white.
            const uint8_t value = ((index >> (x * kIndexBands / kMovieWidth)) & 1) ? 255 : 0;
            for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kMovieWidth + x) * 3 + c] = value;
        }
    return rgb;
}

// The number an rgba picture shows; -1 when a band is neither black nor white.
int indexShown(const Pelto::IFrame& frame) {
    int index = 0;
    // The middle row is read with four bytes per pixel, so the frame must be RGBA.
    const uint8_t* row = frame.constData(0) + size_t(frame.lineStripe(0)) * size_t(frame.height() / 2);
    for (int b = 0; b < kIndexBands; ++b) {
        // Each band is sampled at its centre, away from the edges that lossy coding blurs: band 3
        // of a 320-wide frame is read at x = 7*320/16 = 140.
        const int x = (2 * b + 1) * frame.width() / (2 * kIndexBands);
        // Only the green byte is read: above 192 counts as white, 64 or less as black, anything
        // between makes the index unreadable.
        const int value = row[x * 4 + 1];
        if (value > 192)
            index |= 1 << b;
        else if (value > 64)
            return -1;
    }
    return index;
}

// Two seconds of numbered pictures and a 440 Hz tone, appended as a host
// does: a picture, then the sound that plays during it.
void writeMovie(Pelto::IPelto& engine, const std::string& file) {
    const std::string options = "image_width=" + std::to_string(kMovieWidth) + ";image_height=" +
                                std::to_string(kMovieHeight) + ";image_fps=" + std::to_string(kMovieFps);
    Kolm::Ref<Pelto::IMediaWriter> writer =
        engine.openAVMediaWriter(CommandLine::toPath(file), CommandLine::toText(options));
    // 44100 / 25 = 1764 samples per frame, with no remainder, so the sound keeps pace with the
    // pictures.
    const int samplesPerFrame = kToneRate / kMovieFps;
    // Interleaved stereo: two samples per time step, both channels given the same value.
    std::vector<int16_t> tone(size_t(samplesPerFrame) * 2);
    for (int n = 0; n < kMovieFrames; ++n) {
        const std::vector<uint8_t> rgb = indexPicture(n);
        writer->appendFrame(engine.fillVideoFrame(n, rgb.data(), kMovieWidth, kMovieHeight, Pelto::RGB24));
        for (int i = 0; i < samplesPerFrame; ++i) {
            // Time counts from the movie's start, n*1764+i, so the sine runs on without a jump
            // between frames.
            const double t = double(n * samplesPerFrame + i) / kToneRate;
            tone[size_t(i) * 2] = tone[size_t(i) * 2 + 1] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440 * t)));
        }
        writer->appendFrame(engine.fillAudioFrame(reinterpret_cast<const uint8_t*>(tone.data()), 2, samplesPerFrame,
                                                  kToneRate, Pelto::S16));
    }
    // Releasing the writer writes the rest and closes the file.
}

void movieDemo(const Kolm::Ref<Pelto::IPelto>& engine, const std::string& dir) {
    const std::string file = dir + "/pelto-demo.mp4";
    writeMovie(*engine, file);
    std::printf("%s\n  written: %d frames of %d x %d at %d fps with a 440 Hz tone, %.1f s\n", file.c_str(),
                kMovieFrames, kMovieWidth, kMovieHeight, kMovieFps, double(kMovieFrames) / kMovieFps);
    IndexedMovie movie(engine, file);
    // The frame is asked for by index, so a correct index maps to the picture written as 25; any
    // other shown number, or -1, throws below.
    Kolm::Ref<Pelto::IFrame> frame = movie.movie().loadFrame(25);
    const int shown = indexShown(*frame);
    std::printf("  read back: %lld frames; frame 25 at %s shows picture %d%s\n",
                static_cast<long long>(movie.frameCount()),
                timeCode(movie.frameTime(25)).c_str(), shown, shown == 25 ? "" : " (wrong picture)");
    if (shown != 25) throw Kolm::Error(1, "demo: the movie's frame 25 is not the picture written as 25");

    // The sound as a transcoder reads it: decoded, in order, to its end.
    Kolm::Ref<Pelto::IMediaFile> media =
        engine->openMovieFile(CommandLine::toPath(file), Kolm::String("a_read=1;v_stream=none"));
    Kolm::Ref<Pelto::ISoundReader> sound = media.cast<Pelto::ISoundReader>();
    if (!sound || !sound->soundReadable()) throw Kolm::Error(1, "demo: the movie's sound cannot be read");
    sound->soundSeek(0.0);
    int blocks = 0;
    while (sound->readSound(std::numeric_limits<double>::infinity())) ++blocks;
    std::printf("  sound read back: %.3f s in %d blocks\n", sound->soundPosition(), blocks);
}

}  // namespace

int DemoCommand::run(CommandLine& args) {
    const std::vector<std::string> operands = args.operands();
    if (operands.size() > 1) throw UsageError("demo takes at most one directory");
    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    std::printf("libpelto foundation: %s\n", Kolm::build());
    for (Pelto::IMediaFile::Provider provider : engine->providerList()) {
        std::string line;
        for (const Kolm::String& ext : engine->formatExtensions(provider)) line += (line.empty() ? "" : " ") + ext.toStdString();
        std::printf("provider %d: %s\n  extensions: %s\n", int(provider), engine->providerName(provider).c_str(),
                    line.c_str());
    }

    // Output that cannot be written stops the demo before it writes files.
    Report::flushOutput();
    const std::string dir = makeDirectory(operands);
    const std::vector<uint8_t> pixels = testPicture();
    // One frame, numbered 0, is shared by all three saves.
    Kolm::Ref<Pelto::IFrame> picture = engine->fillVideoFrame(0, pixels.data(), kWidth, kHeight, Pelto::RGBA);
    std::printf("test picture: %d x %d rgba, lower right quarter half transparent\n", kWidth, kHeight);

    ImageSaver saver(engine);
    int status = 0;
    // Each name's extension, through ImageSaver::kindOf, chooses the format, so the three files
    // are JPEG, PNG and WebP.
    for (const char* name : {"pelto-demo.jpg", "pelto-demo.png", "pelto-demo.webp"}) {
        const std::string file = dir + "/" + name;
        try {
            saver.save(picture, CommandLine::toPath(file), ImageSaver::kindOf(file));
            readBack(*engine, file, pixels);
        } catch (const Kolm::Error& error) {
            // stdout is flushed first, so the error follows the lines already printed for earlier
            // files when both streams go to one terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "pelto: %s (code %d)\n", error.text().c_str(), error.code());
            status = 1;
        }
    }
    try {
        movieDemo(engine, dir);
    } catch (const Kolm::Error& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "pelto: %s (code %d)\n", error.text().c_str(), error.code());
        status = 1;
    }
    Report::flushOutput();
    return status;
}

}  // namespace PeltoCli
