#include "engine/pipeline/AVDecoder.h"

#include "engine/pipeline/AVCache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "engine/frames/PixelFormatInfo.h"
#include "engine/pipeline/AVReader.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The frame's duration in stream stamps (the field moved in FFmpeg 6).
int64_t frameStamps(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

Kolm::String avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Kolm::String(text);
}

Kolm::String pixelFormatName(AVPixelFormat format) {
    const char* name = av_get_pix_fmt_name(format);
    return name ? Kolm::String(name) : Kolm::String("%1").a(int(format));
}

Kolm::String codecLabel(const AVCodecContext* ctx) {
    return Kolm::String(ctx && ctx->codec && ctx->codec->name ? ctx->codec->name : "?");
}

}  // namespace

const Kolm::Error& errDecodeFailed() {
    static const Kolm::Error error(7100, "Decode failed");
    return error;
}

// ---------------------------------------------------------------------------
// AVDecoder

AVDecoder::AVDecoder(AVReader* reader, int streamSelector, int relatedStream, AVMediaType type, bool hwAccel)
    : AVFrameGenerator("decoder", reader), m_previousEnd(kNaN), m_previousTime(kNaN), m_opaque(new Opaque) {
    try {
        m_context = reader->mediaContext();
        xOpen(streamSelector, relatedStream, type, hwAccel);
    } catch (...) {
        // The reader must not delete a node that is being unwound.
        removeMeFromDestinations();
        avcodec_free_context(&m_codecContext);
        throw;
    }
}

AVDecoder::~AVDecoder() {
    // Destinations may still hold frames of this codec; they go first.
    AVNode::shutdown();
    avcodec_free_context(&m_codecContext);
}

void AVDecoder::xOpen(int streamSelector, int relatedStream, AVMediaType type, bool hwAccel) {
    AVFormatContext* format = m_context ? m_context->formatContext() : nullptr;
    if (!format) throw Kolm::errObjectIsClosed("AVDecoder: the media context is closed");
    if (streamSelector >= int(format->nb_streams))
        throw Kolm::errInvalidArgument(Kolm::String("Invalid stream selector: %1").a(streamSelector));

    const AVCodec* found = nullptr;
    const int index = av_find_best_stream(format, type, streamSelector, relatedStream, &found, 0);
    if (index < 0) throw Kolm::Error(Kolm::Error::NotSupported, "av_find_best_stream: unsupported codec");
    if (streamSelector >= 0 && index != streamSelector)
        throw Kolm::Error(Kolm::Error::NotSupported,
                          Kolm::String("Can not open requested stream: %1").a(streamSelector));
    m_streamIndex = index;

    AVStream* st = format->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder)
        throw Kolm::Error(Kolm::Error::NotSupported,
                          Kolm::String("Can not find decoder for codec ID: %1").a(int(st->codecpar->codec_id)));
    m_codecContext = avcodec_alloc_context3(decoder);
    if (!m_codecContext) throw Kolm::Error(1, "avcodec_alloc_context3: could not allocate codec context");
    if (avcodec_parameters_to_context(m_codecContext, st->codecpar) < 0)
        throw Kolm::Error(1, "avcodec_parameters_to_context: could not initialize codec context");
    // Lets the codec fill in best-effort stamps and durations in our base.
    m_codecContext->pkt_timebase = st->time_base;
    m_codecContext->opaque = m_opaque.get();

    bool hardware = false;
    if (type == AVMEDIA_TYPE_VIDEO && hwAccel) {
        xChooseHardware(decoder);
        hardware = m_opaque->hwPixelFormat != -1;
    }
    // Frame threading where the codec has it; codecs that split only a
    // picture's slices between threads (MPEG-1/2 video) would otherwise
    // decode on one core.
    const bool frameThreads = decoder->capabilities & AV_CODEC_CAP_FRAME_THREADS;
    const bool sliceThreads = decoder->capabilities & AV_CODEC_CAP_SLICE_THREADS;
    if (!hardware && (frameThreads || sliceThreads)) {
        m_codecContext->thread_type = frameThreads ? FF_THREAD_FRAME : FF_THREAD_SLICE;
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        m_codecContext->thread_count =
            (decoder->capabilities & AV_CODEC_CAP_OTHER_THREADS) ? 0 : std::min(cores, 8);
    }
    // Pictures on the decoder's own buffers need the codec's consent; hardware
    // surfaces come from the device's pool anyway.
    if (type == AVMEDIA_TYPE_VIDEO && !hardware && (decoder->capabilities & AV_CODEC_CAP_DR1)) {
        m_codecContext->get_buffer2 = &AVDecoder::xGetBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
        // Without this, FFmpeg 5 has each decoding thread wait for the
        // thread feeding packets to fetch its buffers, which stalls frame
        // threading; the pools take their own lock.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        m_codecContext->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    }
    if (avcodec_open2(m_codecContext, decoder, nullptr) < 0) throw Kolm::Error(1, "avcodec_open: could not open codec");
}

