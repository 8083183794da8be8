/*
 * Adapts frames for one encoder in the writer's node chain. The constructor copies the encoder's
 * target format and sets m_mediaType: 0 for video, 1 for audio, and -1 when the encoder is null or
 * of another type, in which case every frame passes through unchanged. Video frames are rescaled
 * with a cached scaler that is rebuilt only when the source size or format changes. Audio blocks
 * are resampled by m_format, queued in the FIFO and posted onward as frames of the encoder's size,
 * stamped with a running sample count. onStopRequest flushes the resampler and emits whatever is
 * still queued.
 */
#include "engine/moviewriter/AVCodecContextFilter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <limits>
#include <memory>

namespace Pelto {

namespace {

// Samples per posted frame when the encoder takes any frame size; it is also the FIFO's starting
// capacity.
constexpr int kVariableFrameSize = 10000;

struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

const AVFrame* recordOf(const Kolm::Ref<AVPictureHolder>& holder) { return holder ? holder->frame() : nullptr; }

[[noreturn]] void throwNoFrameData() { throw Kolm::errMemAllocFailed("av_frame_get_buffer: could not allocate frame data"); }

}  // namespace

AVCodecContextFilter::AVCodecContextFilter(AVNode* parent, AVCodecContext* encoder)
    : AVFrameFilter("context", parent), m_encoder(encoder) {
    if (!encoder) return;
    if (encoder->codec_type == AVMEDIA_TYPE_AUDIO) {
        m_mediaType = 1;
        m_outChannels = encoder->ch_layout.nb_channels;
        m_outSampleRate = encoder->sample_rate;
        m_outSampleFormat = encoder->sample_fmt;
        const int caps = encoder->codec ? encoder->codec->capabilities : 0;
        // The size is fixed only when the codec lacks the variable-size capability and reports a
        // positive frame_size. For example, frame_size 1024 gives m_outFrameSize 1024, while a
        // variable-size codec gets 10000.
        m_fixedFrameSize = !(caps & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && encoder->frame_size > 0;
        m_outFrameSize = m_fixedFrameSize ? encoder->frame_size : kVariableFrameSize;
        m_smallLastFrame = (caps & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
        m_format.setTarget(encoder->ch_layout, m_outSampleRate, m_outSampleFormat);
        m_fifo = av_audio_fifo_alloc(m_outSampleFormat, m_outChannels, m_outFrameSize);
        // A throwing constructor means the destructor never runs, so the filter detaches itself
        // from its destinations before throwing.
        if (!m_fifo) {
            removeMeFromDestinations();
            throw Kolm::errMemAllocFailed("av_audio_fifo_alloc: Could not allocate the sample queue");
        }
    } else if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
        m_mediaType = 0;
        m_outWidth = encoder->width;
        m_outHeight = encoder->height;
        m_outPixelFormat = encoder->pix_fmt;
    }
}

AVCodecContextFilter::~AVCodecContextFilter() {
    if (m_fifo) av_audio_fifo_free(m_fifo);
}

bool AVCodecContextFilter::isVideoFrame(const Kolm::Ref<AVPictureHolder>& frame) {
    return frame && frame->width() >= 1 && frame->height() >= 1;
}

bool AVCodecContextFilter::isAudioFrame(const Kolm::Ref<AVPictureHolder>& frame) {
    const AVFrame* record = recordOf(frame);
    return record && record->ch_layout.nb_channels >= 1 && record->sample_rate > 0 && record->nb_samples > 0;
}

bool AVCodecContextFilter::willAcceptMsg(NodeMsg& msg) {
    // Command messages are always accepted; only frames are checked against the encoder's media
    // type.
    if (msg.msgKind() != NodeMsg::KindFrame) return true;
    const FrameMsg& frameMsg = msg.castToFrameMsg();
    if (m_mediaType == 0) return isVideoFrame(frameMsg.frame);
    if (m_mediaType == 1) return isAudioFrame(frameMsg.frame);
    return true;
}

Kolm::Ref<AVPictureHolder> AVCodecContextFilter::filterFrame(FrameMsg& msg) {
    if (m_mediaType == 0 && isVideoFrame(msg.frame)) return xFilterVideo(msg.frame);
    if (m_mediaType == 1 && isAudioFrame(msg.frame)) {
        xFilterAudio(msg.frame);
        // The whole frames went on from the queue already.
        return Kolm::Ref<AVPictureHolder>();
    }
    return msg.frame;
}

Kolm::Ref<AVPictureHolder> AVCodecContextFilter::xFilterVideo(const Kolm::Ref<AVPictureHolder>& frame) {
    const AVFrame* record = frame->frame();
    const int width = frame->width();
    const int height = frame->height();
    const AVPixelFormat format = frame->avPixelFormat();
    if (format == AV_PIX_FMT_NONE || !frame->planePointers()[0])
        throw Kolm::errInvalidArgument("AVCodecContextFilter: the frame has no picture");
    // A frame that already has an FFmpeg record in the target size and format goes on as it is,
    // with no copy.
    if (record && width == m_outWidth && height == m_outHeight && format == m_outPixelFormat) return frame;

    Kolm::Ref<AVFrameHolder> out =
        AVFrameHolder::factoryVideoFrame(m_outPixelFormat, m_outWidth, m_outHeight, double(m_outWidth) / m_outHeight);
    AVFrame* target = out->frame();
    target->format = m_outPixelFormat;
    target->width = m_outWidth;
    target->height = m_outHeight;
    target->pts = record ? record->pts : AV_NOPTS_VALUE;
    // Allocates the target's planes with 32-byte alignment before the scaler writes into them.
    if (av_frame_get_buffer(target, 32) < 0) throwNoFrameData();

    // The scaler is cached per source geometry and format. Bicubic is used when the source has
    // fewer rows than the output (720 to 1080), and fast bilinear otherwise.
    if (!m_scaler || width != m_srcWidth || height != m_srcHeight || format != m_srcPixelFormat) {
        m_scaler.reset();
        const int flags = height < m_outHeight ? SWS_BICUBIC : SWS_FAST_BILINEAR;
        m_scaler = createSwsContext(width, height, format, m_outWidth, m_outHeight, m_outPixelFormat, flags,
                                    AVColorSpace(0));
        m_srcWidth = width;
        m_srcHeight = height;
        m_srcPixelFormat = format;
    }
    // The scaler reads whole vectors at the end of rows: pictures outside
    // FFmpeg's padded buffers are copied into one first.
    std::unique_ptr<AVFrame, FrameFree> staged;
    const uint8_t* const* planes = frame->planePointers();
    const int* lineSizes = frame->planeLineSizes();
    // Pictures without a record, or without a reference-counted buffer, are staged.
    if (!record || !record->buf[0]) {
        staged.reset(av_frame_alloc());
        if (!staged) throwNoFrameData();
        staged->format = format;
        staged->width = width;
        staged->height = height;
        if (av_frame_get_buffer(staged.get(), 0) < 0) throwNoFrameData();
        av_image_copy(staged->data, staged->linesize, const_cast<const uint8_t**>(planes), lineSizes, format, width,
                      height);
        planes = staged->data;
        lineSizes = staged->linesize;
    }
    if (sws_scale(m_scaler.get(), planes, lineSizes, 0, height, target->data, target->linesize) < 0)
        throw Kolm::errNotSupported("AVCodecContextFilter: sws_scale failed");
    return out;
}

void AVCodecContextFilter::xFilterAudio(const Kolm::Ref<AVPictureHolder>& frame) {
    // The host's blocks follow each other whatever their stamps say: the
    // samples are stamped by their running count below.
    xQueue(m_format.convert(frame, std::numeric_limits<double>::quiet_NaN()));
    xEmitFrames(false);
}

void AVCodecContextFilter::xQueue(const AVSoundResampler::Block& block) {
    if (!block.frame) return;
    AVFrame* converted = block.frame->frame();
    const int samples = converted->nb_samples;
    void** data = reinterpret_cast<void**>(converted->extended_data);
    // The FIFO grows as needed. A short write count means the samples could not be queued, and the
    // frame is lost.
    if (samples > 0 && av_audio_fifo_write(m_fifo, data, samples) < samples)
        throw Kolm::errMemAllocFailed("av_audio_fifo_write: Could not queue the samples");
}

void AVCodecContextFilter::xEmitFrames(bool all) {
    for (;;) {
        const int queued = av_audio_fifo_size(m_fifo);
        if (queued <= 0) return;
        // With a fixed frame size, a partial frame stays queued until more samples arrive or Stop
        // passes `all`. A variable-size encoder gets whatever is queued, up to 10000 samples at a
        // time.
        if (queued < m_outFrameSize && m_fixedFrameSize && !all) return;
        const int take = std::min(queued, m_outFrameSize);
        // The encoder takes a short frame only as its last, and only when it
        // says so; otherwise the rest is padded with silence.
        const int size = (m_fixedFrameSize && take < m_outFrameSize && !m_smallLastFrame) ? m_outFrameSize : take;

        Kolm::Ref<AVFrameHolder> holder = AVFrameHolder::factoryBlankFrame();
        AVFrame* out = holder->frame();
        out->format = m_outSampleFormat;
        out->sample_rate = m_outSampleRate;
        out->nb_samples = size;
        av_channel_layout_copy(&out->ch_layout, &m_encoder->ch_layout);
        if (av_frame_get_buffer(out, 0) < 0) throwNoFrameData();
        if (size > take)
            av_samples_set_silence(out->extended_data, take, size - take, m_outChannels, m_outSampleFormat);
        if (av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(out->extended_data), take) < take)
            throw Kolm::Error("av_audio_fifo_read: Could not read the queued samples");
        // The stamp counts every sample emitted so far, padding included, so each frame starts
        // exactly where the previous one ended.
        out->pts = m_samplesOut;
        m_samplesOut += size;

        // The message carries the time in seconds. For example, pts 2048 at 48000 Hz is about
        // 0.0427 s, and 1024 samples last about 0.0213 s.
        FrameMsg msg(holder, NodeMsg::WriteFrame, double(out->pts) / m_outSampleRate, double(size) / m_outSampleRate);
        postLocalMsg(msg);
    }
}

// Video keeps no queue, so only audio flushes the resampler's held samples and then empties the
// FIFO, short or padded last frame included.
void AVCodecContextFilter::onStopRequest() {
    if (m_mediaType != 1) return;
    xQueue(m_format.flush());
    xEmitFrames(true);
}

}  // namespace Pelto
