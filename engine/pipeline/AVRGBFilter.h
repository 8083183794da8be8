#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/ImageConvert.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "engine/pipeline/PicturePool.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Turns decoded pictures into rgba for hosts that ask for RGB. Runs in the
// reader's thread only, so the cached scaler needs no lock.
class PELTO_API AVRGBFilter : public AVFrameFilter {
public:
    static constexpr AVPixelFormat destinationPixelFormat = AV_PIX_FMT_RGBA;

    explicit AVRGBFilter(AVNode* parent);
    ~AVRGBFilter() override;

    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;
    void onFlushContext(double time) override;

    // Same size, so the flags only choose how chroma is brought to full
    // resolution and how exactly the matrix is rounded. Fast bilinear takes
    // FFmpeg's direct YUV-to-RGB converter: flat colours land within 2 levels
    // of the exact matrix, chroma is repeated over its 2x2 block. The
    // accurate path (interpolated chroma, exact rounding) gets within 1 level
    // but costs about ten times as much per 1080p frame, on every frame of
    // playback.
    static constexpr int scalerFlags = SWS_FAST_BILINEAR;
    // Fast bilinear is that close only for the 8-bit layouts of the
    // engine's table: its shortcuts take deeper samples for 8-bit ones and
    // land tens of levels off, or whole colours off, and grey with alpha
    // comes out a few levels off. Those sources take the scaler's default
    // path, which is what ffmpeg converts with.
    static constexpr int exactScalerFlags = SWS_BICUBIC;
    // The flags for a source format: exactScalerFlags where any component
    // has more than 8 bits or the table has no row for the format, else
    // scalerFlags.
    static int scalerFlagsFor(AVPixelFormat format);

private:
    // The scaler is kept while the source's size, format, colour matrix and
    // range stay the same: matrix and range are set into it when it is made.
    SwsContextPtr m_scaler;
    int m_srcWidth = 0;
    int m_srcHeight = 0;
    AVPixelFormat m_srcPixelFormat = AV_PIX_FMT_NONE;
    AVColorSpace m_srcColorSpace = AVCOL_SPC_UNSPECIFIED;
    bool m_srcFullRange = false;
    // Output pictures come from a pool of buffers of one size: a cached
    // picture that the clock has left behind gives its memory back to the
    // next one, instead of every frame mapping and faulting in megabytes of
    // fresh pages. Frames still held elsewhere keep their buffers alive.
    PicturePool m_pool;
    // The last picture converted and its conversion: the decoder hands the
    // same picture on again when a seek asks for the frame it passed last
    // (a host stepping right behind a reader that decodes ahead does so for
    // nearly every frame), and converting it twice would cost a whole
    // conversion per frame.
    Kolm::Ref<AVPictureHolder> m_lastSource;
    Kolm::Ref<AVPictureHolder> m_lastConverted;
};

}  // namespace Pelto