void AVDecoder::xChooseHardware(const AVCodec* decoder) {
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
        if (!config) {
            Kolm::printInfo(Kolm::String("No hardware acceleration detected for codec %1").a(decoder->name));
            return;
        }
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
        const int r = av_hwdevice_ctx_create(&m_codecContext->hw_device_ctx, config->device_type, nullptr, nullptr, 0);
        if (r < 0) {
            Kolm::printError(Kolm::String("Failed to create specified HW decoder device context: %1").a(r));
            continue;
        }
        m_opaque->hwPixelFormat = config->pix_fmt;
        m_codecContext->get_format = &AVDecoder::xGetFormat;
        Kolm::printInfo(Kolm::String("Selected %1 hardware acceleration for codec %2")
                            .a(av_hwdevice_get_type_name(config->device_type))
                            .a(decoder->name));
        return;
    }
}

// The planes laid out as FFmpeg's own allocator lays them out (the codec's
// size alignment, rows on its stride alignment, slack after each plane for
// vector reads), on buffers that come back to this decoder's pools.
int AVDecoder::xGetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    auto* record = static_cast<Opaque*>(ctx->opaque);
    const auto format = AVPixelFormat(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!record || ctx->hw_frames_ctx || !desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) ||
        frame->width <= 0 || frame->height <= 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);

    int width = frame->width;
    int height = frame->height;
    int strideAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &width, &height, strideAlign);
    int lines[4] = {};
    for (;;) {
        // Widen until every plane's rows meet the alignment; growing the
        // width rather than each row keeps the planes' strides in
        // proportion, which some codecs count on.
        if (av_image_fill_linesizes(lines, format, width) < 0) return avcodec_default_get_buffer2(ctx, frame, flags);
        bool aligned = true;
        for (int p = 0; p < 4; ++p)
            if (strideAlign[p] > 0 && lines[p] % strideAlign[p] != 0) aligned = false;
        if (aligned) break;
        width += width & ~(width - 1);
    }
    const ptrdiff_t strides[4] = {lines[0], lines[1], lines[2], lines[3]};
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, strides) < 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);
    // Room for a vector read or write past the last row's end, as much as
    // the widest vectors FFmpeg is built for take.
    constexpr size_t kPlaneSlack = 16 + 64 - 1;
    for (int p = 0; p < 4 && sizes[p] > 0; ++p) {
        frame->buf[p] = record->planes[p].get(sizes[p] + kPlaneSlack);
        if (!frame->buf[p]) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        frame->data[p] = frame->buf[p]->data;
        frame->linesize[p] = lines[p];
    }
    frame->extended_data = frame->data;
    return 0;
}

enum AVPixelFormat AVDecoder::xGetFormat(AVCodecContext* ctx, const enum AVPixelFormat* formats) {
    Opaque* record = static_cast<Opaque*>(ctx->opaque);
    AVPixelFormat software = AV_PIX_FMT_NONE;
    AVPixelFormat anySoftware = AV_PIX_FMT_NONE;
    bool hwOffered = false;
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (record && *p == record->hwPixelFormat) hwOffered = true;
        if (AVDecoderVideo::isHW(*p)) continue;
        if (anySoftware == AV_PIX_FMT_NONE) anySoftware = *p;
        if (software == AV_PIX_FMT_NONE && (!record || !record->yuvOnly || AVDecoderVideo::isYUVSupported(*p)))
            software = *p;
    }
    // A picture in another format is still better than none at all.
    if (software == AV_PIX_FMT_NONE) software = anySoftware;
    if (!record || record->hwPixelFormat == -1) return software;

    const AVPixelFormat hw = AVPixelFormat(record->hwPixelFormat);
    if (hwOffered && ctx->hw_device_ctx &&
        avcodec_get_hw_frames_parameters(ctx, ctx->hw_device_ctx, hw, &ctx->hw_frames_ctx) >= 0) {
        auto* frames = reinterpret_cast<AVHWFramesContext*>(ctx->hw_frames_ctx->data);
        // Frame threading and the cache keep a few surfaces busy.
        if (frames->initial_pool_size) frames->initial_pool_size += 3;
        if (av_hwframe_ctx_init(ctx->hw_frames_ctx) >= 0 &&
            (!record->yuvOnly || AVDecoderVideo::isYUVSupported(frames->sw_format)))
            return hw;
    }
    av_buffer_unref(&ctx->hw_frames_ctx);
    record->hwPixelFormat = -1;
    Kolm::printError(Kolm::String("Failed to set HW decoder format. Using default: %1").a(int(software)));
    return software;
}

AVStream* AVDecoder::stream() const {
    AVFormatContext* format = m_context ? m_context->formatContext() : nullptr;
    return format && m_streamIndex >= 0 ? format->streams[m_streamIndex] : nullptr;
}

const char* AVDecoder::streamLetter() const { return type() == VideoDecoder ? "V" : "A"; }

bool AVDecoder::willAcceptMsg(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindPacket) return true;
    return msg.castToPacketMsg().packet->stream_index == m_streamIndex;
}

void AVDecoder::onMessage(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindPacket) {
        AVFrameGenerator::onMessage(msg);
        return;
    }
    PacketMsg& packet = msg.castToPacketMsg();
    decodePacket(packet);
    if (packet.wantResult && !packet.resultSet) packet.setResult(Kolm::Error());
}

