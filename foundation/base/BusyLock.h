#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/Export.h"

namespace Kolm {

// A very short critical section guarded by two atomic counters (waiters and
// busy) that belong to the guarded object. Holders do only a few memory
// operations inside it; an uncontended acquire is one exchange. A contender
// never spins on the CPU: it sleeps on the lock's own busy word (an atomic
// wait, a futex underneath) until a holder releases it.
//
// Each lock sleeps on its own word, so releases of one lock can never be
// mistaken for, or erase, the wake-up of another.
//
// Used as a scope guard: the constructor acquires, the destructor releases.
class KOLM_API BusyLock {
public:
    BusyLock(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy);
    ~BusyLock();

    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;

    static void acquire(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy) noexcept;
    static void release(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy) noexcept;

private:
    std::atomic<int32_t>& m_waiters;
    std::atomic<int32_t>& m_busy;
};

}  // namespace Kolm
