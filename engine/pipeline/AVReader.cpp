#include "engine/pipeline/AVReader.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pipeline/AVDecoder.h"
#include "foundation/runtime/Print.h"
#include "foundation/time/Timer.h"

namespace Pelto {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How delegates end the reading loop that drives them.
Kolm::Error loopEnd() { return Kolm::Error(0); }

Kolm::String stampText(int64_t stamp) {
    if (stamp == AV_NOPTS_VALUE) return Kolm::String("NONE");
    return Kolm::String("%1").a(static_cast<long long>(stamp), "%06lld");
}

}  // namespace

// ---------------------------------------------------------------------------
// Delegates

AVReader::ProcessPacketDelegate::~ProcessPacketDelegate() = default;

AVReader::PrepareDelegate::PrepareDelegate(AVReader* reader) : m_reader(reader) {
    for (AVNode* node : reader->destinations())
        if (auto* decoder = dynamic_cast<AVDecoder*>(node)) m_ready[decoder->streamIndex()] = false;
}

void AVReader::PrepareDelegate::processPacket(AVPacket* packet, double, double) {
    if (!packet) {
        m_reader->xTrace(TraceCommands, "EOF in kPrepare");
        throw loopEnd();
    }
    PacketMsg msg(packet, NodeMsg::Prepare);
    const Kolm::Error answer = m_reader->sendLocalMsg(msg);
    switch (answer.code()) {
        case 0: {
            const auto it = m_ready.find(packet->stream_index);
            if (it == m_ready.end()) return;
            if (!it->second) {
                it->second = true;
                m_reader->xTrace(TraceReadiness, Kolm::String("Stream %1 ready").a(packet->stream_index));
            }
            for (const auto& entry : m_ready)
                if (!entry.second) return;
            m_reader->xTrace(TraceReadiness, "All streams ready!");
            throw loopEnd();
        }
        case Kolm::Error::FileNotFound:
        case Kolm::Error::Pending:
        case 7100: return;
        default: throw Kolm::Error(answer.code(), answer.text());
    }
}

AVReader::PlayPacketDelegate::PlayPacketDelegate(AVReader* reader) : m_reader(reader) {}

void AVReader::PlayPacketDelegate::processPacket(AVPacket* packet, double, double) {
    if (!packet) {
        m_reader->xTrace(TraceCommands, "EOF while playing");
        throw loopEnd();
    }
    PacketMsg msg(packet, NodeMsg::Play);
    const Kolm::Error answer = m_reader->sendLocalMsg(msg);
    switch (answer.code()) {
        case 0:
        case Kolm::Error::FileNotFound:
        case 7100: return;
        default: throw answer;
    }
}

AVReader::SeekVideoPacketDelegate::SeekVideoPacketDelegate(AVReader* reader, AVDecoderVideo* video, double target,
                                                           int32_t flags)
    : m_reader(reader), m_video(video), m_target(target), m_flags(flags) {}

void AVReader::SeekVideoPacketDelegate::processPacket(AVPacket* packet, double, double) {
    if (!packet) {
        m_reader->xTrace(TraceCommands | TraceSeek, "EOF while seeking");
        m_reachedEnd = true;
        throw loopEnd();
    }
    PacketMsg msg(packet, NodeMsg::Seek);
    msg.time = m_target;
    msg.flags = m_flags;
    const Kolm::Error answer = m_reader->sendLocalMsg(msg);
    if (packet->stream_index != m_video->streamIndex()) return;
    switch (answer.code()) {
        case 0: throw loopEnd();
        case Kolm::Error::FileNotFound:
        case Kolm::Error::Pending:
        case 7100: return;
        default: throw answer;
    }
}

AVReader::AheadPacketDelegate::AheadPacketDelegate(AVReader* reader, AVDecoderVideo* video, double target)
    : m_reader(reader), m_video(video), m_target(target) {}