void AVDecoder::onFlushContext(double) {
    if (m_codecContext) avcodec_flush_buffers(m_codecContext);
}

void AVDecoder::gapCorrection(Kolm::Ref<AVPictureHolder>&, double&, double&) {}

void AVDecoder::decodePacket(PacketMsg& msg) {
    AVPacket* packet = msg.packet.get();
    const bool draining = !packet || packet->size < 1;
    AVPacket* input = draining ? nullptr : packet;

    int r = avcodec_send_packet(m_codecContext, input);
    // Draining already started: the frames still inside come out below.
    if (r == AVERROR_EOF && draining) r = 0;
    // The codec wants its output read first: read it, then send again.
    bool resend = r == AVERROR(EAGAIN);
    if (resend) r = 0;
    if (r < 0 && r != AVERROR_EOF) {
        Kolm::Error failure = errDecodeFailed();
        failure.appendText(Kolm::String("avcodec_send_packet: ") + avErrorText(r));
        xCountFailure(msg, failure);
        return;
    }
    while (r >= 0) {
        Kolm::Ref<AVPictureHolder> holder;
        r = doDecode(input, holder);
        if (r >= 0) {
            xFrameOut(msg, holder);
        } else if (r == AVERROR(EAGAIN) && resend) {
            resend = false;
            r = avcodec_send_packet(m_codecContext, input);
        } else if (r == AVERROR(EINVAL)) {
            r = avcodec_send_packet(m_codecContext, nullptr);
        } else if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
            Kolm::Error failure = errDecodeFailed();
            failure.appendText(Kolm::String("avcodec_receive_frame: ") + avErrorText(r));
            xCountFailure(msg, failure);
        }
    }
    if (r == AVERROR_EOF) {
        releaseHeldFrame(msg);
        // Everything is out: the codec takes input again after a flush.
        avcodec_flush_buffers(m_codecContext);
        // A seek whose frames only came out while draining has its verdict
        // already (target reached, or the jump landed after it): "end of
        // data" in its place would count a landing past the target as a
        // success and hide a reached target behind the end of the file.
        const bool seekVerdict = msg.action == NodeMsg::Seek && msg.resultSet &&
                                 (msg.result.code() == 0 || msg.result.code() == Kolm::Error::OutOfRange);
        if (!seekVerdict) {
            msg.resultSet = false;
            msg.setResult(Kolm::errEOF());
        }
        return;
    }
    if (!msg.resultSet)
        msg.setResult(msg.action >= NodeMsg::Play ? Kolm::Error() : Kolm::Error(Kolm::errPending()));
}

void AVDecoder::xFrameOut(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder) {
    try {
        AVFrame* frame = holder->frame();
        const AVStream* st = stream();
        const AVRational base = st->time_base;
        if (base.num <= 0 || base.den <= 0) {
            Kolm::Error failure = errDecodeFailed();
            throw failure.appendText("Can not deduce frame PTS value");
        }
        const double unit = av_q2d(base);
        int64_t stamp = frame->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE) stamp = frame->pts;
        double frameTime = stamp != AV_NOPTS_VALUE ? double(stamp) * unit : kNaN;
        if (stamp == AV_NOPTS_VALUE && frame->pkt_dts != AV_NOPTS_VALUE) {
            // A decoding stamp is only a presentation time when it does not
            // go back behind the frame before (a drained frame carries the
            // last packet's, which is stale).
            const double dtsTime = double(frame->pkt_dts) * unit;
            if (!(dtsTime < m_previousEnd - 1e-6)) frameTime = dtsTime;
        }
        // Frames come out in presentation order: a stamp that does not move
        // past the frame before is a guess gone wrong (seen on drained frames
        // of packed B-frames with frame threading).
        if (std::isfinite(frameTime) && frameTime <= m_previousTime + 1e-9 && std::isfinite(m_previousEnd))
            frameTime = kNaN;
        if (std::isnan(frameTime)) frameTime = m_previousEnd;
        if (!std::isfinite(frameTime)) {
            Kolm::Error failure = errDecodeFailed();
            throw failure.appendText("Can not deduce frame PTS value");
        }
        double frameDuration = 0.0;
        if (type() == AudioDecoder && frame->sample_rate > 0 && frame->nb_samples > 0)
            frameDuration = double(frame->nb_samples) / double(frame->sample_rate);
        else if (frameStamps(frame) >= 2)
            frameDuration = double(frameStamps(frame)) * unit;
        if (!std::isfinite(frameDuration)) {
            Kolm::Error failure = errDecodeFailed();
            throw failure.appendText("Can not deduce frame duration");
        }

        const Kolm::Ref<Controller> ctrl = controller();
        if (ctrl && ctrl->isTracing(TraceFrames))
            ctrl->trace(TraceFrames, Kolm::String("== %2 frame: frame [%1 + %3], repeat: %4")
                                         .a(frameTime, ".6g")
                                         .a(streamLetter())
                                         .a(frameDuration, ".6g")
                                         .a(frame->repeat_pict));
        m_previousTime = frameTime;
        m_previousEnd = frameTime + (frameDuration > 0.0 ? frameDuration : typicalDuration());
        deliverFrame(msg, holder, frameTime, frameDuration);
        holder = Kolm::Ref<AVPictureHolder>();
        m_errorCount = 0;
    } catch (const Kolm::Error& error) {
        if (error.code() != errDecodeFailed().code()) throw;
        xCountFailure(msg, error);
    }
}

