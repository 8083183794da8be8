#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVFrameGenerator.h"
#include "engine/pipeline/AVMediaContext.h"
#include "engine/pipeline/NodeMsg.h"
#include "engine/pipeline/PicturePool.h"
#include "engine/pipeline/StaticParams.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

class AVReader;

// Code 7100 "Decode failed": a packet or frame the decoder could not turn into
// a timed frame. Counted, not fatal, until too many come in a row.
PELTO_API const Kolm::Error& errDecodeFailed();

// Turns the packets of one stream into timed frames and hands them to its
// destinations the way the packet's action asks: cached while preparing,
// compared with the target while seeking, dropped when already too late
// while playing. Runs in the reader's thread.
class PELTO_API AVDecoder : public AVFrameGenerator {
public:
    // streamSelector: -1 the best stream of the type, otherwise a stream
    // index. Joins the reader's destinations; a failure leaves the reader
    // as it was.
    AVDecoder(AVReader* reader, int streamSelector, int relatedStream, AVMediaType type, bool hwAccel);
    ~AVDecoder() override;

    AVStream* stream() const;
    AVCodecContext* codecContext() const { return m_codecContext; }
    int streamIndex() const { return m_streamIndex; }
    const Kolm::Ref<AVMediaContextReader>& mediaContext() const { return m_context; }
    // Consecutive decode failures so far.
    int errorCount() const { return m_errorCount; }

    // Every command, and the packets of our own stream.
    bool willAcceptMsg(NodeMsg& msg) override;
    void onMessage(NodeMsg& msg) override;
    void onFlushContext(double time) override;

    // Receives one frame into holder (a new blank holder when it is null);
    // the FFmpeg result.
    virtual int doDecode(AVPacket* packet, Kolm::Ref<AVPictureHolder>& holder) = 0;
    // Adjusts a frame's time and duration before it is passed on.
    virtual void gapCorrection(Kolm::Ref<AVPictureHolder>& holder, double& frameTime, double& frameDuration);

protected:
    // The codec's options as record of the codec context's opaque field:
    // what the format-selection callback needs.
    struct Opaque {
        int32_t hwPixelFormat = -1;  // AVPixelFormat of hardware surfaces; -1 none
        bool yuvOnly = false;
        // Software pictures' planes, one pool per plane: a decoder keeps
        // a dozen pictures busy at 1080p, and fresh memory for each would
        // fault in every page of it.
        PicturePool planes[4];
    };

    void decodePacket(PacketMsg& msg);
    // Hands one timed frame on according to the packet's action and answers
    // the packet message.
    virtual void outFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                          double frameDuration);
    // Where a frame without any time stamp starts: the end of the frame
    // before it; NaN when unknown.
    double previousFrameEnd() const { return m_previousEnd; }
    const char* streamLetter() const;
    // Takes a timed frame: gap correction, then outFrame with the answer
    // rules of one packet.
    virtual void deliverFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                              double frameDuration);
    // The codec is drained: a frame still waiting in the decoder goes on.
    virtual void releaseHeldFrame(PacketMsg& msg);
    // How long a frame lasts when nothing about it tells; 0 when unknown.
    virtual double typicalDuration() const;
    void xAnswerFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime, double frameDuration);

    Opaque& opaque() { return *m_opaque; }
    const Opaque& opaque() const { return *m_opaque; }

    Kolm::Ref<AVMediaContextReader> m_context;
    AVCodecContext* m_codecContext = nullptr;
    int32_t m_errorCount = 0;
    int32_t m_streamIndex = -1;
    double m_previousEnd;
    double m_previousTime;  // stamp time of the frame before; NaN when unknown
    // The number (FrameMsg::index) the frames outFrame hands on carry.
    int64_t m_passingIndex = -1;

private:
    void xOpen(int streamSelector, int relatedStream, AVMediaType type, bool hwAccel);
    void xChooseHardware(const AVCodec* decoder);
    void xFrameOut(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder);
    void xCountFailure(PacketMsg& msg, const Kolm::Error& error);
    static enum AVPixelFormat xGetFormat(AVCodecContext* ctx, const enum AVPixelFormat* formats);
    static int xGetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);

    std::unique_ptr<Opaque> m_opaque;
};

class PELTO_API AVDecoderVideo : public AVDecoder {
public:
    AVDecoderVideo(AVReader* reader, int streamSelector, bool hwAccel);
    ~AVDecoderVideo() override;

    Type type() const override { return VideoDecoder; }

    // Only formats that pass isYUVSupported may be chosen from now on.
    void enforceYUVCheck(bool yuvOnly);
    static bool isHW(const AVPixelFormat& format);
    static bool isYUVSupported(const AVPixelFormat& format);

    int doDecode(AVPacket* packet, Kolm::Ref<AVPictureHolder>& holder) override;
    void gapCorrection(Kolm::Ref<AVPictureHolder>& holder, double& frameTime, double& frameDuration) override;
    void onFlushContext(double time) override;

