#include "engine/pipeline/AVRGBFilter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace Pelto {

namespace {

// The matrix the picture was coded with. The holder's description already
// carries the engine's reading of the frame's tag (untagged high-definition
// pictures count as BT.709).
AVColorSpace colorSpaceOf(const AVPictureHolder& picture) {
    switch (picture.colorSpaceType()) {
        case CstBT709: return AVCOL_SPC_BT709;
        case CstFCC: return AVCOL_SPC_FCC;
        case CstBT2020NC: return AVCOL_SPC_BT2020_NCL;
        case CstBT2020C: return AVCOL_SPC_BT2020_CL;
        case CstBT470BG: return AVCOL_SPC_BT470BG;
        case CstSMPTE170M: return AVCOL_SPC_SMPTE170M;
        case CstSMPTE240M: return AVCOL_SPC_SMPTE240M;
        default: return AVCOL_SPC_UNSPECIFIED;
    }
}

// FFmpeg's scaler reads and writes whole vectors at the end of rows and
// planes, which only FFmpeg's own buffers leave room for. Decoded frames
// are such buffers; anything else is copied into one first.
const AVFrame* ffmpegFrameOf(const AVPictureHolder& picture) {
    auto holder = dynamic_cast<const AVFrameHolder*>(&picture);
    if (!holder) return nullptr;
    const AVFrame* record = holder->frame();
    return record && record->buf[0] ? record : nullptr;
}

struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

std::unique_ptr<AVFrame, FrameFree> allocFrame(AVPixelFormat format, int width, int height) {
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frame) throw Kolm::errMemAllocFailed("AVRGBFilter: av_frame_alloc");
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw Kolm::errMemAllocFailed("AVRGBFilter: av_frame_get_buffer");
    return frame;
}

}  // namespace

AVRGBFilter::AVRGBFilter(AVNode* parent) : AVFrameFilter("rgb", parent) {}

Kolm::Ref<AVPictureHolder> AVRGBFilter::filterFrame(FrameMsg& msg) {
    const Kolm::Ref<AVPictureHolder>& frame = msg.frame;
    if (!frame) return frame;
    const int width = frame->width();
    const int height = frame->height();
    const AVPixelFormat format = frame->avPixelFormat();
    if (width <= 0 || height <= 0 || format == AV_PIX_FMT_NONE || !frame->planePointers()[0])
        throw Kolm::errInvalidArgument("AVRGBFilter: the frame has no picture");

    // Same size and aspect as the source, in an FFmpeg buffer the scaler
    // may write whole vectors into.
    Kolm::Ref<AVFrameHolder> out = AVFrameHolder::factoryVideoFrame(destinationPixelFormat, width, height, frame->aspect());
    AVFrame* target = out->frame();
    target->format = destinationPixelFormat;
    target->width = width;
    target->height = height;
    if (av_frame_get_buffer(target, 0) < 0) throw Kolm::errMemAllocFailed("AVRGBFilter: av_frame_get_buffer");

    if (!m_scaler || width != m_srcWidth || height != m_srcHeight || format != m_srcPixelFormat) {
        m_scaler.reset();
        m_scaler = createSwsContext(width, height, format, width, height, destinationPixelFormat, scalerFlags,
                                    colorSpaceOf(*frame));
        m_srcWidth = width;
        m_srcHeight = height;
        m_srcPixelFormat = format;
    }

    const uint8_t* const* planes = frame->planePointers();
    const int* lines = frame->planeLineSizes();
    std::unique_ptr<AVFrame, FrameFree> staged;
    if (!ffmpegFrameOf(*frame)) {
        staged = allocFrame(format, width, height);
        av_image_copy(staged->data, staged->linesize, const_cast<const uint8_t**>(planes), lines, format, width,
                      height);
        planes = staged->data;
        lines = staged->linesize;
    }
    if (sws_scale(m_scaler.get(), planes, lines, 0, height, target->data, target->linesize) < 0)
        throw Kolm::errNotSupported("AVRGBFilter: sws_scale failed");
    return out;
}

}  // namespace Pelto