void AVDecoder::deliverFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                             double frameDuration) {
    gapCorrection(holder, frameTime, frameDuration);
    xAnswerFrame(msg, holder, frameTime, frameDuration);
}

void AVDecoder::xAnswerFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                             double frameDuration) {
    // One packet can yield several frames (frame threading, draining):
    // once one of them answered success, a later one must not take it back
    // (a seek's target stays reached).
    const bool kept = msg.resultSet && msg.result.code() == 0 &&
                      (msg.action == NodeMsg::Seek || msg.action == NodeMsg::Prepare);
    msg.resultSet = false;
    outFrame(msg, holder, frameTime, frameDuration);
    if (kept) {
        msg.resultSet = false;
        msg.setResult(Kolm::Error());
    }
}

void AVDecoder::releaseHeldFrame(PacketMsg&) {}

double AVDecoder::typicalDuration() const { return 0.0; }

void AVDecoder::xCountFailure(PacketMsg& msg, const Kolm::Error& error) {
    ++m_errorCount;
    if (m_errorCount >= StaticParams::decodeErrorCounterThreshold) {
        Kolm::Error fatal = error;
        fatal.appendText(Kolm::String("Too many decoding errors: %1").a(int(m_errorCount)));
        throw fatal;
    }
    const Kolm::Ref<Controller> ctrl = controller();
    if (ctrl && ctrl->isTracing(TraceReadiness)) ctrl->trace(TraceReadiness, error.formatMsg());
    // The reader's delegates go on after a failed packet.
    if (msg.wantResult && !msg.resultSet) msg.setResult(errDecodeFailed());
}

void AVDecoder::outFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime, double frameDuration) {
    switch (msg.action) {
        case NodeMsg::Play: {
            const Kolm::Ref<Controller> ctrl = controller();
            const double now = ctrl ? ctrl->now() : 0.0;
            if (frameTime + frameDuration + StaticParams::missingFrameSaveTime < now) {
                if (ctrl && ctrl->isTracing(TraceDrops))
                    ctrl->trace(TraceDrops, Kolm::String("AVDecoder dropped FRAME. now = %1, pts = %2")
                                                .a(now, ".6g")
                                                .a(frameTime, ".6g"));
                return;
            }
            FrameMsg out(holder, NodeMsg::Play, frameTime, frameDuration);
            out.index = m_passingIndex;
            postLocalMsg(out);
            return;
        }
        case NodeMsg::Seek: {
            FrameMsg out(holder, NodeMsg::Seek, frameTime, frameDuration);
            out.index = m_passingIndex;
            postLocalMsg(out);
            if (msg.resultSet) throw Kolm::errLogicAlgorithm("!zResulSet");
            msg.setResult(Kolm::Error());
            return;
        }
        case NodeMsg::Prepare: {
            FrameMsg out(holder, NodeMsg::Prepare, frameTime, frameDuration);
            out.index = m_passingIndex;
            const Kolm::Error answer = sendLocalMsg(out);
            if (msg.resultSet) throw Kolm::errLogicAlgorithm("!zResulSet");
            msg.setResult(answer);
            return;
        }
        default: throw Kolm::errLogicAlgorithm("AVDecoder::outFrame");
    }
}

// ---------------------------------------------------------------------------
// AVDecoderVideo

AVDecoderVideo::AVDecoderVideo(AVReader* reader, int streamSelector, bool hwAccel)
    : AVDecoder(reader, streamSelector, -1, AVMEDIA_TYPE_VIDEO, hwAccel), m_lastFrameTime(kNaN) {
    m_hwReceive = m_codecContext->hw_device_ctx != nullptr;
    const AVStream* st = stream();
    const StreamInfo info = AVMediaContext::deduceVideoStreamParams(m_context->formatContext(), st, m_streamIndex);
    const Kolm::Ref<Controller> ctrl = controller();
    if (ctrl && ctrl->isTracing(TraceStreams)) {
        const bool delay = m_codecContext->codec && (m_codecContext->codec->capabilities & AV_CODEC_CAP_DELAY);
        ctrl->trace(TraceStreams,
                    Kolm::String("Video stream: index %1, start %2 duration %3, frameCount %4, FPS %5, codec%6 %7 "
                                 "PIX_FMT %8")
                        .a(m_streamIndex)
                        .a(info.startTime(), ".6g")
                        .a(info.duration(), ".6g")
                        .a(static_cast<long long>(info.storedFrameCount()))
                        .a(info.rate(), ".6g")
                        .a(delay ? " [CAP_DELAY]" : "")
                        .a(codecLabel(m_codecContext))
                        .a(int(m_codecContext->pix_fmt)));
    }
    m_startTime = std::isfinite(info.startTime()) ? info.startTime() : 0.0;
    m_lastFrameTime = m_startTime;
    m_lastDuration = 0.0;
    m_frameStep = frameStepOf(info.rate());
    const double rate = info.rate();
    m_nominalDuration = std::isfinite(rate) && rate >= 1.0 && rate <= 1000.0 ? 1.0 / rate : 0.0;
    m_aspect = AVMediaContext::convertPixelAspect(st->sample_aspect_ratio);
    if (!std::isfinite(m_aspect) || m_aspect <= 0.0) m_aspect = 1.0;
    // Every picture of a stream in a layout nothing here reads would fail
    // alike: the opening says so once, naming the layout. Hardware surfaces
    // are copied to memory in a layout of their own before anyone reads
    // them.
    const AVPixelFormat format = m_codecContext->pix_fmt;
    if (format != AV_PIX_FMT_NONE && !isHW(format) && !PixelFormatInfo::isConvertible(format) &&
        PixelFormatInfo::fromAVPixelFormat(format).isEmpty()) {
        // The reader must not delete a node that is being unwound.
        removeMeFromDestinations();
        xCheckFormat(format);
    }
}

