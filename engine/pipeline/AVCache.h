#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "engine/pipeline/Controller.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/threads/SyncMutex.h"

namespace Pelto {

// A time-indexed store of frames shared between the reader's thread, which
// fills and sweeps it, and host threads, which look frames up for display.
// Its thresholds decide when playback may start (cacheMin ahead of the
// clock), when the reader must wait (cacheMax ahead) and which frames go.
class PELTO_API AVCache {
public:
    // One cached frame. The frame cache and the audio player derive their
    // own entries, which add the payload.
    class PELTO_API FrameEntry {
    public:
        FrameEntry(double accessTime, double time, double duration)
            : accessTime(accessTime), time(time), duration(duration) {}
        virtual ~FrameEntry() = default;

        double end() const { return time + duration; }

        double accessTime;  // wall clock (millennium seconds) of the last insertion
        double time;        // seconds
        double duration;    // seconds
    };

    using Entries = std::map<double, Kolm::Ref<FrameEntry>>;

    // The held mutex and the cache: proof for the internal look-ups that the
    // caller holds the lock.
    class PELTO_API Cache {
    public:
        explicit Cache(AVCache& cache) : locker(cache.mutex), cache(cache) {}
        Kolm::MutexLocker locker;
        AVCache& cache;
    };

    AVCache(const Kolm::String& name, double cacheMin, double cacheMax, double cacheBackward);
    virtual ~AVCache();

    AVCache(const AVCache&) = delete;
    AVCache& operator=(const AVCache&) = delete;

    // Stores the entry under its time. An entry already stored at exactly
    // that time is replaced only by a longer one; either way the stored
    // entry's access time becomes now.
    void insertEntry(const Kolm::Ref<FrameEntry>& entry);
    // The entry holding t, or null.
    Kolm::Ref<FrameEntry> lookupCache(double t);
    // The first entry starting at or after t (within the containment
    // tolerance), or null.
    Kolm::Ref<FrameEntry> lookupFirstFrom(double t);
    // Whether at least cacheMin seconds are cached from t on.
    bool isReadyForPlay(double t);
    // Seconds cached ahead of the clock; -1 - now when nothing is.
    double cachedTime(const Kolm::Ref<Controller>& controller);
    // Whether the running clock already has cacheMax seconds cached ahead.
    bool isOverrunWhilePlaying(const Kolm::Ref<Controller>& controller);
    // The end of the forward scan from t with the horizon cacheMax; -1 for
    // nothing.
    double contiguousCacheTime(Cache& cache, double t);
    // While the clock runs: drops what the clock passed more than
    // cacheBackward ago and what lies more than cacheMax ahead.
    void sweepCacheWhilePlaying(const Kolm::Ref<Controller>& controller);
    // While stopped: keeps the most recently used frames up to a budget of
    // cacheMax + cacheBackward seconds, trimming the cache from its ends and
    // sparing cacheMin around the clock.
    void sweepCacheWhileStopped(const Kolm::Ref<Controller>& controller);
    void clearCache();

    // Number of entries.
    size_t size();

    // 0 when the frame [start, start + duration) holds t, -1 when t lies
    // before it, 1 when t lies at or after its end.
    static int32_t cmpFrameTime(double t, double start, double duration);

    double cacheMin() const { return m_cacheMin; }
    double cacheMax() const { return m_cacheMax; }
    double cacheBackward() const { return m_cacheBackward; }
    const Kolm::String& cacheName() const { return m_name; }

protected:
    // The lock-holding internals; the public operations wrap them.
    Kolm::Ref<FrameEntry> xLookup(Cache& cache, double t) const;
    Entries::const_iterator xFind(Cache& cache, double t) const;
    // The forward scan from t with horizon h: the end it reaches, or false
    // for "nothing".
    bool xScan(Cache& cache, double t, double h, double& end) const;
    void xTrace(const Kolm::Ref<Controller>& controller, int bits, const Kolm::String& text) const;

    double m_cacheMin;
    double m_cacheMax;
    double m_cacheBackward;
    Entries m_entries;
    // The longest duration inserted since the last clear: how far back a
    // look-up has to walk for an entry reaching over its time.
    double m_longest = 0.0;
    Kolm::syncMutexData mutex;
    Kolm::String m_name;
};

}  // namespace Pelto
