#include "engine/writer/WrtWebpImage.h"

#include <webp/encode.h>
#include <webp/types.h>

#include "foundation/base/Error.h"

namespace Pelto {

WrtWebpImage::WrtWebpImage(bool alpha) : WrtImageBase(alpha, "WebP", true) {}

WrtWebpImage::~WrtWebpImage() = default;

void WrtWebpImage::setQuality(int quality) { m_quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

namespace {

// The library encodes whole pictures only; what it writes goes to the file
// as it comes instead of into a buffer of the whole file first.
int writeOut(const uint8_t* data, size_t size, const WebPPicture* picture) {
    return static_cast<WrtImageBase::OutputFile*>(picture->custom_ptr)->write(data, size) ? 1 : 0;
}

// Owns the library's picture.
struct PictureOwner {
    WebPPicture picture;
    PictureOwner() { WebPPictureInit(&picture); }
    ~PictureOwner() { WebPPictureFree(&picture); }
};

}  // namespace

void WrtWebpImage::xEncode(const Picture& picture, OutputFile& output) {
    // The same settings as the library's one-call lossy encoders.
    WebPConfig config;
    PictureOwner owner;
    WebPPicture& target = owner.picture;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(m_quality)))
        throw Kolm::Error("Failed to encode image to WebP");
    target.width = picture.width;
    target.height = picture.height;
    // Alpha left out is never read: the import takes the fourth byte as padding.
    const bool imported = picture.dropAlpha     ? WebPPictureImportRGBX(&target, picture.data, picture.lineSize)
                          : picture.channels == 4 ? WebPPictureImportRGBA(&target, picture.data, picture.lineSize)
                                                  : WebPPictureImportRGB(&target, picture.data, picture.lineSize);
    if (!imported) throw Kolm::Error("Failed to encode image to WebP");
    target.writer = writeOut;
    target.custom_ptr = &output;
    if (!WebPEncode(&config, &target)) {
        if (output.failed()) output.throwFailure();
        throw Kolm::Error("Failed to encode image to WebP");
    }
}

}  // namespace Pelto
