#include "engine/frames/AVPictureHolder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "engine/frames/ImageConvert.h"
#include "engine/frames/PixelFormatInfo.h"
#include "engine/frames/StreamInfo.h"
#include "foundation/base/Error.h"

namespace Pelto {

// The planes of one tightly packed picture: one buffer behind plane 0.
struct AVPictureHolder::Picture {
    uint8_t* data[AV_NUM_DATA_POINTERS] = {};
    int linesize[AV_NUM_DATA_POINTERS] = {};
    ~Picture() { av_freep(&data[0]); }
    // clear: zero the pixels too, not only the slack behind each plane.
    void alloc(int width, int height, AVPixelFormat format, bool clear = true);
};

namespace {

// A buffer from av_malloc until a frame record takes it over.
struct AvFree {
    void operator()(uint8_t* p) const noexcept { av_free(p); }
};
using AvBuffer = std::unique_ptr<uint8_t, AvFree>;

// The scaler's vector code reads and writes a few bytes past the last row of
// a tightly packed (alignment 1) picture. Every pixel buffer the engine makes
// carries this much zeroed slack behind its data, as FFmpeg's own input
// buffers do.
constexpr size_t kPixelSlack = 64;

uint8_t* allocPixels(size_t size) {
    auto* bytes = static_cast<uint8_t*>(av_malloc(size + kPixelSlack));
    if (bytes) std::memset(bytes + size, 0, kPixelSlack);
    return bytes;
}

}  // namespace

void AVPictureHolder::Picture::alloc(int width, int height, AVPixelFormat format, bool clear) {
    // Rows stay tightly packed (line size = row size), but every plane gets
    // the slack behind it: the scaler's vector stores run past the end of a
    // row, and past a plane's last row they would land in the next plane.
    if (av_image_get_buffer_size(format, width, height, 1) < 0) throw Kolm::errMemAllocFailed("avpicture_alloc");
    if (av_image_fill_linesizes(linesize, format, width) < 0) throw Kolm::errMemAllocFailed("avpicture_alloc");
    ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0) throw Kolm::errMemAllocFailed("avpicture_alloc");
    size_t total = 0;
    for (size_t size : sizes)
        if (size) total += size + kPixelSlack;
    AvBuffer buffer(allocPixels(total));
    if (!buffer) throw Kolm::errMemAllocFailed("avpicture_alloc");
    if (clear) std::memset(buffer.get(), 0, total);
    size_t offset = 0;
    for (int j = 0; j < 4; ++j) {
        if (!sizes[j]) continue;
        data[j] = buffer.get() + offset;
        offset += sizes[j] + kPixelSlack;
        // The slack is always zeroed: the scaler reads it.
        if (!clear) std::memset(data[j] + sizes[j], 0, kPixelSlack);
    }
    buffer.release();  // plane 0 owns it now
}

AVPictureHolder::AVPictureHolder(const FrameInfo& info, AVPixelFormat format) : FrameInfo(info), m_avFormat(format) {}

AVPictureHolder::~AVPictureHolder() = default;

Kolm::Ref<AVPictureHolder> AVPictureHolder::factoryByInfo(const IFrameInfo& info) { return xFactory(info, true); }

Kolm::Ref<AVPictureHolder> AVPictureHolder::factoryForOverwrite(const IFrameInfo& info) { return xFactory(info, false); }

Kolm::Ref<AVPictureHolder> AVPictureHolder::xFactory(const IFrameInfo& info, bool clear) {
    // A description that knows its FFmpeg format (a holder's) keeps it.
    auto known = dynamic_cast<const FrameInfo*>(&info);
    const AVPixelFormat format = known ? known->avPixelFormat() : FrameInfo::avPixelFormat(info);
    auto picture = std::make_unique<Picture>();
    picture->alloc(info.width(), info.height(), format, clear);
    Kolm::Ref<AVPictureHolder> holder(new AVPictureHolder(FrameInfo(info), format));
    holder->m_picture = std::move(picture);
    holder->xAttach(holder->m_picture->data, holder->m_picture->linesize);
    return holder;
}

Kolm::Ref<AVPictureHolder> AVPictureHolder::factoryFrame(AVPixelFormat format, int width, int height, double aspect) {
    const FrameInfo info = FrameInfo::fromAVPixelFormat(format, width, height, aspect, AVCOL_SPC_UNSPECIFIED);
    auto picture = std::make_unique<Picture>();
    picture->alloc(width, height, format);
    Kolm::Ref<AVPictureHolder> holder(new AVPictureHolder(info, format));
    holder->m_picture = std::move(picture);
    holder->xAttach(holder->m_picture->data, holder->m_picture->linesize);
    return holder;
}