AVDecoderVideo::~AVDecoderVideo() {
    m_lastFrame = Kolm::Ref<AVPictureHolder>();
    m_held = Kolm::Ref<AVPictureHolder>();
    AVNode::shutdown();
}

double AVDecoderVideo::frameStepOf(double framesPerSecond) {
    // Rates from a broken or unknown header (0/0, 1/0) are not a number or
    // infinite; converting those to an integer would be undefined.
    if (!std::isfinite(framesPerSecond) || framesPerSecond < 1.0 || framesPerSecond >= 100.0) return 0.0;
    const int whole = int(std::trunc(framesPerSecond));
    return 1.0 / double(whole);
}

void AVDecoderVideo::enforceYUVCheck(bool yuvOnly) { opaque().yuvOnly = yuvOnly; }

bool AVDecoderVideo::isHW(const AVPixelFormat& format) {
    switch (format) {
        case AV_PIX_FMT_VAAPI:
        case AV_PIX_FMT_DXVA2_VLD:
        case AV_PIX_FMT_VDPAU:
        case AV_PIX_FMT_QSV:
        case AV_PIX_FMT_MMAL:
        case AV_PIX_FMT_D3D11VA_VLD:
        case AV_PIX_FMT_CUDA:
        case AV_PIX_FMT_VIDEOTOOLBOX:
        case AV_PIX_FMT_MEDIACODEC:
        case AV_PIX_FMT_D3D11:
        case AV_PIX_FMT_OPENCL:
        case AV_PIX_FMT_VULKAN: return true;
        default: return false;
    }
}

bool AVDecoderVideo::isYUVSupported(const AVPixelFormat& format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUV410P:
        case AV_PIX_FMT_YUV411P:
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_NV12:
        case AV_PIX_FMT_YUV440P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUV420P16LE:
        case AV_PIX_FMT_YUV422P16LE:
        case AV_PIX_FMT_YUV444P16LE:
        case AV_PIX_FMT_YUV420P9LE:
        case AV_PIX_FMT_YUV420P10LE:
        case AV_PIX_FMT_YUV422P10LE:
        case AV_PIX_FMT_YUV444P9LE:
        case AV_PIX_FMT_YUV444P10LE:
        case AV_PIX_FMT_YUV422P9LE:
        case AV_PIX_FMT_YUV420P12LE:
        case AV_PIX_FMT_YUV420P14LE:
        case AV_PIX_FMT_YUV422P12LE:
        case AV_PIX_FMT_YUV422P14LE:
        case AV_PIX_FMT_YUV444P12LE:
        case AV_PIX_FMT_YUV444P14LE:
        case AV_PIX_FMT_YUV440P10LE:
        case AV_PIX_FMT_YUV440P12LE:
        case AV_PIX_FMT_P010LE:
        case AV_PIX_FMT_P016LE:
        case AV_PIX_FMT_NV24:
        case AV_PIX_FMT_P210LE:
        case AV_PIX_FMT_P410LE:
        case AV_PIX_FMT_P216LE:
        case AV_PIX_FMT_P416LE:
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 36, 100)
        case AV_PIX_FMT_P012LE:
#endif
            return true;
        default: return false;
    }
}

int AVDecoderVideo::doDecode(AVPacket*, Kolm::Ref<AVPictureHolder>& holder) {
    const bool fresh = !holder;
    if (fresh) holder = AVFrameHolder::factoryBlankFrame();
    AVFrame* target = holder->frame();
    int r;
    if (!m_hwReceive) {
        r = avcodec_receive_frame(m_codecContext, target);
    } else {
        std::unique_ptr<AVFrame, FrameFree> received(av_frame_alloc());
        if (!received) return AVERROR(ENOMEM);
        r = avcodec_receive_frame(m_codecContext, received.get());
        if (r >= 0) {
            av_frame_unref(target);
            const int hw = opaque().hwPixelFormat;
            if (hw != -1 && received->format == hw) {
                // Surfaces are copied to memory once, here, so that
                // everything downstream handles ordinary frames.
                r = av_hwframe_transfer_data(target, received.get(), 0);
                if (r >= 0) r = av_frame_copy_props(target, received.get());
            } else {
                // The codec fell back to software (format selection gave
                // up the surfaces): the frame is already in memory.
                av_frame_move_ref(target, received.get());
            }
        }
    }
    if (r < 0) return r;

    const PixelFormatInfo& info = PixelFormatInfo::fromAVPixelFormat(AVPixelFormat(target->format));
    if (info.isEmpty()) xCheckFormat(AVPixelFormat(target->format));
    xNumberFrame(target);
    if (info.colorSpace == IFrameInfo::YUV && target->colorspace == AVCOL_SPC_UNSPECIFIED && target->height > 576)
        target->colorspace = AVCOL_SPC_BT709;
    if (fresh) {
        if (auto* frameHolder = dynamic_cast<AVFrameHolder*>(holder.get())) frameHolder->ajustFrameInfo(m_aspect);
    }
    return r;
}

