#include "engine/pipeline/AVFrameCache.h"

#include <chrono>
#include <limits>

#include "foundation/time/TimeStamp.h"
#include "foundation/time/Timer.h"

namespace Pelto {

AVFrameCache::AVFrameCache(AVNode* source, double cacheMin, double cacheMax, double cacheBackward)
    : AVFrameFilter("frameCacher", source), AVCache("videoCache", cacheMin, cacheMax, cacheBackward) {}

AVFrameCache::~AVFrameCache() {
    shutdown();
    clearCache();
}

Kolm::Ref<AVPictureHolder> AVFrameCache::cachedFrame(double t) {
    Kolm::Ref<Entry> entry = lookupCache(t).cast<Entry>();
    return entry ? entry->frame : Kolm::Ref<AVPictureHolder>();
}

Kolm::Ref<AVPictureHolder> AVFrameCache::cachedFrameByIndex(int64_t index, double* time, double* duration) {
    if (index < 0) return Kolm::Ref<AVPictureHolder>();
    // The cache holds a few seconds of frames at most: a walk is cheap.
    Cache cache(*this);
    for (const auto& [at, entry] : m_entries) {
        const auto* e = static_cast<const Entry*>(entry.get());
        if (e->index != index) continue;
        if (time) *time = e->time;
        if (duration) *duration = e->duration;
        return e->frame;
    }
    return Kolm::Ref<AVPictureHolder>();
}

double AVFrameCache::cachedEnd() {
    Cache cache(*this);
    if (m_entries.empty()) return std::numeric_limits<double>::quiet_NaN();
    return m_entries.rbegin()->second->end();
}

int64_t AVFrameCache::highestIndex() { return m_highestIndex.load(std::memory_order_acquire); }

double AVFrameCache::nextFramePts(double t) {
    Cache cache(*this);
    auto it = xFind(cache, t);
    if (it == m_entries.end() || ++it == m_entries.end()) return -1.0;
    return it->second->time;
}

Kolm::Ref<AVPictureHolder> AVFrameCache::firstFrameFrom(double t, double* time, double* duration) {
    Kolm::Ref<Entry> entry = lookupFirstFrom(t).cast<Entry>();
    if (!entry) return Kolm::Ref<AVPictureHolder>();
    if (time) *time = entry->time;
    if (duration) *duration = entry->duration;
    return entry->frame;
}

void AVFrameCache::onFlushContext(double) {
    clearCache();
    m_highestIndex.store(-1, std::memory_order_release);
}

uint64_t AVFrameCache::insertions() {
    const std::lock_guard<std::mutex> lock(m_insertMutex);
    return m_insertions;
}

bool AVFrameCache::waitForInsertion(uint64_t seen, double seconds) {
    std::unique_lock<std::mutex> lock(m_insertMutex);
    return m_inserted.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_insertions > seen; });
}

Kolm::Ref<AVPictureHolder> AVFrameCache::filterFrame(FrameMsg& msg) {
    if (!msg.frame) return Kolm::Ref<AVPictureHolder>();
    const Kolm::Ref<Controller> clock = controller();
    if (!clock) throw Kolm::errLogicAlgorithm("AVFrameCache::filterFrame: no controller");
    const double now = clock->now();
    const double t = msg.frameTime;
    double d = msg.frameDuration;

    if (msg.action == NodeMsg::Play) {
        // A frame that has only just been missed is better shown late than
        // not at all: it stays visible for its own duration past the clock.
        const double end = t + d;
        if (end < now && now < end + StaticParams::missingFrameSaveTime && !lookupCache(t)) {
            d = d + now - t;
            clock->trace(TraceDrops, Kolm::String("AVFrameCache SAVE drop frame. now = %1, pts = %2, new duration = %3")
                                         .a(now, ".6g")
                                         .a(t, ".6g")
                                         .a(d, ".6g"));
        }
    }

    // Frames a seek passes on its way to the target would fill the cache
    // with pictures nobody asked for (hundreds, on a long jump in a file
    // with sparse key frames): the target and what follows are kept.
    if (isPassedBySeek(msg)) return msg.frame;
    insertEntry(Kolm::Ref<FrameEntry>(new Entry(Kolm::TimeStamp::now().milleniumSec(), t, d, msg.frame, msg.index)));
    if (msg.index > m_highestIndex.load(std::memory_order_relaxed))
        m_highestIndex.store(msg.index, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> lock(m_insertMutex);
        ++m_insertions;
    }
    m_inserted.notify_all();

    switch (msg.action) {
        case NodeMsg::Prepare:
            if (isReadyForPlay(now)) {
                clock->trace(TraceCacheReady, Kolm::String("AVFrameCache is ready. last frame pts = %1").a(t, ".6g"));
                msg.setResult(Kolm::Error());
            } else {
                msg.setResult(Kolm::errPending());
            }
            sweepCacheWhileStopped(clock);
            break;
        case NodeMsg::Seek:
            sweepCacheWhileStopped(clock);
            break;
        case NodeMsg::Play: {
            // Back-pressure: the reader waits here, without the lock, while
            // the cache already reaches cacheMax ahead of the clock. That
            // bounds the memory and paces reading to playback; a panic ends
            // the wait with errInterrupted.
            const int64_t started = Kolm::Timer::tick();
            bool waited = false;
            while (isOverrunWhilePlaying(clock)) {
                waited = true;
                clock->pulseWait();
            }
            if (clock->isTracing(TraceDrops)) {
                Kolm::String waiting;
                if (waited)
                    waiting = Kolm::String("WAITING %1 msec")
                                  .a(Kolm::Timer::ticksToSec(Kolm::Timer::tick() - started) * 1000.0, ".6g");
                clock->trace(TraceDrops,
                             Kolm::String("video cache : %1, %2").a(cachedTime(clock) * 1000.0, ".6g").a(waiting));
            }
            sweepCacheWhilePlaying(clock);
            break;
        }
        default:
            throw Kolm::errLogicAlgorithm("AVFrameCache::filterFrame");
    }
    return msg.frame;
}

}  // namespace Pelto
