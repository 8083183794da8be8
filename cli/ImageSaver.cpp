/*
 * Writes one frame as JPEG, PNG or WebP through the engine's writers. kindOf maps a file name to a
 * Kind, and save creates the matching writer and applies an optional quality. save then hands the
 * writer the frame unchanged, with the writer told to drop alpha, or converted to the writer's
 * default write format. hasTransparency decides whether the PNG and WebP writers are created with
 * alpha.
 */
#include "cli/ImageSaver.h"

#include <algorithm>
#include <cctype>

#include "cli/CommandLine.h"
#include "cli/TargetFormat.h"
#include "engine/interface/IMediaWriter.h"
#include "engine/writer/IImageAlphaDrop.h"
#include "engine/writer/IImageQuality.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

ImageSaver::Kind ImageSaver::kindOf(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    const size_t slash = fileName.rfind('/');
    // The extension counts only when the last dot comes after the last slash, so "a.d/frame" has
    // none and is rejected below.
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : fileName.substr(dot + 1);
    // Case does not matter: "SHOT.JPG" gives Jpeg.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg") return Kind::Jpeg;
    if (ext == "png") return Kind::Png;
    if (ext == "webp") return Kind::Webp;
    throw UsageError("the output name must end in .jpg, .jpeg, .png or .webp: '" + fileName + "'");
}

const char* ImageSaver::nameOf(Kind kind) {
    switch (kind) {
        case Kind::Jpeg: return "JPEG";
        case Kind::Png: return "PNG";
        case Kind::Webp: return "WebP";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

bool ImageSaver::hasTransparency(const Pelto::IFrame& frame) {
    // Only a single-plane, four-channel, 32-bit frame is scanned; any other layout counts as fully
    // opaque.
    if (frame.channelCount() != 4 || frame.planeCount() != 1 || frame.planeBitsPerSample(0) != 32) return false;
    const uint8_t* plane = frame.constData(0);
    const int stride = frame.lineStripe(0);
    for (int y = 0; y < frame.height(); ++y) {
        const uint8_t* row = plane + size_t(y) * size_t(stride);
        for (int x = 0; x < frame.width(); ++x)
            if (row[x * 4 + 3] != 255) return true;
    }
    return false;
}

void ImageSaver::save(const Kolm::Ref<Pelto::IFrame>& frame, const Kolm::Path& path, Kind kind, int quality) {
    // An opaque picture is written without an alpha channel: the files are
    // smaller and read the same.
    const bool alpha = kind != Kind::Jpeg && hasTransparency(*frame);
    Kolm::Ref<Pelto::IMediaWriter> writer = kind == Kind::Jpeg  ? m_engine->createJpegWriter()
                                            : kind == Kind::Png ? m_engine->createPngWriter(alpha)
                                                                : m_engine->createWebpWriter(alpha);
    if (quality > 0) {
        Kolm::Ref<Pelto::IImageQuality> lossy = writer.cast<Pelto::IImageQuality>();
        // Only writers exposing IImageQuality accept a quality; the error names the format through
        // nameOf.
        if (!lossy) throw UsageError(std::string("--quality does not apply to ") + nameOf(kind) + " files");
        lossy->setQuality(quality);
    }
    Kolm::Ref<Pelto::IFrameInfo> format = writer->defaultWriteFormat();
    Kolm::Ref<Pelto::IFrame> ready = frame;
    // same means the frame already matches the writer's default format in pixel format, channel
    // count and sample bits, in a single plane, so it goes in unchanged.
    const bool same = frame->pixelFormat() == format->pixelFormat() && frame->channelCount() == format->channelCount() &&
                      frame->planeCount() == 1 && frame->planeBitsPerSample(0) == format->planeBitsPerSample(0);
    // An rgba picture whose alpha is not kept goes to the writer as it is:
    // the writer leaves the alpha out, and no rgb copy of the whole picture
    // is made.
    const bool packedRgba = frame->pixelFormat() == Pelto::RGBA && frame->channelCount() == 4 &&
                            frame->planeCount() == 1 && frame->planeBitsPerSample(0) == 32 && frame->variant() == 0;
    Kolm::Ref<Pelto::IImageAlphaDrop> drop = writer.cast<Pelto::IImageAlphaDrop>();
    // The alpha-drop path needs all four: a mismatch, no alpha to keep, a packed RGBA frame of
    // variant 0, and a writer with IImageAlphaDrop; any other mismatch is converted to a
    // TargetFormat of the writer's format at the frame's size.
    if (!same && !alpha && packedRgba && drop)
        drop->setDropAlpha(true);
    else if (!same)
        ready = frame->convert(Kolm::Ref<Pelto::IFrameInfo>(new TargetFormat(format, frame->width(), frame->height())));
    writer->appendFrame(ready);
    // The frame must be appended before writeToFile.
    writer->writeToFile(path);
}

}  // namespace PeltoCli
