#include "engine/moviewriter/AVEncoder.h"

#include <memory>

#include "engine/moviewriter/AVWriter.h"

namespace Pelto {

namespace {

struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct PacketFree {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};

// The FFmpeg record of a frame message; null for pictures the engine holds
// without one.
AVFrame* recordOf(const NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindFrame) return nullptr;
    const FrameMsg& frameMsg = static_cast<const FrameMsg&>(static_cast<const LocalMsg&>(msg));
    return frameMsg.frame ? frameMsg.frame->frame() : nullptr;
}

// A reference to the host's frame that the encoder may stamp: the frame
// itself may be shared with the host or a cache.
FramePtr stampableCopy(const AVFrame* frame) {
    FramePtr copy(av_frame_alloc());
    if (!copy || av_frame_ref(copy.get(), frame) < 0) throw Kolm::errMemAllocFailed("AVEncoder: av_frame_ref");
    // A decoded key frame would otherwise force a key frame in the output.
    copy->pict_type = AV_PICTURE_TYPE_NONE;
    return copy;
}

// How long the frame shows, in the encoder's time base. Packets inherit it,
// and a muxer that writes durations (MP4, MOV) cuts the last picture off
// when its packet says 0.
void setDuration(AVFrame* frame, int64_t duration) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    frame->duration = duration;
#else
    frame->pkt_duration = duration;
#endif
}

}  // namespace

AVEncoder::AVEncoder(AVWriter* writer, AVMediaType type, AVNode* parent)
    : AVFrameGenerator("encoder", parent), m_mediaType(type) {
    if (!writer) {
        removeMeFromDestinations();
        throw Kolm::errInvalidArgument("AVEncoder: no writer");
    }
    m_context = writer->mediaContext();
}

AVEncoder::~AVEncoder() = default;

bool AVEncoder::isWriting() const { return m_context->failure().code() == 0 && outputStream().present; }

void AVEncoder::onMessage(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindFrame) {
        AVFrameGenerator::onMessage(msg);
        return;
    }
    FrameMsg& frameMsg = msg.castToFrameMsg();
    if (m_drained) {
        // Nothing can follow the end of a stream.
        m_context->recordFailure(Kolm::errObjectIsClosed("AVEncoder: frame after the end of the stream"));
    } else if (isWriting()) {
        encodeFrame(&frameMsg);
    }
    if (frameMsg.wantResult) {
        if (frameMsg.hasResultSet()) throw Kolm::errLogicAlgorithm("!zResulSet");
        frameMsg.setResult(Kolm::Error());
    }
}

void AVEncoder::onStopRequest() {
    if (m_drained) return;
    m_drained = true;
    if (!isWriting()) return;
    OutputStream& ost = outputStream();
    writeFrame(m_context->formatContext(), ost.encoder, ost.stream, nullptr);
}

bool AVEncoder::writeFrame(AVFormatContext* output, AVCodecContext* encoder, AVStream* stream, AVFrame* frame) {
    const char* kind = m_mediaType == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    const int sent = avcodec_send_frame(encoder, frame);
    if (sent < 0) {
        Kolm::Error error(Kolm::String("avcodec_send_frame: Could not encode %1 frame").a(kind));
        error.appendText(avErrorText(sent));
        m_context->recordFailure(error);
        return true;
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) throw Kolm::errMemAllocFailed("AVEncoder: av_packet_alloc");
    for (;;) {
        const int received = avcodec_receive_packet(encoder, packet.get());
        if (received == AVERROR_EOF) return true;
        if (received == AVERROR(EAGAIN)) return false;
        if (received < 0) {
            Kolm::Error error(Kolm::String("avcodec_receive_packet: Could not encode %1 frame").a(kind));
            error.appendText(avErrorText(received));
            m_context->recordFailure(error);
            return true;
        }
        // Encoders that hold frames back do not always pass the frame's
        // duration on; a picture lasts one tick of the encoder's time base.
        if (packet->duration <= 0 && m_mediaType == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The muxer takes the packet's data over and leaves it blank.
        const int written = av_interleaved_write_frame(output, packet.get());
        av_packet_unref(packet.get());
        if (written < 0) {
            Kolm::Error error(AVUNERROR(written) > 0 && AVUNERROR(written) < 4096 ? AVUNERROR(written) : 1,
                              "av_interleaved_write_frame: Could not write the packet");
            error.appendText(avErrorText(written));
            m_context->recordFailure(error);
            return true;
        }
    }
}

// ---------------------------------------------------------------------------
// AVEncoderVideo

AVEncoderVideo::AVEncoderVideo(AVWriter* writer, AVMediaType type, AVNode* parent)
    : AVEncoder(writer, type, parent) {}

bool AVEncoderVideo::willAcceptMsg(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindFrame) return true;
    const OutputStream& ost = outputStream();
    const AVFrame* frame = recordOf(msg);
    return ost.present && frame && frame->width == ost.encoder->width && frame->height == ost.encoder->height &&
           frame->format == ost.encoder->pix_fmt;
}

void AVEncoderVideo::encodeFrame(FrameMsg* msg) {
    OutputStream& ost = outputStream();
    FramePtr frame = stampableCopy(msg->frame->frame());
    int64_t next = ost.nextPts;
    if (frame->pts == AV_NOPTS_VALUE || frame->pts <= 0) {
        frame->pts = next;
    } else if (frame->pts < next) {
        return;  // already covered
    }
    const int64_t last = frame->pts;
    setDuration(frame.get(), 1);
    while (next <= last) {
        ost.nextPts = next + 1;
        frame->pts = next;
        writeFrame(context()->formatContext(), ost.encoder, ost.stream, frame.get());
        if (!isWriting()) return;
        next = ost.nextPts;
    }
}

// ---------------------------------------------------------------------------
// AVEncoderAudio

AVEncoderAudio::AVEncoderAudio(AVWriter* writer, AVMediaType type, AVNode* parent)
    : AVEncoder(writer, type, parent) {}

bool AVEncoderAudio::willAcceptMsg(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindFrame) return true;
    const OutputStream& ost = outputStream();
    const AVFrame* frame = recordOf(msg);
    return ost.present && frame && frame->nb_samples > 0 && frame->format == ost.encoder->sample_fmt;
}

void AVEncoderAudio::encodeFrame(FrameMsg* msg) {
    OutputStream& ost = outputStream();
    FramePtr frame = stampableCopy(msg->frame->frame());
    const int64_t next = ost.nextPts;
    if (frame->pts == AV_NOPTS_VALUE || frame->pts <= 0) {
        frame->pts = next;
    } else if (frame->pts < next) {
        return;
    }
    ost.nextPts = frame->pts + frame->nb_samples;
    setDuration(frame.get(), frame->nb_samples);
    writeFrame(context()->formatContext(), ost.encoder, ost.stream, frame.get());
}

}  // namespace Pelto