void AVReader::AheadPacketDelegate::processPacket(AVPacket* packet, double, double) {
    if (!packet) {
        m_reader->xTrace(TraceCommands | TraceSeek, "EOF while decoding ahead");
        throw loopEnd();
    }
    PacketMsg msg(packet, NodeMsg::Seek);
    msg.time = m_target;
    const Kolm::Error answer = m_reader->sendLocalMsg(msg);
    if (packet->stream_index != m_video->streamIndex()) return;
    switch (answer.code()) {
        case 0:
        case Kolm::Error::FileNotFound:
        case Kolm::Error::Pending:
        case Kolm::Error::OutOfRange:  // every frame after the target says so
        case 7100: return;
        default: throw answer;  // also "end of data" when draining
    }
}

AVReader::SeekTry::SeekTry(double t, double point, int32_t f) : target(t), seekPoint(point), flags(f), reached(kNaN) {}

// ---------------------------------------------------------------------------
// AVReader

AVReader::AVReader(const Kolm::Path& path, const Kolm::Ref<Controller>& controller)
    : AVRootNode("reader", 1, controller), m_context(new AVMediaContextReader(path)), m_started(false) {
    startup();
    if (!m_started.Wait(Kolm::Timer(60.0))) throw Kolm::errTimeout("Wait for AVReader failed");
}

AVReader::~AVReader() {
    try {
        shutdown();
    } catch (const Kolm::Error& error) {
        Kolm::printWarning("AVReader::~AVReader() XCPT", error);
    }
}

Kolm::Ref<AVMediaContextReader> AVReader::mediaContext() const { return m_context; }

AVDecoderVideo* AVReader::videoDecoder() { return dynamic_cast<AVDecoderVideo*>(decoderVideo()); }

AVDecoderAudio* AVReader::audioDecoder() { return dynamic_cast<AVDecoderAudio*>(decoderAudio()); }

bool AVReader::xTracing(int bits) {
    const Kolm::Ref<Controller> ctrl = controller();
    return ctrl && ctrl->isTracing(bits);
}

void AVReader::xTrace(int bits, const Kolm::String& text) {
    const Kolm::Ref<Controller> ctrl = controller();
    if (ctrl) ctrl->trace(bits, text);
}

bool AVReader::xPanicked() {
    const Kolm::Ref<Controller> ctrl = controller();
    return ctrl && ctrl->isPanicked();
}

void AVReader::onThreadStarted() {
    initPriority();
    xSetState(Idle);
    m_started.Set();
}

void AVReader::onMessage(NodeMsg& msg) {
    handleCmd(msg);
    for (;;) {
        // A command that cut a seek (or decoding ahead) short is served
        // next, before the queue.
        while (m_keptCommand) xHandleKeptCommand();
        if (!xDecodeAheadWanted()) break;
        xDecodeAhead();
    }
}

bool AVReader::xDecodeAheadWanted() {
    return std::isfinite(m_aheadTarget) && decodeAheadWindow() > 0.0 && state() == Idle && videoDecoder();
}

