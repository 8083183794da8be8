// The reader's seek machinery: attempt lists, container seeks and decoding
// forward to the frame that holds the target.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/pipeline/AVCache.h"
#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVReader.h"

namespace Pelto {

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

AVReader::SeekTries AVReader::seekLastResortAttempts(AVDecoderVideo* video, double target, double start,
                                                     bool permissive) {
    // Both lists reach back 5 s at most; a container without an index
    // (MPEG program streams) lands after the key frame the target needs
    // when groups are longer, and the decoder then shows nothing until the
    // next key frame, past the target. A second before the key frame
    // covers the demuxer's imprecise landing.
    const int32_t p = permissive ? SeekPermissive : 0;
    SeekTries tries;
    const double key = keyFrameBefore(video, target);
    if (std::isfinite(key)) tries.emplace_back(target, std::max(start, key - 1.0), p);
    for (double back = 15.0; target - back > start; back *= 2.0) tries.emplace_back(target, target - back, p);
    tries.emplace_back(target, start, p);
    return tries;
}

void AVReader::doSeek(double time, const Kolm::String& mode) {
    LocalCommandMsg stop(NodeMsg::Stop);
    postLocalMsg(stop);
    const bool permissive = mode.contains(Kolm::String("permissive"));
    m_seekCause = Kolm::Error();
    m_seekReachedEnd = false;

    if (AVDecoderVideo* video = videoDecoder()) {
        SeekTries tries = seekAttempts(time, video->startTime(), permissive);
        const double beforeKey = pointBeforeKeyFrame(video, time);
        if (std::isfinite(beforeKey))
            tries.insert(tries.begin(),
                         SeekTry(time, beforeKey, (permissive ? SeekPermissive : 0) | SeekStrict | SeekBeforeKey));
        if (executeSeek(video, tries, permissive)) return;
        SeekTries fallback = seekFallbackAttempts(time, video->startTime(), permissive);
        if (executeSeek(video, fallback, permissive)) return;
        SeekTries lastResort = seekLastResortAttempts(video, time, video->startTime(), permissive);
        if (executeSeek(video, lastResort, permissive)) return;
        throw xSeekFailure(time);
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
            // Later attempts mostly fail for the same reason, or for a
            // reason that follows from it: the first one is what the caller
            // needs to hear.
            if (m_seekCause.code() == 0) m_seekCause = error;
            if (xTracing(TraceSeek)) xTrace(TraceSeek, Kolm::String("SEEK: ... attempt failed : ") + error.formatMsg());
        }
    }
    if (!permissive) return false;

    const SeekTry* best = nullptr;
    for (const SeekTry& attempt : tries)
        if (std::isfinite(attempt.reached) && (!best || attempt.reached < best->reached)) best = &attempt;
    if (!best) return false;
    // Decoding on from where the last attempt ended cannot go back to
    // where the chosen one landed: this one always jumps.
    if (best != &tries.back()) xTryVideoSeek(video, best->target, best->seekPoint, best->flags, false);
    if (xTracing(TraceSeek))
        xTrace(TraceSeek, Kolm::String("SEEK: ... OK [Permissive] Delta %1 msec")
                              .a((best->reached - best->target) * 1000.0, ".6g"));
    return true;
}

Kolm::Error AVReader::xSeekFailure(double target) const {
    const Kolm::String where = Kolm::String("seek to %1 s failed").a(target, ".6g");
    if (m_seekCause.code() != 0) {
        Kolm::Error failure = m_seekCause;
        return failure.appendText(where);
    }
    // Every attempt read to the end of the file without a frame past its
    // landing point: the target lies beyond the last picture.
    if (m_seekReachedEnd) return Kolm::errOutOfRange(where + Kolm::String(": the stream ends before it"));
    return Kolm::Error(1, where + Kolm::String(": no attempt reached a frame holding it"));
}

bool AVReader::avTryVideoSeek(AVDecoderVideo* video, double target, double seekPoint, int flags) {
    return xTryVideoSeek(video, target, seekPoint, flags, true);
}