Kolm::Ref<AVPictureHolder> AVPictureHolder::factoryByTemplate(const Kolm::Ref<AVPictureHolder>& tpl,
                                                              AVPixelFormat format) {
    if (!tpl) throw Kolm::errInvalidArgument("AVPictureHolder::factoryByTemplate() !template");
    return factoryFrame(format, tpl->width(), tpl->height(), tpl->aspect());
}

AVFrame* AVPictureHolder::frame() const { throw Kolm::errNotSupported("AVPictureHolder::frame()"); }

AVPixelFormat AVPictureHolder::avPixelFormat() const {
    return m_avFormat != AV_PIX_FMT_NONE ? m_avFormat : FrameInfo::avPixelFormat(*this);
}

void AVPictureHolder::xCheckPlane(int plane, const char* what) const {
    if (!m_planes) {
        throw Kolm::errObjectIsClosed(Kolm::String(Kolm::LatinConst("AVPictureHolder::")) +
                                      Kolm::String(Kolm::LatinConst(what)) +
                                      Kolm::String(Kolm::LatinConst("() !zPicture")));
    }
    const int last = std::min(AV_NUM_DATA_POINTERS - 1, planeCount() - 1);
    if (plane < 0 || plane > last) {
        throw Kolm::errInvalidArgument(Kolm::String(Kolm::LatinConst("AVPictureHolder::")) +
                                       Kolm::String(Kolm::LatinConst(what)) +
                                       Kolm::String(Kolm::LatinConst("() plane >= planeCount")));
    }
}

int AVPictureHolder::lineStripe(int plane) const {
    xCheckPlane(plane, "lineStripe");
    return m_lineSizes[plane];
}

const uint8_t* AVPictureHolder::constData(int plane) const {
    xCheckPlane(plane, "constData");
    return m_planes[plane];
}

uint8_t* AVPictureHolder::data(int plane) { return const_cast<uint8_t*>(constData(plane)); }

Kolm::Ref<IFrame> AVPictureHolder::resize(int width, int height, bool keepAspect) const {
    FrameInfo target(static_cast<const FrameInfo&>(*this));
    if (keepAspect)
        target.resizeWithAspect(width, height, true);
    else
        target.setSize(width, height);
    return imageConvert(*this, target);
}

Kolm::Ref<IFrame> AVPictureHolder::convert(Kolm::Ref<IFrameInfo> info) const {
    if (!info) throw Kolm::errInvalidArgument("AVPictureHolder::convert() !info");
    return imageConvert(*this, FrameInfo(*info));
}

// ---------------------------------------------------------------------------

void AVFrameHolder::FrameFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }

AVFrameHolder::AVFrameHolder(const FrameInfo& info, AVPixelFormat format)
    : AVPictureHolder(info, format), m_frame(av_frame_alloc()) {
    if (!m_frame) throw Kolm::errMemAllocFailed("av_frame_alloc");
    xAttach(m_frame->data, m_frame->linesize);
}

AVFrameHolder::~AVFrameHolder() {
    // Our own buffer goes first; av_frame_free then releases whatever
    // reference-counted buffers the record carries.
    if (m_ownsBuffer && m_frame) av_freep(&m_frame->data[0]);
}

Kolm::Ref<AVFrameHolder> AVFrameHolder::factoryVideoFrame(AVPixelFormat format, int width, int height,
                                                          double aspect) {
    const FrameInfo info = FrameInfo::fromAVPixelFormat(format, width, height, aspect, AVCOL_SPC_UNSPECIFIED);
    return Kolm::Ref<AVFrameHolder>(new AVFrameHolder(info, format));
}

Kolm::Ref<AVFrameHolder> AVFrameHolder::factoryBlankFrame() {
    return Kolm::Ref<AVFrameHolder>(new AVFrameHolder(FrameInfo::fromVoid(), AV_PIX_FMT_NONE));
}

AVFrame* AVFrameHolder::frame() const { return m_frame.get(); }

Kolm::Ref<AVFrameHolder> AVFrameHolder::sharedCopyOf(const AVFrameHolder& source) {
    Kolm::Ref<AVFrameHolder> copy(new AVFrameHolder(source, source.avPixelFormat()));
    // A record without reference-counted buffers (host memory) is copied
    // by av_frame_ref itself; either way the copy never frees the source's.
    if (av_frame_ref(copy->m_frame.get(), source.m_frame.get()) < 0)
        throw Kolm::errMemAllocFailed("AVFrameHolder::sharedCopyOf: av_frame_ref");
    copy->m_copyOnWrite = true;
    return copy;
}

uint8_t* AVFrameHolder::data(int plane) {
    xCheckPlane(plane, "data");
    if (m_copyOnWrite) {
        // The planes follow the record: av_frame_make_writable replaces its
        // data pointers and line sizes in place.
        if (!av_frame_is_writable(m_frame.get()) && av_frame_make_writable(m_frame.get()) < 0)
            throw Kolm::errMemAllocFailed("AVFrameHolder::data: copy of a shared picture");
        m_copyOnWrite = false;
    }
    return AVPictureHolder::data(plane);
}

