#include "cli/InfoCommand.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/MediaDescription.h"
#include "cli/Report.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

void describe(Pelto::IPelto& engine, const std::string& name, bool json) {
    const MediaDescription d = MediaDescription::of(engine, CommandLine::toPath(name), name);
    if (json) {
        std::printf("%s\n", d.json().c_str());
    } else {
        std::printf("%s\n", name.c_str());
        std::printf("  provider:    %d (%s)\n", int(d.provider), d.providerName.c_str());
        std::printf("  format code: %d\n", d.formatCode);
        std::printf("  media type:  %s\n", mediaTypeName(d.type));
        std::printf("  frames:      %lld\n", d.frameCount);
        for (size_t i = 0; i < d.frames.size(); ++i)
            std::printf("  frame %zu:     %d x %d, pixel format %d, %d channels\n", i, d.frames[i].width,
                        d.frames[i].height, d.frames[i].pixelFormat, d.frames[i].channels);
        for (const MediaDescription::Stream& v : d.video)
            std::printf("  stream %d:    video %s (%s), %d x %d %s, %d/%d = %.6g fps, pixel aspect %.6g, start %.6g s, "
                        "duration %.6g s, %lld frames, %.0f bit/s\n",
                        v.index, v.codec.c_str(), v.codecName.c_str(), v.width, v.height, v.pixelFormat.c_str(),
                        v.rateNum, v.rateDen, v.fps(), v.pixelAspect, v.startTime, v.duration, v.count, v.bitRate);
        for (const MediaDescription::Stream& a : d.audio)
            std::printf("  stream %d:    audio %s (%s), %d Hz, %d channels (%s) %s, start %.6g s, duration %.6g s, "
                        "%lld samples, %.0f bit/s\n",
                        a.index, a.codec.c_str(), a.codecName.c_str(), a.sampleRate, a.channels,
                        a.channelLayout.c_str(), a.sampleFormat.c_str(), a.startTime, a.duration, a.count, a.bitRate);
    }
    std::fflush(stdout);
}

}  // namespace

int InfoCommand::run(CommandLine& args) {
    const bool json = args.takeFlag("--json");
    const std::vector<std::string> files = args.operands();
    if (files.empty()) throw UsageError("info needs at least one file");
    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    int status = 0;
    for (const std::string& file : files) {
        try {
            describe(*engine, file, json);
        } catch (const Kolm::Error& error) {
            Report::failure(error);
            status = 1;
        }
    }
    return status;
}

}  // namespace PeltoCli