void AVReader::xDecodeAhead() {
    AVDecoderVideo* video = videoDecoder();
    AheadPacketDelegate delegate(this, video, m_aheadTarget);
    const double window = decodeAheadWindow();
    // Host threads waiting for a frame ahead learn on every way out that no
    // more comes without a command.
    struct Leaving {
        std::atomic<double>& reached;
        ~Leaving() { reached.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_release); }
    } leaving{m_aheadReached};
    for (;;) {
        m_aheadReached.store(video->lastFrameTime() + std::max(0.0, video->lastDuration()), std::memory_order_release);
        if (const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> next = peekMessage()) {
            m_keptCommand = next;
            return;
        }
        const Kolm::Ref<Controller> ctrl = controller();
        if (!ctrl) break;
        const double reached = video->lastFrameTime() + std::max(0.0, video->lastDuration());
        // Nothing tells where the decoder stands (a frame without time):
        // better idle than read the whole file.
        if (!std::isfinite(reached)) break;
        // The clock stands where the host looked last. Until the host has
        // moved it to the seek's target (right after the answer) it still
        // shows the time before the seek, and the cache, sweeping around that
        // time, would throw away the target's frame before the host takes
        // it; so frames are decoded only while the clock lies among those
        // decoded from the target on, and until they reach `window` past it.
        // A command ends the wait at once, a moved clock after one slice.
        const double now = ctrl->now();
        const bool clockHere = now >= m_aheadTarget - 1e-9 && now <= reached + window;
        // A host waiting for a frame still to come is served whatever the
        // clock says: it moves the clock only once it has the frame.
        const double wanted = m_aheadWanted.load(std::memory_order_acquire);
        const int64_t wantedIndex = m_aheadWantedIndex.load(std::memory_order_acquire);
        const int64_t passed = video->lastIndex();
        const bool hostWaits = std::isfinite(wanted) && (wantedIndex >= 0 && passed >= 0 ? passed < wantedIndex
                                                                                         : wanted >= reached - 1e-9);
        if (!hostWaits && (!clockHere || reached >= now + window)) {
            queue.select(ctrl->panicEvent(), Kolm::Timer(StaticParams::waitingPulseTime));
            continue;
        }
        try {
            readPacket(delegate);
            m_packetsAhead.fetch_add(1, std::memory_order_relaxed);
        } catch (const Kolm::Error& error) {
            if (error.code() == 0) break;  // the end of the file: everything is decoded
            if (xPanicked() || error.code() == Kolm::Error::Interrupted) throw;
            // A damaged stretch: what was decoded ahead stays, and the next
            // seek starts from a jump, as it would have without decoding
            // ahead, and meets (and reports) the damage itself.
            if (xTracing(TraceSeek)) xTrace(TraceSeek, Kolm::String("decoding ahead stopped : ") + error.formatMsg());
            flushContext(std::numeric_limits<double>::quiet_NaN());
            break;
        }
    }
    m_aheadTarget = std::numeric_limits<double>::quiet_NaN();
}

void AVReader::xAnswer(NodeMsg& msg, const Kolm::Error& result) {
    RemoteCommandMsg& command = msg.castToRemoteCommandMsg();
    // A posted command has nobody waiting for an answer.
    if (command.isSent()) command.setSendResultIfUnanswered(result, queue);
}

bool AVReader::handleCmd(NodeMsg& msg) {
    RemoteCommandMsg& command = msg.castToRemoteCommandMsg();
    // Only a seek that reaches its target starts decoding ahead again.
    m_aheadTarget = std::numeric_limits<double>::quiet_NaN();
    switch (command.action) {
        case NodeMsg::Prepare: return onPrepare(command);
        case NodeMsg::Seek: return onSeek(command);
        case NodeMsg::Play: return onPlay(command);
        case NodeMsg::Stop: onStop(command); return true;
        case NodeMsg::ReadSound: return onReadSound(command);
        default: throw Kolm::errLogicAlgorithm("AVReader::handleCmd");
    }
}

bool AVReader::xHandleQueued(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg) {
    auto* remote = dynamic_cast<RemoteMsg*>(msg.get());
    if (!remote) throw Kolm::errLogicAlgorithm("AVThreadedNode::main()");
    const bool ended = handleCmd(*remote);
    // Every handler answers; should one ever forget, the sender must still
    // be released rather than wait for ever.
    if (remote->isSent())
        remote->setSendResultIfUnanswered(Kolm::errLogicAlgorithm("AVReader: command left unanswered"), queue);
    return ended;
}

bool AVReader::xHandleKeptCommand() {
    if (!m_keptCommand) return false;
    Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> kept = m_keptCommand;
    m_keptCommand = Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>();
    return xHandleQueued(kept);
}

void AVReader::flushContext(double time) {
    LocalCommandMsg command(NodeMsg::FlushContext);
    command.time = time;
    postLocalMsg(command);
}

void AVReader::doFinalPrepare() {
    LocalCommandMsg command(NodeMsg::FinalPrepare);
    postLocalMsg(command);
}

// ---------------------------------------------------------------------------
// Reading

