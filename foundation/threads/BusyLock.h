#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/Export.h"

namespace Kolm {

// A manual-reset event: set() wakes every waiter and stays set until reset().
// Contenders of a busy lock sleep on one of these instead of spinning.
class KOLM_API BusyEvent {
public:
    void set();
    void reset();
    void wait();  // returns once the event is set; no time-out

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = false;
};

// A very short critical section guarded by two atomic counters (waiters and
// busy) that belong to the guarded object, plus an event shared by many such
// objects. Holders do only a few memory operations inside it, so one event
// for all of them is enough, and an uncontended acquire costs two atomic
// increments and never touches the event's mutex.
//
// Used as a scope guard: the constructor acquires, the destructor releases.
class KOLM_API BusyLock {
public:
    BusyLock(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, BusyEvent& event);
    ~BusyLock();

    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;

    static void acquire(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, BusyEvent& event);
    static void release(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, BusyEvent& event);

    // The event shared by all copy-on-write buffers of the process. Made on
    // first use and never destroyed, so buffers released by static
    // destructors late in process exit still find it.
    static BusyEvent& bufferEvent();

private:
    std::atomic<int32_t>& m_waiters;
    std::atomic<int32_t>& m_busy;
    BusyEvent& m_event;
};

}  // namespace Kolm