void AVDecoderVideo::xCheckFormat(AVPixelFormat format) const {
    // Not a decoding failure to count and go on from: every picture after
    // this one comes in the same layout.
    if (!PixelFormatInfo::isConvertible(format))
        throw Kolm::Error(Kolm::Error::NotSupported,
                          Kolm::String("Can not convert pictures of pixel format %1").a(pixelFormatName(format)));
    // The frames go to the host as they are (no RGB filter below), and the
    // engine has no name for this layout that a host could read them by.
    if (opaque().yuvOnly)
        throw Kolm::Error(Kolm::Error::NotSupported,
                          Kolm::String("Pictures of pixel format %1 can only be handed out converted (v_rgb=1)")
                              .a(pixelFormatName(format)));
}

void AVDecoderVideo::xNumberFrame(AVFrame* frame) {
    m_frameSeen = true;
    const int64_t number = m_frameNumber;
    if (m_frameNumber >= 0) ++m_frameNumber;
    const bool stamped = frame->best_effort_timestamp != AV_NOPTS_VALUE || frame->pts != AV_NOPTS_VALUE ||
                         frame->pkt_dts != AV_NOPTS_VALUE;
    if (stamped) {
        m_stampSeen = true;
        m_numbersFrames = false;
        return;
    }
    // A frame of a stream that carries stamps and lost its own (a drained
    // one) follows the frame before it, which the timing already does.
    const AVStream* st = stream();
    if (m_stampSeen || number < 0 || m_nominalDuration <= 0.0 || st->time_base.num <= 0 || st->time_base.den <= 0)
        return;
    // As ffmpeg does with such streams: frame n starts n frames of the
    // nominal rate after the start.
    const double time = m_startTime + double(number) * m_nominalDuration;
    frame->best_effort_timestamp = std::llround(time / av_q2d(st->time_base));
    m_numbersFrames = true;
}

double AVDecoderVideo::typicalDuration() const {
    if (m_frameStep > 0.0) return m_frameStep;
    if (m_lastDuration > 0.0) return m_lastDuration;
    if (m_nominalDuration > 0.0) return m_nominalDuration;
    return StaticParams::fallbackFrameDuration;
}

void AVDecoderVideo::gapCorrection(Kolm::Ref<AVPictureHolder>&, double& frameTime, double& frameDuration) {
    if (frameDuration <= 0.0 || (m_frameStep > 0.0 && frameDuration > 5.0 * m_frameStep)) frameDuration = m_frameStep;
    // Nothing told a duration (no packet duration, no usable rate): the
    // frames before this one are the best guess, else the stream's nominal
    // rate; a frame of no duration would hold no time at all.
    if (frameDuration <= 0.0) frameDuration = typicalDuration();

    if (std::isfinite(m_lastFrameTime) && m_lastDuration >= 0.0) {
        const double expected = m_lastFrameTime + m_lastDuration;
        const double gap = frameTime - expected;
        const double ratio = gap / frameDuration;
        const Kolm::Ref<Controller> ctrl = controller();
        if (ratio * ratio < StaticParams::gapGlueThreshold * StaticParams::gapGlueThreshold) {
            const double newTime = expected;
            const double newDuration = frameDuration + gap;
            if (newDuration > 0.0) {
                if (gap * gap > 0.0001 && ctrl && ctrl->isTracing(TraceFrames))
                    ctrl->trace(TraceFrames,
                                Kolm::String("===    correcting GAP = %5, prevFrame [%3 + %4] frame: [%1 + %2] -> "
                                             "[%6 + %7] ")
                                    .a(frameTime, ".6g")
                                    .a(frameDuration, ".6g")
                                    .a(m_lastFrameTime, ".6g")
                                    .a(m_lastDuration, ".6g")
                                    .a(gap, ".6g")
                                    .a(newTime, ".6g")
                                    .a(newDuration, ".6g"));
                frameTime = newTime;
                frameDuration = newDuration;
            }
        } else if (ctrl && ctrl->isTracing(TraceReadiness)) {
            ctrl->trace(TraceReadiness, Kolm::String("===    LARGE GAP %5: frame [%1 + %2], prevFrame [%3 + %4]")
                                            .a(frameTime, ".6g")
                                            .a(frameDuration, ".6g")
                                            .a(m_lastFrameTime, ".6g")
                                            .a(m_lastDuration, ".6g")
                                            .a(gap, ".6g"));
        }
    }
    m_lastFrameTime = frameTime;
    m_lastDuration = frameDuration;
}