bool AVReader::xTryVideoSeek(AVDecoderVideo* video, double target, double seekPoint, int flags, bool mayDecodeOn) {
    if (xTracing(TraceSeek))
        xTrace(TraceSeek, Kolm::String("SEEK: try videoSeek(%1, %2, %3) ...... ")
                              .a(target, ".6g")
                              .a(seekPoint, ".6g")
                              .a(flags));
    const double current = video->lastFrameTime();
    double ahead = std::numeric_limits<double>::quiet_NaN();
    if (std::isfinite(current)) {
        const int order = AVCache::cmpFrameTime(target, current, video->lastDuration());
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
    bool decodeOn = mayDecodeOn && ahead >= 0.0 && ahead <= StaticParams::busyForwardSeekThreshold;
    if (mayDecodeOn && !decodeOn && ahead > 0.0) {
        // Further ahead, a jump pays only when it lands on a key frame after
        // the decoded position; landing on one the decoder has already
        // passed would decode the same pictures again (on a file with one
        // key frame: everything from the start, for every target).
        const double key = keyFrameBefore(video, (flags & SeekBeforeKey) ? target : seekPoint);
        decodeOn = key <= current + 1e-9;
        if (xTracing(TraceSeek))
            xTrace(TraceSeek, Kolm::String("SEEK: key frame before %1: %2%3")
                                  .a(seekPoint, ".6g")
                                  .a(key, ".6g")
                                  .a(decodeOn ? ", decoding on" : ""));
    }
    if (!decodeOn) avSeekStream(video, target, seekPoint, flags);

    SeekVideoPacketDelegate delegate(this, video, target, flags);
    const uint64_t passedBefore = video->framesPassed();
    try {
        for (;;) {
            if (const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> next = peekMessage()) xCommandDuringSeek(next);
            readPacket(delegate);
        }
    } catch (const Kolm::Error& error) {
        if (error.code() == 0) {
            // The end of the file with nothing decoded since the jump: it
            // landed after the last key frame; a jump further back may work.
            if (delegate.reachedEnd() && video->framesPassed() == passedBefore) {
                m_seekReachedEnd = true;
                return false;
            }
            xTrace(TraceSeek, "SEEK: ... OK");
            return true;
        }
        if (error.code() == Kolm::Error::OutOfRange) return false;
        throw;
    }
}

void AVReader::setKeyFrameTimes(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const std::lock_guard<std::mutex> lock(m_keyFramesMutex);
    m_keyFrameTimes = std::move(times);
}

double AVReader::keyFrameBefore(AVDecoderVideo* video, double seekPoint) {
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(seekPoint)) return unknown;
    {
        const std::lock_guard<std::mutex> lock(m_keyFramesMutex);
        if (!m_keyFrameTimes.empty()) {
            // A point a hair past a key frame's time (the same stamp
            // converted twice) still lands on it.
            const auto after = std::upper_bound(m_keyFrameTimes.begin(), m_keyFrameTimes.end(), seekPoint + 1e-9);
            return after == m_keyFrameTimes.begin() ? unknown : *(after - 1);
        }
    }

    // The container's index, only where it is known to list every key
    // frame: MP4/MOV and AVI read theirs from the file's header (all
    // samples, so an index that ends before the point was built while
    // reading: fragments, a missing idx1); Matroska loads its cues at the
    // first jump and until then lists only the clusters it has read. Other
    // demuxers (MPEG-PS and -TS) fill the index with resynchronisation
    // points found while reading or searching, not with key frames.
    // The stamps are decoding times in some demuxers (MP4, AVI) and
    // presentation times in others (Matroska); a key frame's decoding time
    // is never after its presentation time, so at worst a key frame a
    // reordering delay (a few frames) ahead of the position counts as
    // passed, which costs those few frames and never exactness.
    AVFormatContext* format = m_context->formatContext();
    const int index = video->streamIndex();
    if (!format || !format->iformat || !format->iformat->name || index < 0 || index >= int(format->nb_streams))
        return unknown;
    const char* name = format->iformat->name;
    const bool headerIndex = std::strncmp(name, "mov,", 4) == 0 || std::strcmp(name, "avi") == 0;
    const bool cues = std::strncmp(name, "matroska", 8) == 0;
    if (!headerIndex && !(cues && containerSeekCount() > 0)) return unknown;

    AVStream* st = format->streams[index];
    const int entries = avformat_index_get_entries_count(st);
    if (entries <= 0) return unknown;
    const int64_t low = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const int64_t stamp = std::max(tsByTime(st, seekPoint), low);
    if (headerIndex && avformat_index_get_entry(st, entries - 1)->timestamp < stamp) return unknown;
    const int found = av_index_search_timestamp(st, stamp, AVSEEK_FLAG_BACKWARD);
    if (found < 0) return unknown;
    const AVIndexEntry* entry = avformat_index_get_entry(st, found);
    if (!entry || !(entry->flags & AVINDEX_KEYFRAME)) return unknown;
    return timeByTS(st, entry->timestamp);
}

