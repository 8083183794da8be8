#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/ImageConvert.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Turns decoded pictures into rgba for hosts that ask for RGB. Runs in the
// reader's thread only, so the cached scaler needs no lock.
class PELTO_API AVRGBFilter : public AVFrameFilter {
public:
    static constexpr AVPixelFormat destinationPixelFormat = AV_PIX_FMT_RGBA;

    explicit AVRGBFilter(AVNode* parent);

    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;

    // Same size, so the flags only choose how chroma is brought to full
    // resolution and how exactly the matrix is rounded.
    static constexpr int scalerFlags = SWS_FAST_BILINEAR;

private:
    // The scaler is kept while the source's size and format stay the same.
    SwsContextPtr m_scaler;
    int m_srcWidth = 0;
    int m_srcHeight = 0;
    AVPixelFormat m_srcPixelFormat = AV_PIX_FMT_NONE;
};

}  // namespace Pelto
