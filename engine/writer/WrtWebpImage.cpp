#include "engine/writer/WrtWebpImage.h"

#include <webp/encode.h>
#include <webp/types.h>

#include "foundation/base/Error.h"

namespace Pelto {

WrtWebpImage::WrtWebpImage(bool alpha) : WrtImageBase(alpha, "WebP", true) {}

WrtWebpImage::~WrtWebpImage() = default;

void WrtWebpImage::setQuality(int quality) { m_quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

WrtImageBase::Encoded WrtWebpImage::xEncode(const Picture& picture) {
    uint8_t* output = nullptr;
    const size_t size =
        picture.channels == 4
            ? WebPEncodeRGBA(picture.data, picture.width, picture.height, picture.lineSize, float(m_quality), &output)
            : WebPEncodeRGB(picture.data, picture.width, picture.height, picture.lineSize, float(m_quality), &output);
    Encoded encoded;
    encoded.bytes = std::unique_ptr<uint8_t, void (*)(void*)>(output, &WebPFree);
    encoded.size = size;
    if (size == 0) throw Kolm::Error("Failed to encode image to WebP");
    return encoded;
}

}  // namespace Pelto