void AVReader::readPacket(ProcessPacketDelegate& delegate) {
    AVFormatContext* format = m_context->formatContext();
    AVPacket* packet = m_packet.get();
    // The packet's data goes back to FFmpeg whatever the delegate does.
    struct Release {
        AVPacketHolder& holder;
        ~Release() { holder.unref(); }
    } release{m_packet};

    int r = av_read_frame(format, packet);
    // A damaged size field (an MP4 sample said to be megabytes long) makes
    // the demuxer read one packet up to the end of the file and report the
    // end, while the packets after it are still there: its tables point at
    // each of them. One more read tells that false end from the real one,
    // which answers the same again; taking it for the end would drain the
    // decoder and lose every picture up to the next key frame.
    for (int again = 0; r == AVERROR_EOF && again < 2; ++again) r = av_read_frame(format, packet);
    if (r < 0) {
        if (format->pb && format->pb->error) {
            throw Kolm::Error(Kolm::Error::GeneralSystemFailure,
                              Kolm::String("av_read_frame() failed. IO error code:%1").a(format->pb->error));
        }
        xTrace(TraceCommands, "eof_reached!");
        xDrain(delegate);
        delegate.processPacket(nullptr, -1.0, -1.0);
        return;
    }
    if (packet->stream_index < 0 || packet->stream_index >= int(format->nb_streams)) return;

    const AVStream* st = format->streams[packet->stream_index];
    const bool hasDts = packet->dts != AV_NOPTS_VALUE;
    const bool hasPts = packet->pts != AV_NOPTS_VALUE;
    const double dtsTime = hasDts ? timeByTS(st, packet->dts) : -1.0;
    const double ptsTime = hasPts ? timeByTS(st, packet->pts) : -1.0;

    bool dropped = false;
    AVDecoderVideo* video = videoDecoder();
    const Kolm::Ref<Controller> ctrl = controller();
    if (video && ctrl && packet->stream_index == video->streamIndex() && ctrl->isPlaying()) {
        const double now = ctrl->now();
        if (hasDts && now >= dtsTime + StaticParams::missingPacketSaveTime) {
            dropped = true;
            if (ctrl->isTracing(TraceDrops))
                ctrl->trace(TraceDrops, Kolm::String("AVReader dropped PACKET by DTS. now = %1, dts = %2")
                                            .a(now, ".6g")
                                            .a(dtsTime, ".6g"));
        } else if (hasPts && now >= ptsTime + StaticParams::missingPacketSaveTime) {
            dropped = true;
            if (ctrl->isTracing(TraceDrops))
                ctrl->trace(TraceDrops, Kolm::String("AVReader dropped PACKET by PTS. now = %1, pts = %2")
                                            .a(now, ".6g")
                                            .a(ptsTime, ".6g"));
        }
    }
    if (ctrl && ctrl->isTracing(TracePackets))
        ctrl->trace(TracePackets, Kolm::String("-- %3 : PKT stream: %5 %6: pts %1 (%3), dts %2 (%4)")
                                      .a(ptsTime, ".6g")
                                      .a(dtsTime, ".6g")
                                      .a(stampText(packet->pts))
                                      .a(stampText(packet->dts))
                                      .a(packet->stream_index)
                                      .a(dropped ? "[SKIP] " : ""));
    if (!dropped) delegate.processPacket(packet, dtsTime, ptsTime);
}

