#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "engine/moviewriter/AVMediaContextWriter.h"
#include "engine/pipeline/AVFrameGenerator.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

class AVWriter;

// The last node of a writer's stream: encodes the frames it accepts and
// hands the packets to the muxer. Runs on the writer's thread.
//
// Encoding and muxing failures do not end the writer's thread (the host would
// only see an interrupted queue): the first one is recorded in the media
// context, which the host sees at its next append and at release; after it,
// frames are no longer encoded. The Stop command (sent when the host is done)
// drains the encoder, so the frames it still holds back reach the file.
class PELTO_API AVEncoder : public AVFrameGenerator {
public:
    AVEncoder(AVWriter* writer, AVMediaType type, AVNode* parent);
    ~AVEncoder() override;

    void onMessage(NodeMsg& msg) override;
    // Drains the encoder.
    void onStopRequest() override;

    virtual void encodeFrame(FrameMsg* msg) = 0;

    // Sends frame (null: the end of the stream) and writes every packet the
    // encoder has ready. True when the encoder is finished for now: it
    // reached its end or failed (the failure is recorded); false when it
    // wants more input.
    bool writeFrame(AVFormatContext* output, AVCodecContext* encoder, AVStream* stream, AVFrame* frame);

    const Kolm::Ref<AVMediaContextWriter>& context() const { return m_context; }

protected:
    // The stream this encoder feeds.
    virtual OutputStream& outputStream() const = 0;
    // False once a failure was recorded: a broken file gets no more packets.
    bool isWriting() const;

private:
    Kolm::Ref<AVMediaContextWriter> m_context;
    AVMediaType m_mediaType;
    bool m_drained = false;
};

class PELTO_API AVEncoderVideo : public AVEncoder {
public:
    AVEncoderVideo(AVWriter* writer, AVMediaType type, AVNode* parent);

    Type type() const override { return VideoEncoder; }
    // Frames only when they are pictures in the encoder's size and format.
    bool willAcceptMsg(NodeMsg& msg) override;
    // Each frame takes the next index when it has no time of its own; a frame
    // whose index lies ahead fills the gap with copies of itself, one behind
    // is dropped.
    void encodeFrame(FrameMsg* msg) override;

protected:
    OutputStream& outputStream() const override { return context()->video(); }
};

class PELTO_API AVEncoderAudio : public AVEncoder {
public:
    AVEncoderAudio(AVWriter* writer, AVMediaType type, AVNode* parent);

    Type type() const override { return AudioEncoder; }
    // Frames only when they are sound in the encoder's sample format.
    bool willAcceptMsg(NodeMsg& msg) override;
    void encodeFrame(FrameMsg* msg) override;

protected:
    OutputStream& outputStream() const override { return context()->audio(); }
};

}  // namespace Pelto
