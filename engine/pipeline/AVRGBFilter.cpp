#include "engine/pipeline/AVRGBFilter.h"

#include "engine/pipeline/AVCache.h"

#include "engine/frames/PixelFormatInfo.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <thread>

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

// Full-range YUV in a layout that does not say so itself (yuv420p with
// the frame's range tag rather than yuvj420p): only the frame record knows.
bool isFullRange(const AVPictureHolder& picture) {
    auto holder = dynamic_cast<const AVFrameHolder*>(&picture);
    return holder && holder->frame() && holder->frame()->color_range == AVCOL_RANGE_JPEG;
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

// The conversion runs in the reader's thread, after the decoder's own
// threads have handed over the frame; slicing it over the machine's cores
// keeps it from becoming the pipeline's slowest step.
int scalerThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 8u));
}

// Rows start on 64-byte boundaries and the buffer has room after the last
// row, as av_frame_get_buffer leaves it: the scaler writes whole vectors.
constexpr int kRowAlign = 64;
constexpr int kTailPadding = 128;

}  // namespace

int AVRGBFilter::scalerFlagsFor(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || PixelFormatInfo::fromAVPixelFormat(format).isEmpty()) return exactScalerFlags;
    for (int c = 0; c < desc->nb_components; ++c)
        if (desc->comp[c].depth > 8) return exactScalerFlags;
    return scalerFlags;
}

AVRGBFilter::AVRGBFilter(AVNode* parent) : AVFrameFilter("rgb", parent) {}

AVRGBFilter::~AVRGBFilter() = default;

Kolm::Ref<AVPictureHolder> AVRGBFilter::filterFrame(FrameMsg& msg) {
    const Kolm::Ref<AVPictureHolder>& frame = msg.frame;
    if (!frame) return frame;
    // A seek far ahead decodes hundreds of frames nobody will see:
    // converting them would cost more than decoding them.
    if (AVCache::isPassedBySeek(msg)) return Kolm::Ref<AVPictureHolder>();
    if (m_lastSource && frame.get() == m_lastSource.get()) return m_lastConverted;
    const int width = frame->width();
    const int height = frame->height();
    const AVPixelFormat format = frame->avPixelFormat();
    if (width <= 0 || height <= 0 || format == AV_PIX_FMT_NONE || !frame->planePointers()[0])
        throw Kolm::errInvalidArgument("AVRGBFilter: the frame has no picture");

    // Same size and aspect as the source, in an FFmpeg buffer the scaler
    // may write whole vectors into.
    Kolm::Ref<AVFrameHolder> out =
        AVFrameHolder::factoryVideoFrame(destinationPixelFormat, width, height, frame->aspect());
    AVFrame* target = out->frame();
    target->format = destinationPixelFormat;
    target->width = width;
    target->height = height;
    const int lineSize = FFALIGN(width * 4, kRowAlign);
    target->buf[0] = m_pool.get(size_t(lineSize) * size_t(height) + kTailPadding);
    if (!target->buf[0]) throw Kolm::errMemAllocFailed("AVRGBFilter: no memory for the picture");
    target->data[0] = target->buf[0]->data;
    target->linesize[0] = lineSize;

    const AVColorSpace colorSpace = colorSpaceOf(*frame);
    const bool fullRange = isFullRange(*frame);
    if (!m_scaler || width != m_srcWidth || height != m_srcHeight || format != m_srcPixelFormat ||
        colorSpace != m_srcColorSpace || fullRange != m_srcFullRange) {
        m_scaler.reset();
        if (!PixelFormatInfo::isConvertible(format)) {
            const char* name = av_get_pix_fmt_name(format);
            throw Kolm::Error(Kolm::Error::NotSupported,
                              Kolm::String("Can not convert pictures of pixel format %1").a(name ? name : "?"));
        }
        SwsContextPtr scaler = createSwsContext(width, height, format, width, height, destinationPixelFormat,
                                                scalerFlagsFor(format), colorSpace, scalerThreads());
        if (fullRange) {
            int* inverseTable = nullptr;
            int* table = nullptr;
            int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
            // Answers only where a matrix applies, which is where range matters.
            if (sws_getColorspaceDetails(scaler.get(), &inverseTable, &srcRange, &table, &dstRange, &brightness,
                                         &contrast, &saturation) >= 0)
                sws_setColorspaceDetails(scaler.get(), inverseTable, 1, table, dstRange, brightness, contrast,
                                         saturation);
        }
        m_scaler = std::move(scaler);
        m_srcFullRange = fullRange;
        m_srcWidth = width;
        m_srcHeight = height;
        m_srcPixelFormat = format;
        m_srcColorSpace = colorSpace;
    }

    const AVFrame* source = ffmpegFrameOf(*frame);
    std::unique_ptr<AVFrame, FrameFree> staged;
    if (!source) {
        staged = allocFrame(format, width, height);
        av_image_copy(staged->data, staged->linesize, const_cast<const uint8_t**>(frame->planePointers()),
                      frame->planeLineSizes(), format, width, height);
        source = staged.get();
    }
    // The frame interface is the one that spreads the work over the
    // scaler's slice threads; it reads sizes and format from the records,
    // which must say what the scaler was made for.
    if (source->width == width && source->height == height && source->format == format) {
        if (sws_scale_frame(m_scaler.get(), target, source) < 0)
            throw Kolm::errNotSupported("AVRGBFilter: sws_scale_frame failed");
    } else if (sws_scale(m_scaler.get(), source->data, source->linesize, 0, height, target->data,
                         target->linesize) < 0) {
        throw Kolm::errNotSupported("AVRGBFilter: sws_scale failed");
    }
    m_lastSource = frame;
    m_lastConverted = out;
    return out;
}

void AVRGBFilter::onFlushContext(double) {
    m_lastSource = Kolm::Ref<AVPictureHolder>();
    m_lastConverted = Kolm::Ref<AVPictureHolder>();
}

}  // namespace Pelto