void AVReader::xDrain(ProcessPacketDelegate& delegate) {
    AVDecoder* decoders[2] = {videoDecoder(), audioDecoder()};
    for (AVDecoder* decoder : decoders) {
        if (!decoder || !decoder->codecContext() || !avcodec_is_open(decoder->codecContext())) continue;
        const AVCodec* codec = decoder->codecContext()->codec;
        // Frame threads hold frames back as well, whatever the codec: a
        // threaded sound decoder (WavPack) keeps its last blocks, and a
        // file of one block would play nothing at all.
        const bool delayed = (codec && (codec->capabilities & AV_CODEC_CAP_DELAY)) ||
                             (decoder->codecContext()->active_thread_type & FF_THREAD_FRAME);
        if (decoder->type() != VideoDecoder && !delayed) continue;
        AVPacketHolder empty;
        empty->stream_index = decoder->streamIndex();
        // One empty packet brings out everything the codec still holds and
        // is answered with "end of data". The bound only guards against a
        // delegate that ignores that answer (a seek ignores other streams).
        for (int round = 0; round < 8; ++round) {
            try {
                delegate.processPacket(empty.get(), -1.0, -1.0);
            } catch (const Kolm::Error& error) {
                if (error.code() == Kolm::Error::EndOfFile) break;
                throw;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Commands

bool AVReader::onPrepare(NodeMsg& msg) {
    switch (state()) {
        case Idle:
        case EndOfFile: break;
        case Prepared:
            doFinalPrepare();
            xAnswer(msg, Kolm::Error());
            return false;
        case Preparing: xAnswer(msg, Kolm::Error()); return false;
        default: throw Kolm::errLogicAlgorithm("AVReader::onPrepare");
    }

    PrepareDelegate delegate(this);
    xSetState(Preparing);
    // The host does not wait for the preparation, only for its start; it
    // watches the state for readiness.
    xAnswer(msg, Kolm::Error());
    try {
        if (!std::isnan(msg.time)) {
            if (xTracing(TraceSeek)) xTrace(TraceSeek, Kolm::String("prepare Seeking to %1").a(msg.time, ".6g"));
            doSeek(msg.time, Kolm::String());
        }
        for (;;) {
            const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> next = peekMessage();
            // A stop or a seek ends the preparation: the reader is left as
            // that command put it.
            if (next && xHandleQueued(next)) return true;
            readPacket(delegate);
        }
    } catch (const SeekAbandoned&) {
        // The command that cut the seek short decides what comes next.
        return true;
    } catch (const Kolm::Error& error) {
        if (error.code() != 0) throw;
    }
    doFinalPrepare();
    xSetState(Prepared);
    return true;
}

bool AVReader::onPlay(NodeMsg& msg) {
    switch (state()) {
        case Prepared: break;
        case Playing: xAnswer(msg, Kolm::Error(0, "playing in progress already")); return false;
        case EndOfFile: xAnswer(msg, Kolm::Error(0, "End-of-File")); return true;
        case Idle:
        case Preparing:
        case Seeking: xAnswer(msg, Kolm::errObjectIsClosed("player must be prepared before play")); return false;
        default: throw Kolm::errLogicAlgorithm("AVReader::onPlay");
    }

    xSetState(Playing);
    xAnswer(msg, Kolm::Error());
    LocalCommandMsg start(NodeMsg::StartPlay);
    postLocalMsg(start);
    PlayPacketDelegate delegate(this);
    try {
        for (;;) {
            const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> next = peekMessage();
            if (next && xHandleQueued(next)) break;
            readPacket(delegate);
        }
    } catch (const Kolm::Error& error) {
        if (error.code() != 0) throw;
        xSetState(EndOfFile);
    }
    return true;
}

bool AVReader::onStop(NodeMsg& msg) {
    switch (state()) {
        case Playing:
        case EndOfFile: {
            LocalCommandMsg stop(NodeMsg::Stop);
            postLocalMsg(stop);
            xSetState(Prepared);
            break;
        }
        case Preparing:
        case Seeking: xSetState(Idle); break;
        case Idle:
        case Prepared: break;
        default: throw Kolm::errLogicAlgorithm("AVReader::onStop");
    }
    xAnswer(msg, Kolm::Error());
    return true;
}

bool AVReader::onSeek(NodeMsg& msg) {
    const State current = state();
    if (current < Idle || current > EndOfFile) throw Kolm::errLogicAlgorithm("AVReader::onSeek");

    Kolm::Error answer;
    if (msg.time >= 0.0) {
        xSetState(Seeking);
        try {
            doSeek(msg.time, msg.text);
        } catch (const SeekAbandoned&) {
            answer = Kolm::errInterrupted("AVReader::onSeek: a new command arrived");
        } catch (const Kolm::Error& error) {
            // A panic ends the thread; anything else is this seek's answer.
            if (xPanicked()) throw;
            answer = error;
        }
    } else {
        flushContext(msg.time);
    }
    xSetState(Idle);
    if (msg.time >= 0.0 && answer.code() == 0 && videoDecoder()) m_aheadTarget = msg.time;
    xAnswer(msg, answer);
    return true;
}

}  // namespace Pelto