void AVFrameHolder::ajustFrameInfo(double aspect) {
    const AVPixelFormat format = AVPixelFormat(m_frame->format);
    static_cast<FrameInfo&>(*this) =
        FrameInfo::fromAVPixelFormat(format, m_frame->width, m_frame->height, aspect, m_frame->colorspace);
    xSetFormat(format);
}

Kolm::Ref<AVFrameHolder> AVFrameHolder::fromHostPicture(int64_t pts, const uint8_t* data, int width, int height,
                                                        PixelFormat format) {
    const PixelFormatInfo& requested = PixelFormatInfo::fromPixelFormat(format);
    if (requested.isEmpty()) {
        throw Kolm::errNotSupported(
            Kolm::String(Kolm::LatinConst("fillVideoFrame: pixel format %1 has no FFmpeg layout")).a(int(format), "d"));
    }
    const AVPixelFormat native = PixelFormatInfo::preferredPixelFormat(requested.avFormat);
    const int size = av_image_get_buffer_size(native, width, height, 1);
    if (size <= 0) {
        throw Kolm::errInvalidArgument(Kolm::String(Kolm::LatinConst("fillVideoFrame: impossible picture size %1 x %2"))
                                           .a(width, "d")
                                           .a(height, "d"));
    }
    if (!data) throw Kolm::errInvalidArgument("fillVideoFrame: no pixel data");

    Kolm::Ref<AVFrameHolder> holder = factoryVideoFrame(native, width, height, double(width) / double(height));
    AvBuffer buffer(allocPixels(static_cast<size_t>(size)));
    if (!buffer) throw Kolm::errMemAllocFailed("fillVideoFrame: av_malloc");
    if (native != requested.avFormat) {
        // Every big-endian layout of the table stores 16-bit words, so the
        // native twin is the same bytes with each word swapped.
        uint8_t* out = buffer.get();
        for (int i = 0; i + 1 < size; i += 2) {
            out[i] = data[i + 1];
            out[i + 1] = data[i];
        }
    } else {
        std::memcpy(buffer.get(), data, size_t(size));
    }
    AVFrame* frame = holder->frame();
    if (av_image_fill_arrays(frame->data, frame->linesize, buffer.get(), native, width, height, 1) < 0)
        throw Kolm::errInvalidArgument("fillVideoFrame: av_image_fill_arrays");
    holder->xAdoptBuffer();
    buffer.release();
    // The record describes itself too, so it can go straight to FFmpeg.
    frame->format = native;
    frame->width = width;
    frame->height = height;
    frame->pts = pts;
    return holder;
}

Kolm::Ref<AVFrameHolder> AVFrameHolder::fromHostSamples(const uint8_t* data, int channels, int sampleCount,
                                                        int sampleRate, SampleFormat format) {
    const AVSampleFormat avFormat = AudioStreamInfo::fromSampleFormat(format);
    if (channels <= 0 || sampleCount <= 0) {
        throw Kolm::errInvalidArgument(
            Kolm::String(Kolm::LatinConst("fillAudioFrame: impossible block of %1 channels and %2 samples"))
                .a(channels, "d")
                .a(sampleCount, "d"));
    }
    if (sampleRate <= 0)
        throw Kolm::errInvalidArgument(
            Kolm::String(Kolm::LatinConst("fillAudioFrame: impossible sample rate %1")).a(sampleRate, "d"));
    // The host's samples are tightly packed (planes one after the other).
    // FFmpeg's default alignment would round every plane up to 32 samples
    // and read past the end of a host buffer of any other length.
    const int size = av_samples_get_buffer_size(nullptr, channels, sampleCount, avFormat, 1);
    if (size <= 0) throw Kolm::errInvalidArgument("fillAudioFrame: av_samples_get_buffer_size");
    if (!data) throw Kolm::errInvalidArgument("fillAudioFrame: no sample data");

    Kolm::Ref<AVFrameHolder> holder = factoryBlankFrame();
    AVFrame* frame = holder->frame();
    frame->nb_samples = sampleCount;
    frame->sample_rate = sampleRate;
    frame->format = avFormat;
    av_channel_layout_default(&frame->ch_layout, channels);

    AvBuffer buffer(static_cast<uint8_t*>(av_malloc(size)));
    if (!buffer) throw Kolm::errMemAllocFailed("fillAudioFrame: av_malloc");
    std::memcpy(buffer.get(), data, size_t(size));
    if (avcodec_fill_audio_frame(frame, channels, avFormat, buffer.get(), size, 1) < 0)
        throw Kolm::errInvalidArgument("fillAudioFrame: avcodec_fill_audio_frame");
    holder->xAdoptBuffer();
    buffer.release();
    holder->setChannelCount(channels);
    return holder;
}

}  // namespace Pelto
