#include "cli/DemoCommand.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/ImageSaver.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"

namespace PeltoCli {

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 192;

// Colour ramps across and down, and a half-transparent lower right quarter,
// so both the colours and the alpha channel show what each format keeps.
std::vector<uint8_t> testPicture() {
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y * 255 / (kHeight - 1));
            p[2] = uint8_t(255 - x);
            p[3] = (x >= kWidth / 2 && y >= kHeight / 2) ? 128 : 255;
        }
    return pixels;
}

std::string makeDirectory(const std::vector<std::string>& operands) {
    if (!operands.empty()) {
        CommandLine::toPath(operands[0]).mkDirTree();
        return operands[0];
    }
    const char* tmp = std::getenv("TMPDIR");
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
    if (frame->width() != kWidth || frame->height() != kHeight || frame->channelCount() != 4) {
        std::printf("  not the picture that was written\n");
        return;
    }
    long long colourSum = 0;
    int colourMax = 0, alphaMin = 255, alphaMax = 0;
    const uint8_t* plane = frame->constData(0);
    for (int y = 0; y < kHeight; ++y) {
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
            if (row[x * 4 + 3] < alphaMin) alphaMin = row[x * 4 + 3];
            if (row[x * 4 + 3] > alphaMax) alphaMax = row[x * 4 + 3];
        }
    }
    const double opaqueSamples = (double(kWidth) * kHeight * 3) * 3 / 4;
    std::printf("  opaque colours: mean difference %.2f, largest %d; alpha from %d to %d\n",
                double(colourSum) / opaqueSamples, colourMax, alphaMin, alphaMax);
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

    const std::string dir = makeDirectory(operands);
    const std::vector<uint8_t> pixels = testPicture();
    Kolm::Ref<Pelto::IFrame> picture = engine->fillVideoFrame(0, pixels.data(), kWidth, kHeight, Pelto::RGBA);
    std::printf("test picture: %d x %d rgba, lower right quarter half transparent\n", kWidth, kHeight);

    ImageSaver saver(engine);
    int status = 0;
    for (const char* name : {"pelto-demo.jpg", "pelto-demo.png", "pelto-demo.webp"}) {
        const std::string file = dir + "/" + name;
        try {
            saver.save(picture, CommandLine::toPath(file), ImageSaver::kindOf(file));
            readBack(*engine, file, pixels);
        } catch (const Kolm::Error& error) {
            std::fflush(stdout);
            std::fprintf(stderr, "pelto: %s (code %d)\n", error.text().c_str(), error.code());
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace PeltoCli
