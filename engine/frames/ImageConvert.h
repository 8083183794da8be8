#pragma once

#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/FrameInfo.h"
#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Releases a scaler context; a null one is left alone.
void freeSwsContext(SwsContext* context);

struct SwsContextFree {
    void operator()(SwsContext* context) const noexcept { freeSwsContext(context); }
};
// The one owner of a scaler context.
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;

// A scaler from one size and format to another. Alpha is blended against a
// uniform colour when the target has none. For the BT.709, FCC and BT.2020
// colour spaces the scaler uses that matrix; every other value keeps the
// scaler's default.
SwsContextPtr createSwsContext(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                               AVPixelFormat dstFormat, int flags, AVColorSpace colorSpace);

// A new picture of the target description made from src (fast bilinear
// scaling). A CMYK source is turned into RGB first. The source is unchanged.
Kolm::Ref<AVPictureHolder> imageConvert(const IFrame& src, const FrameInfo& dst);

// Packed CMYK (8 or 16 bits per component) to rgb24 or rgb48le.
Kolm::Ref<AVPictureHolder> imageConvertCMYKtoRGB(const IFrame& src);

}  // namespace Pelto
