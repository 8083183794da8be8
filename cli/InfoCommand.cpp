#include "cli/InfoCommand.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/JsonText.h"
#include "cli/Report.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

const char* mediaTypeName(Pelto::IMediaFile::MediaType type) {
    switch (type) {
        case Pelto::IMediaFile::MediaImage: return "image";
        case Pelto::IMediaFile::MediaSound: return "sound";
        case Pelto::IMediaFile::MediaMovie: return "movie";
    }
    return "unknown";
}

struct FrameLine {
    int width, height, pixelFormat, channels;
};

void describe(Pelto::IPelto& engine, const std::string& name, bool json) {
    Kolm::Ref<Pelto::IMediaFile> media = engine.openMediaFile(CommandLine::toPath(name), Kolm::String());
    const Pelto::IMediaFile::Provider provider = media->provider();
    const Pelto::IMediaFile::MediaType type = media->mediaType();
    int formatCode = 0;
    std::vector<FrameLine> frames;
    if (type == Pelto::IMediaFile::MediaImage || type == Pelto::IMediaFile::MediaMovie) {
        Kolm::Ref<Pelto::IImageFile> image = engine.castToImageFile(media);
        formatCode = image->formatCode();
        // A movie's frame count is its length; only stills list their frames.
        if (type == Pelto::IMediaFile::MediaImage)
            for (int i = 0; i < int(media->frameCount()); ++i) {
                Kolm::Ref<Pelto::IFrameInfo> info = image->frameInfo(i);
                frames.push_back({info->width(), info->height(), int(info->pixelFormat()), info->channelCount()});
            }
    }
    const std::string providerName = engine.providerName(provider).toStdString();
    if (json) {
        JsonText out;
        out.beginObject()
            .add("path", name)
            .add("provider", (long long)provider)
            .add("providerName", providerName)
            .add("formatCode", (long long)formatCode)
            .add("mediaType", mediaTypeName(type))
            .add("frameCount", (long long)media->frameCount())
            .beginArray("frames");
        for (const FrameLine& f : frames)
            out.beginObject()
                .add("width", (long long)f.width)
                .add("height", (long long)f.height)
                .add("pixelFormat", (long long)f.pixelFormat)
                .add("channels", (long long)f.channels)
                .endObject();
        out.endArray().endObject();
        std::printf("%s\n", out.text().c_str());
    } else {
        std::printf("%s\n", name.c_str());
        std::printf("  provider:    %d (%s)\n", int(provider), providerName.c_str());
        std::printf("  format code: %d\n", formatCode);
        std::printf("  media type:  %s\n", mediaTypeName(type));
        std::printf("  frames:      %lld\n", (long long)media->frameCount());
        for (size_t i = 0; i < frames.size(); ++i)
            std::printf("  frame %zu:     %d x %d, pixel format %d, %d channels\n", i, frames[i].width,
                        frames[i].height, frames[i].pixelFormat, frames[i].channels);
    }
    std::fflush(stdout);
}

}  // namespace

int InfoCommand::run(CommandLine& args) {
    const bool json = args.takeFlag("--json");
    const std::vector<std::string> files = args.operands();
    if (files.empty()) throw UsageError("info needs at least one file");
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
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