void AVDecoderVideo::onFlushContext(double time) {
    if (time == m_startTime) {
        m_lastFrameTime = m_startTime;
        m_lastDuration = 0.0;
        m_previousEnd = m_startTime;
        m_previousTime = kNaN;
        m_frameNumber = 0;
        m_stampSeen = false;
        m_nextOrdinal = 0;
    } else {
        m_lastFrameTime = kNaN;
        m_lastDuration = -1.0;
        m_previousEnd = kNaN;
        m_previousTime = kNaN;
        m_frameNumber = -1;
        m_nextOrdinal = -1;
    }
    m_lastFrame = Kolm::Ref<AVPictureHolder>();
    m_held = Kolm::Ref<AVPictureHolder>();
    m_heldIndex = -1;
    m_lastIndex.store(-1, std::memory_order_release);
    AVDecoder::onFlushContext(time);
}

void AVDecoderVideo::deliverFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                                  double frameDuration) {
    // A frame is shown until the next one starts, which only the next frame
    // tells: containers give variable-rate streams one nominal duration for
    // every packet. So each frame waits here for its successor.
    const int64_t index = holder ? xIdentify(*holder, frameTime) : -1;
    Kolm::Ref<AVPictureHolder> previous = std::exchange(m_held, holder);
    const double previousTime = std::exchange(m_heldTime, frameTime);
    const double previousDuration = std::exchange(m_heldDuration, frameDuration);
    const int64_t previousIndex = std::exchange(m_heldIndex, index);
    if (previous) {
        m_passingIndex = previousIndex;
        xPassOn(msg, previous, previousTime, previousDuration, frameTime);
    }
}

void AVDecoderVideo::setFrameNumbering(const std::vector<double>& times) {
    m_numbering.clear();
    m_numbering.reserve(times.size());
    for (size_t i = 0; i < times.size(); ++i) m_numbering.emplace_back(times[i], int64_t(i));
    std::sort(m_numbering.begin(), m_numbering.end());
}

int64_t AVDecoderVideo::xIdentify(const AVPictureHolder& holder, double frameTime) {
    if (m_numbering.empty()) return m_nextOrdinal >= 0 ? m_nextOrdinal++ : -1;
    // The frame's own stamp first, as the table read it from the packets;
    // a frame without one (drained, packed B-frames) follows the frame
    // before it in the table as in the decoder, so its given time is tried
    // next.
    double stamped = kNaN;
    if (auto* record = dynamic_cast<const AVFrameHolder*>(&holder)) {
        const AVFrame* frame = record->frame();
        const int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        const AVRational base = stream()->time_base;
        if (stamp != AV_NOPTS_VALUE && base.num > 0 && base.den > 0) stamped = double(stamp) * av_q2d(base);
    }
    const int64_t previous = m_heldIndex >= 0 ? m_heldIndex : m_lastIndex.load(std::memory_order_relaxed);
    auto find = [&](double t) -> int64_t {
        if (!std::isfinite(t)) return -1;
        // Times converted from the same stamp agree far below a microsecond.
        auto it = std::lower_bound(m_numbering.begin(), m_numbering.end(), std::make_pair(t - 1e-6, int64_t(-1)));
        int64_t first = -1;
        for (; it != m_numbering.end() && it->first <= t + 1e-6; ++it) {
            // Of pictures sharing a time (spliced pieces), the one after the
            // frame before.
            if (it->second > previous) return it->second;
            if (first < 0) first = it->second;
        }
        return first;
    };
    const int64_t byStamp = find(stamped);
    return byStamp >= 0 ? byStamp : find(frameTime);
}

void AVDecoderVideo::releaseHeldFrame(PacketMsg& msg) {
    if (!m_held) return;
    Kolm::Ref<AVPictureHolder> held = std::exchange(m_held, Kolm::Ref<AVPictureHolder>());
    m_passingIndex = std::exchange(m_heldIndex, -1);
    xPassOn(msg, held, m_heldTime, m_heldDuration, kNaN);
}

void AVDecoderVideo::xPassOn(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                             double frameDuration, double nextTime) {
    gapCorrection(holder, frameTime, frameDuration);
    if (std::isfinite(nextTime) && nextTime > frameTime) {
        frameDuration = nextTime - frameTime;
        m_lastDuration = frameDuration;
    }
    xAnswerFrame(msg, holder, frameTime, frameDuration);
}

bool AVDecoderVideo::repeatLastFrame(double target) {
    if (!m_lastFrame || !std::isfinite(m_lastFrameTime)) return false;
    if (AVCache::cmpFrameTime(target, m_lastFrameTime, m_lastDuration) != 0) return false;
    FrameMsg out(m_lastFrame, NodeMsg::Seek, m_lastFrameTime, m_lastDuration);
    out.time = target;
    out.index = m_lastIndex.load(std::memory_order_relaxed);
    postLocalMsg(out);
    return true;
}

