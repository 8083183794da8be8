#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVCache.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "engine/pipeline/StaticParams.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// The video frame store from which the movie object hands frames to the
// host. Filled in the reader's thread; looked up from host threads.
class PELTO_API AVFrameCache : public AVFrameFilter, private AVCache {
public:
    class PELTO_API Entry : public AVCache::FrameEntry {
    public:
        Entry(double accessTime, double time, double duration, const Kolm::Ref<AVPictureHolder>& frame,
              int64_t index = -1)
            : FrameEntry(accessTime, time, duration), frame(frame), index(index) {}
        Kolm::Ref<AVPictureHolder> frame;
        int64_t index;  // the picture's number (FrameMsg::index); -1 unknown
    };

    AVFrameCache(AVNode* source, double cacheMin, double cacheMax, double cacheBackward);
    // Deletes the destinations first, then the entries.
    ~AVFrameCache() override;

    // The frame of the entry holding t, or null.
    Kolm::Ref<AVPictureHolder> cachedFrame(double t);
    // The frame numbered `index` (see FrameMsg::index), or null. The answer
    // to "frame N" is that picture or nothing: the entry covering N's time
    // may hold a neighbour (N lost to damage, stamps that stepped back).
    Kolm::Ref<AVPictureHolder> cachedFrameByIndex(int64_t index, double* time = nullptr,
                                                  double* duration = nullptr);
    // The end of the latest frame cached; NaN when the cache is empty.
    double cachedEnd();
    // The highest picture number inserted since the cache was last cleared;
    // -1 when none carried a number.
    int64_t highestIndex();
    // The time of the entry after the one holding t; -1 when no entry holds
    // t or it is the last.
    double nextFramePts(double t);
    // The first frame starting at or after t, with its time and duration;
    // null when there is none.
    Kolm::Ref<AVPictureHolder> firstFrameFrom(double t, double* time = nullptr, double* duration = nullptr);
    // Frames inserted so far; with waitForInsertion a host thread waits for
    // the reader to bring the next one.
    uint64_t insertions();
    // Waits until more than `seen` frames were inserted, at most `seconds`;
    // false on time-out.
    bool waitForInsertion(uint64_t seen, double seconds);
    // Number of cached frames.
    size_t frameCount() { return AVCache::size(); }

    // The cache queries the movie object and the tests need.
    using AVCache::cachedTime;
    using AVCache::cacheMax;
    using AVCache::cacheMin;
    using AVCache::cacheBackward;
    using AVCache::cmpFrameTime;
    using AVCache::isReadyForPlay;

    void onFlushContext(double time) override;
    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;

private:
    std::mutex m_insertMutex;
    std::condition_variable m_inserted;
    uint64_t m_insertions = 0;
    std::atomic<int64_t> m_highestIndex{-1};
};

}  // namespace Pelto
