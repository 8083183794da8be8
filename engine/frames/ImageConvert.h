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

// The scaler flags the engine uses for a conversion when nobody asks for
// others: exact rounding, chroma kept at full resolution on both sides, and
// area averaging, so flat colours stay flat at any scale.
int accurateScalerFlags(AVPixelFormat dstFormat);

// A scaler from one size and format to another, with the given scaler flags
// ("sws_flags"); flags 0 takes accurateScalerFlags. Alpha is blended against
// a uniform colour when the target has none. For the BT.709, FCC and BT.2020
// colour spaces the scaler uses that matrix; every other value keeps the
// scaler's default. With threads above 1 the scaler works on slices in
// parallel, which only its frame interface (sws_scale_frame) makes use of.
SwsContextPtr createSwsContext(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                               AVPixelFormat dstFormat, int flags, AVColorSpace colorSpace, int threads = 1);

// A new picture of the target description made from src. A CMYK source is
// turned into RGB first. The source is unchanged.
// flags 0 lets the engine choose: the same layout at the same size is
// copied, RGB of other depths than 8 bits (and monochrome) is brought to 8
// bits by exact rounding where the scaler would round it wrongly, and the
// scaler runs with accurateScalerFlags. Any other value goes to the scaler
// as it is. Whatever the sizes, the scaler only ever sees planes laid out
// the way FFmpeg lays out its own frames (aligned rows with room behind
// them), and a chroma block or byte cut by an odd edge is converted whole.
Kolm::Ref<AVPictureHolder> imageConvert(const IFrame& src, const FrameInfo& dst, int flags = 0);

// Packed CMYK (8 or 16 bits per component) to rgb24 or rgb48le.
Kolm::Ref<AVPictureHolder> imageConvertCMYKtoRGB(const IFrame& src);

}  // namespace Pelto