    double startTime() const { return m_startTime; }
    // Time and duration of the last frame passed on; NaN and -1 when unknown.
    double lastFrameTime() const { return m_lastFrameTime; }
    double lastDuration() const { return m_lastDuration; }
    // 1 / whole frames per second for rates from 1 to 99, else 0.
    double frameStep() const { return m_frameStep; }
    // -1 when no hardware decoding is in use.
    int hwPixelFormat() const { return opaque().hwPixelFormat; }
    // The step for a frame rate (frames per second), as frameStep().
    static double frameStepOf(double framesPerSecond);

    // Hands the last frame passed on to the destinations once more, as a
    // frame of a seek to `target`; false when there is no such frame or it
    // does not hold the target.
    bool repeatLastFrame(double target);
    // Frames passed on so far (a seek that meets the end of the file
    // counts as done only when it passed some on).
    uint64_t framesPassed() const { return m_framesPassed; }
    // The stream's frames carry no time stamps at all (a bare H.264 or
    // HEVC stream): the decoder numbers them from the stream's start by the
    // rate, so it must decode from the start to know where it is. A jump
    // by time cannot find anything in such a stream either.
    bool numbersFramesFromStart() const { return m_numbersFrames; }
    // The number of the next frame is known: nothing broke the count since
    // the stream's start.
    bool knowsFrameNumber() const { return m_frameNumber >= 0; }
    // Nothing decoded yet tells whether the frames carry stamps, and the
    // container found none to start the stream with: it may be such a
    // stream (or a bare MPEG video stream, whose stamps only its packets
    // get while they are read).
    bool stampsUnknown() const { return !m_frameSeen && stream()->start_time == AV_NOPTS_VALUE; }

    // The presentation times of the stream's pictures in the order a player
    // shows them (a frame table's), which numbers the decoded frames: a
    // frame is the picture whose time its own stamp is. Without them frames
    // are numbered by counting from the stream's start, and only while the
    // decoding really ran from there.
    void setFrameNumbering(const std::vector<double>& times);
    // The number of the last frame passed on; -1 when unknown.
    int64_t lastIndex() const { return m_lastIndex.load(std::memory_order_acquire); }

protected:
    void outFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                  double frameDuration) override;
    void deliverFrame(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime,
                      double frameDuration) override;
    void releaseHeldFrame(PacketMsg& msg) override;
    // The frame step, else the duration of the frames before, else the
    // stream's nominal rate, else a fixed guess: never 0.
    double typicalDuration() const override;

    // Receive through a temporary frame and copy hardware surfaces to
    // memory; set when a hardware device context was created.
    bool m_hwReceive = false;

private:
    double m_startTime = 0.0;
    double m_lastFrameTime;
    double m_lastDuration = 0.0;
    double m_frameStep = 0.0;
    // Used for frames whose duration nothing tells: 1 / the stream's rate
    // when it is known and plausible, else 0.
    double m_nominalDuration = 0.0;
    double m_aspect = 1.0;
    // Frames received since the stream's start; -1 after a jump elsewhere,
    // where the count is lost.
    int64_t m_frameNumber = 0;
    // Whether a frame since the start carried a stamp of any kind.
    bool m_stampSeen = false;
    bool m_numbersFrames = false;
    bool m_frameSeen = false;  // since the decoder was made
    // Refuses a picture in a format the engine can neither hand out nor
    // convert, naming the format.
    void xCheckFormat(AVPixelFormat format) const;
    // Gives a frame that carries no stamp of any kind the time of its
    // number, where the stream has carried none since its start.
    void xNumberFrame(AVFrame* frame);
    void xPassOn(PacketMsg& msg, Kolm::Ref<AVPictureHolder>& holder, double frameTime, double frameDuration,
                 double nextTime);

    // The number of a frame just decoded (see setFrameNumbering).
    int64_t xIdentify(const AVPictureHolder& holder, double frameTime);

    Kolm::Ref<AVPictureHolder> m_lastFrame;
    // The newest decoded frame, waiting for its successor's time.
    Kolm::Ref<AVPictureHolder> m_held;
    double m_heldTime = 0.0;
    double m_heldDuration = 0.0;
    int64_t m_heldIndex = -1;
    // Read by host threads waiting for a frame ahead.
    std::atomic<int64_t> m_lastIndex{-1};
    uint64_t m_framesPassed = 0;
    // (time, number) pairs sorted by time; empty without a frame table.
    std::vector<std::pair<double, int64_t>> m_numbering;
    // The number the next decoded frame gets without a table; -1 once a jump
    // left the counting.
    int64_t m_nextOrdinal = 0;
};

class PELTO_API AVDecoderAudio : public AVDecoder {
public:
    AVDecoderAudio(AVReader* reader, int streamSelector);
    ~AVDecoderAudio() override;

    Type type() const override { return AudioDecoder; }

    int doDecode(AVPacket* packet, Kolm::Ref<AVPictureHolder>& holder) override;
    void onFlushContext(double time) override;

    double startTime() const { return m_startTime; }
    // The stamp the next frame should carry (stream time base); NaN unknown.
    double nextTimeStamp() const { return m_nextTimeStamp; }

private:
    double m_startTime = 0.0;
    double m_nextTimeStamp;
};

}  // namespace Pelto
