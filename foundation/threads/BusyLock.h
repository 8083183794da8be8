#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Export.h"

namespace Kolm {

class syncSimpleEventData;

// A very short critical section guarded by two atomic counters (waiters and
// busy) that belong to the guarded object, plus a manual-reset event shared
// by many such objects. Holders do only a few memory operations inside it,
// so one event for all of them is enough; an uncontended acquire costs two
// atomic increments and never touches the event. A contender never spins:
// it sleeps on the event until a holder releases.
//
// Used as a scope guard: the constructor acquires, the destructor releases.
class KOLM_API BusyLock {
public:
    BusyLock(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, syncSimpleEventData& event);
    ~BusyLock();

    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;

    static void acquire(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, syncSimpleEventData& event);
    static void release(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, syncSimpleEventData& event);

    // The event shared by all copy-on-write buffers of the process. Made on
    // first use and never destroyed, so buffers released by static
    // destructors late in process exit still find it.
    static syncSimpleEventData& bufferEvent();

    // The one lock under which every Ref of this module is created, released
    // and cast. Ref is a header template that hosts instantiate too, so the
    // counters and the event live here, behind exported calls.
    static void acquireRefLock();
    static void releaseRefLock();

private:
    std::atomic<int32_t>& m_waiters;
    std::atomic<int32_t>& m_busy;
    syncSimpleEventData& m_event;
};

}  // namespace Kolm
