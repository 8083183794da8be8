// The reader's seek machinery: attempt lists, container seeks and decoding
// forward to the frame that holds the target.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVReader.h"

namespace Pelto {

namespace {

int frameTimeOrder(double t, double start, double duration) {
    const double d = t - start;
    if (d * d < 1e-16) return 0;
    if (t < start) return -1;
    return t - (start + duration) < -1e-8 ? 0 : 1;
}

}  // namespace

AVReader::SeekTries AVReader::seekAttempts(double target, double start, bool permissive) {
    const int32_t p = permissive ? SeekPermissive : 0;
    SeekTries tries;
    // Jump right to the target first, then further back: a container index
    // often lands a little after the wanted key frame.
    tries.emplace_back(target, target, p | SeekStrict);
    const double oneBack = std::max(start, target - 1.0);
    if (oneBack != target) tries.emplace_back(target, oneBack, p | SeekStrict);
    const double fiveBack = std::max(start, target - 5.0);
    tries.emplace_back(target, fiveBack, p | SeekRanged | SeekStrict);
    const double lastPlain = oneBack != target ? oneBack : target;
    if (fiveBack != lastPlain) tries.emplace_back(target, fiveBack, p | SeekStrict);
    return tries;
}

AVReader::SeekTries AVReader::seekFallbackAttempts(double target, double start, bool permissive) {
    const int32_t p = permissive ? SeekPermissive : 0;
    SeekTries tries;
    tries.emplace_back(target, target, p);
    tries.emplace_back(target, std::max(start, target - 5.0), p | SeekRanged);
    return tries;
}

void AVReader::doSeek(double time, const Kolm::String& mode) {
    LocalCommandMsg stop(NodeMsg::Stop);
    postLocalMsg(stop);
    const bool permissive = mode.contains(Kolm::String("permissive"));

    if (AVDecoderVideo* video = videoDecoder()) {
        SeekTries tries = seekAttempts(time, video->startTime(), permissive);
        if (executeSeek(video, tries, permissive)) return;
        SeekTries fallback = seekFallbackAttempts(time, video->startTime(), permissive);
        if (executeSeek(video, fallback, permissive)) return;
        throw Kolm::Error(1, "Seek failed");
    }
    if (AVDecoderAudio* audio = audioDecoder()) {
        avSeekStream(audio, time, time, 0);
        return;
    }
    throw Kolm::Error(Kolm::Error::OutOfRange, "There is no active streams. seek() failed");
}

bool AVReader::executeSeek(AVDecoderVideo* video, SeekTries& tries, bool permissive) {
    for (SeekTry& attempt : tries) {
        try {
            const bool reached = avTryVideoSeek(video, attempt.target, attempt.seekPoint, attempt.flags);
            attempt.reached = video->lastFrameTime();
            if (reached) return true;
        } catch (const Kolm::Error& error) {
            // A panic or a shutdown ends the whole seek, not one attempt.
            if (xPanicked() || error.code() == Kolm::Error::Interrupted) throw;
            attempt.reached = std::numeric_limits<double>::quiet_NaN();
            if (xTracing(TraceSeek)) xTrace(TraceSeek, Kolm::String("SEEK: ... attempt failed : ") + error.formatMsg());
        }
    }
    if (!permissive) return false;

    const SeekTry* best = nullptr;
    for (const SeekTry& attempt : tries)
        if (std::isfinite(attempt.reached) && (!best || attempt.reached < best->reached)) best = &attempt;
    if (!best) return false;
    if (best != &tries.back()) avTryVideoSeek(video, best->target, best->seekPoint, best->flags);
    if (xTracing(TraceSeek))
        xTrace(TraceSeek, Kolm::String("SEEK: ... OK [Permissive] Delta %1 msec")
                              .a((best->reached - best->target) * 1000.0, ".6g"));
    return true;
}

bool AVReader::avTryVideoSeek(AVDecoderVideo* video, double target, double seekPoint, int flags) {
    if (xTracing(TraceSeek))
        xTrace(TraceSeek, Kolm::String("SEEK: try videoSeek(%1, %2, %3) ...... ")
                              .a(target, ".6g")
                              .a(seekPoint, ".6g")
                              .a(flags));
    const double current = video->lastFrameTime();
    double ahead = std::numeric_limits<double>::quiet_NaN();
    if (std::isfinite(current)) {
        const int order = frameTimeOrder(target, current, video->lastDuration());
        if (xTracing(TraceSeek)) xTrace(TraceSeek, Kolm::String("SEEK: cmpFrameTime = %1").a(-order));
        // The frame passed on last already holds the target (a repeated
        // seek, or a step within one frame): hand it on again.
        if (order == 0 && video->repeatLastFrame(target)) {
            xTrace(TraceSeek, "SEEK: ... OK");
            return true;
        }
        ahead = target - current;
    }
    // Close ahead of the decoded position, decoding on is cheaper than a
    // jump (and keeps the decoder's state, so stepping frame by frame
    // never flushes).
    if (!(ahead >= 0.0 && ahead <= StaticParams::busyForwardSeekThreshold))
        avSeekStream(video, target, seekPoint, flags);

    SeekVideoPacketDelegate delegate(this, video, target, flags);
    try {
        for (;;) {
            if (const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> next = peekMessage()) xCommandDuringSeek(next);
            readPacket(delegate);
        }
    } catch (const Kolm::Error& error) {
        if (error.code() == 0) {
            xTrace(TraceSeek, "SEEK: ... OK");
            return true;
        }
        if (error.code() == Kolm::Error::OutOfRange) return false;
        throw;
    }
}

void AVReader::xCommandDuringSeek(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg) {
    auto* remote = dynamic_cast<RemoteMsg*>(msg.get());
    if (!remote) throw Kolm::errLogicAlgorithm("AVReader::avTryVideoSeek");
    // A stop or another seek makes this seek pointless: it is abandoned and
    // the command runs right after it. Anything else is answered at once
    // (the preparation this seek belongs to goes on).
    if (remote->action == NodeMsg::Stop || remote->action == NodeMsg::Seek) {
        m_keptCommand = msg;
        throw SeekAbandoned();
    }
    xHandleQueued(msg);
}

void AVReader::avSeekStream(AVDecoder* decoder, double target, double seekPoint, int flags) {
    AVFormatContext* format = m_context->formatContext();
    const AVStream* st = decoder->stream();
    const int64_t low = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const int64_t targetStamp = std::max(tsByTime(st, target), low);
    const int64_t pointStamp = std::max(tsByTime(st, seekPoint), low);
    const int index = decoder->streamIndex();

    int r;
    if (flags & SeekRanged) {
        r = avformat_seek_file(format, index, pointStamp, targetStamp, targetStamp, 0);
        if (r < 0 && !(flags & SeekStrict))
            r = avformat_seek_file(format, index, pointStamp, targetStamp, targetStamp, AVSEEK_FLAG_ANY);
        if (r < 0) throw Kolm::Error(1, "avformat_seek_file() failed");
    } else {
        r = av_seek_frame(format, index, pointStamp, AVSEEK_FLAG_BACKWARD);
        if (r < 0 && !(flags & SeekStrict)) r = av_seek_frame(format, index, pointStamp, AVSEEK_FLAG_ANY);
        if (r < 0) throw Kolm::Error(1, "av_seek_frame() failed");
    }
    m_containerSeeks.fetch_add(1, std::memory_order_relaxed);
    flushContext(target);
    // After a jump back to the beginning the first frame is the earliest
    // there is, even when it starts after the target.
    if (auto* video = dynamic_cast<AVDecoderVideo*>(decoder))
        video->setAtStreamStart(targetStamp <= low || (!(flags & SeekRanged) && pointStamp <= low));
}

}  // namespace Pelto