void AVDecoderVideo::outFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                              double frameDuration) {
    m_lastFrame = holder;
    m_lastIndex.store(m_passingIndex, std::memory_order_release);
    ++m_framesPassed;
    if (msg.action != NodeMsg::Seek) {
        AVDecoder::outFrame(msg, holder, frameTime, frameDuration);
        return;
    }
    // The target goes along, so that the filters below can leave alone
    // the frames a long seek decodes on its way to it.
    FrameMsg out(holder, NodeMsg::Seek, frameTime, frameDuration);
    out.time = msg.time;
    out.index = m_passingIndex;
    postLocalMsg(out);
    if (msg.resultSet) throw Kolm::errLogicAlgorithm("!zResulSet");

    const double target = msg.time;
    int order = AVCache::cmpFrameTime(target, frameTime, frameDuration);
    // Nothing comes before the first frame of the stream: it stands for
    // every earlier time.
    if (order < 0 && frameTime <= m_startTime + 1e-3) order = 0;
    const Kolm::Ref<Controller> ctrl = controller();
    const bool tracing = ctrl && ctrl->isTracing(TraceSeek);
    if (order < 0) {
        if (tracing)
            ctrl->trace(TraceSeek, Kolm::String("... seek OUT-OF-RANGE pts=%1, destination = %2")
                                       .a(frameTime, ".6g")
                                       .a(target, ".6g"));
        msg.setResult(Kolm::errOutOfRange());
    } else if (order == 0) {
        if (tracing)
            ctrl->trace(TraceSeek,
                        Kolm::String("... seek done pts=%1, destination = %2").a(frameTime, ".6g").a(target, ".6g"));
        msg.setResult(Kolm::Error());
    } else {
        if (tracing)
            ctrl->trace(TraceSeek, Kolm::String("... seek frame pts = %1-%2 [%3]")
                                       .a(frameTime, ".6g")
                                       .a(frameTime + frameDuration, ".6g")
                                       .a(frameDuration, ".6g"));
        msg.setResult(Kolm::errPending());
    }
}

// ---------------------------------------------------------------------------
// AVDecoderAudio

AVDecoderAudio::AVDecoderAudio(AVReader* reader, int streamSelector)
    : AVDecoder(reader, streamSelector, -1, AVMEDIA_TYPE_AUDIO, false), m_nextTimeStamp(kNaN) {
    const AVStream* st = stream();
    const StreamInfo info = AVMediaContext::deduceAudioStreamParams(m_context->formatContext(), st, m_streamIndex);
    const Kolm::Ref<Controller> ctrl = controller();
    if (ctrl && ctrl->isTracing(TraceStreams)) {
        const bool delay = m_codecContext->codec && (m_codecContext->codec->capabilities & AV_CODEC_CAP_DELAY);
        ctrl->trace(TraceStreams, Kolm::String("Audio stream: index %1, start %2 duration %3, sampleRate %4, codec%5 %6")
                                      .a(m_streamIndex)
                                      .a(info.startTime(), ".6g")
                                      .a(info.duration(), ".6g")
                                      .a(info.rate(), ".6g")
                                      .a(delay ? "[CAP_DELAY]" : "")
                                      .a(codecLabel(m_codecContext)));
    }
    m_startTime = std::isfinite(info.startTime()) ? info.startTime() : 0.0;
    m_nextTimeStamp = double(tsByTime(st, m_startTime));
}

AVDecoderAudio::~AVDecoderAudio() { AVNode::shutdown(); }

int AVDecoderAudio::doDecode(AVPacket*, Kolm::Ref<AVPictureHolder>& holder) {
    if (!holder) holder = AVFrameHolder::factoryBlankFrame();
    AVFrame* frame = holder->frame();
    const int r = avcodec_receive_frame(m_codecContext, frame);
    if (r < 0) return r;

    // Sound is timed by its samples: after the first frame every stamp
    // follows from the samples before it, whatever jitter the container has.
    // The running position is kept in fractional stamps: a block rarely
    // lasts a whole number of stamps (1024 samples at 48 kHz are 21.33 ms),
    // and rounding each one would shift the sound against the pictures by
    // a third of a millisecond per block.
    const AVStream* st = stream();
    double position = kNaN;
    if (std::isfinite(m_nextTimeStamp) && m_nextTimeStamp > -9.2e18 && m_nextTimeStamp < 9.2e18) {
        position = m_nextTimeStamp;
        const int64_t next = std::llround(position);
        frame->pts = next;
        frame->best_effort_timestamp = next;
    } else {
        const int64_t stamp =
            frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (stamp != AV_NOPTS_VALUE) position = double(stamp);
    }
    if (std::isfinite(position) && frame->sample_rate > 0 && st->time_base.num > 0)
        m_nextTimeStamp = position + double(frame->nb_samples) * double(st->time_base.den) /
                                         (double(frame->sample_rate) * double(st->time_base.num));
    else
        m_nextTimeStamp = kNaN;
    return r;
}

void AVDecoderAudio::onFlushContext(double time) {
    m_nextTimeStamp = time == m_startTime ? double(tsByTime(stream(), m_startTime)) : kNaN;
    m_previousEnd = kNaN;
    m_previousTime = kNaN;
    AVDecoder::onFlushContext(time);
}

}  // namespace Pelto
