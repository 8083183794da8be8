/*
 * Implements convert. It takes --size and --quality before the operands, requires exactly an input
 * and an output file, and opens the input as an image file through the engine. Its first frame is
 * loaded whole or as a proxy for the size box, any load damage is reported as a warning, and the
 * frame is saved in the kind chosen from the output name.
 */
#include "cli/ConvertCommand.h"

#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/ImageSaver.h"
#include "cli/Report.h"
#include "engine/frames/IImageChannels.h"
#include "engine/interface/IImageDamage.h"
#include "engine/interface/IPelto.h"

namespace PeltoCli {

int ConvertCommand::run(CommandLine& args) {
    const std::string size = args.takeOption("--size");
    const std::string qualityText = args.takeOption("--quality");
    const std::vector<std::string> files = args.operands();
    if (files.size() != 2) throw UsageError("convert needs an input and an output file");
    int width = 0, height = 0;
    if (!size.empty()) CommandLine::parseSize(size, width, height);
    // Zero stands for no quality given; a given value must lie in 1 to 100, so it never collides
    // with zero.
    const int quality = qualityText.empty() ? 0 : CommandLine::parseInt(qualityText, 1, 100, "--quality");
    // The kind is decided before the engine is opened, so a --quality given for PNG fails before
    // any file is read.
    const ImageSaver::Kind kind = ImageSaver::kindOf(files[1]);
    if (quality > 0 && kind == ImageSaver::Kind::Png) throw UsageError("--quality does not apply to PNG files");

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    Kolm::Ref<Pelto::IImageFile> image =
        engine->castToImageFile(engine->openMediaFile(CommandLine::toPath(files[0]), Kolm::String()));
    Kolm::Ref<Pelto::IFrame> frame;
    if (Kolm::Ref<Pelto::IImageChannels> direct = image.cast<Pelto::IImageChannels>()) {
        // A picture without alpha, or one bound for JPEG, is decoded straight
        // into the writers' three-channel layout: converting it afterwards
        // would hold a second full-size copy.
        const int channels = kind == ImageSaver::Kind::Jpeg || !direct->hasAlpha(0) ? 3 : 4;
        frame = size.empty() ? direct->loadFrameChannels(0, channels)
                             : direct->loadProxyFrameChannels(0, width, height, channels);
    } else {
        // Images without the channel interface load in the engine's own layout; width and height
        // stay zero without --size and are only used with it.
        frame = size.empty() ? image->loadFrame(0) : image->loadProxyFrame(0, width, height);
    }
    // A picture that came through damaged is still written, and said so.
    if (Kolm::Ref<Pelto::IImageDamage> damage = image.cast<Pelto::IImageDamage>()) {
        const Kolm::String what = damage->lastLoadDamage();
        if (!what.isEmpty()) Report::warning(what);
    }
    ImageSaver(engine).save(frame, CommandLine::toPath(files[1]), kind, quality);
    return 0;
}

}  // namespace PeltoCli