double AVReader::pointBeforeKeyFrame(AVDecoderVideo* video, double target) {
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    {
        const std::lock_guard<std::mutex> lock(m_keyFramesMutex);
        if (m_keyFrameTimes.empty()) return unknown;
    }
    // MPEG program and transport streams and raw MPEG video have no index:
    // a jump to the target searches the file for a time stamp before it
    // and lands inside the group, mostly after the key frame the target
    // needs (the decoder then shows nothing until the next key frame, past
    // the target). Containers with an index land on a key frame anyway,
    // and a point before the key frame would take them a whole group back.
    const AVFormatContext* format = m_context->formatContext();
    if (!format || !format->iformat || !format->iformat->name) return unknown;
    const char* name = format->iformat->name;
    if (std::strcmp(name, "mpeg") != 0 && std::strcmp(name, "mpegts") != 0 && std::strcmp(name, "mpegvideo") != 0)
        return unknown;
    const double key = keyFrameBefore(video, target);
    if (!std::isfinite(key)) return unknown;
    // The search compares decoding stamps, which run ahead of the key
    // frame's presentation stamp by the reordering delay; half a second
    // covers that and the search's own slack, and what lies between is
    // only read, not shown.
    return std::max(video->startTime(), key - StaticParams::beforeKeyFrameMargin);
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

    // Frames of a stream without any time stamps (a bare H.264 or HEVC
    // stream) are numbered from its start, and a search by time finds
    // nothing in it (FFmpeg reads the whole file looking, then gives up):
    // every jump goes back to the first byte. Before the first frame, a
    // stream the container knows no start of and that has neither an index
    // nor a frame table's key frames may be one.
    auto* video = decoder->type() == VideoDecoder ? static_cast<AVDecoderVideo*>(decoder) : nullptr;
    bool unstamped = video && video->numbersFramesFromStart();
    if (video && !unstamped && video->stampsUnknown() && avformat_index_get_entries_count(st) <= 0) {
        const std::lock_guard<std::mutex> lock(m_keyFramesMutex);
        unstamped = m_keyFrameTimes.empty();
    }
    if (unstamped) {
        // Ahead of the decoded position, decoding on reaches the target.
        if (video->knowsFrameNumber() && target >= video->lastFrameTime()) return;
        if (av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) < 0) throw Kolm::Error(1, "av_seek_frame() failed");
        m_containerSeeks.fetch_add(1, std::memory_order_relaxed);
        flushContext(video->startTime());
        return;
    }

    // A jump to the beginning aims a second before it: the start time is
    // the first picture shown, and in streams with reordering the key frame
    // it needs is stored (and found by a time-stamp search) before it.
    int64_t pointTry = pointStamp;
    if (pointStamp <= low && st->time_base.num > 0)
        pointTry = low - av_rescale_q(1, AVRational{1, 1}, st->time_base);

    int r;
    if (flags & SeekRanged) {
        r = avformat_seek_file(format, index, pointTry, targetStamp, targetStamp, 0);
        if (r < 0 && pointTry != pointStamp)
            r = avformat_seek_file(format, index, pointStamp, targetStamp, targetStamp, 0);
        if (r < 0 && !(flags & SeekStrict))
            r = avformat_seek_file(format, index, pointStamp, targetStamp, targetStamp, AVSEEK_FLAG_ANY);
        if (r < 0) throw Kolm::Error(1, "avformat_seek_file() failed");
    } else {
        r = av_seek_frame(format, index, pointTry, AVSEEK_FLAG_BACKWARD);
        if (r < 0 && pointTry != pointStamp) r = av_seek_frame(format, index, pointStamp, AVSEEK_FLAG_BACKWARD);
        if (r < 0 && !(flags & SeekStrict)) r = av_seek_frame(format, index, pointStamp, AVSEEK_FLAG_ANY);
        if (r < 0) throw Kolm::Error(1, "av_seek_frame() failed");
    }
    m_containerSeeks.fetch_add(1, std::memory_order_relaxed);
    flushContext(target);
}

}  // namespace Pelto
