#include "foundation/base/BusyLock.h"

namespace Kolm {

BusyLock::BusyLock(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy) : m_waiters(waiters), m_busy(busy) {
    acquire(m_waiters, m_busy);
}

BusyLock::~BusyLock() { release(m_waiters, m_busy); }

// busy is 1 while held. A contender registers in waiters before its first
// try and sleeps only while busy still reads 1, so a release that happens
// between a failed try and the sleep makes the sleep return at once. The
// release stores 0 before it reads waiters (both sequentially consistent):
// either it sees the contender and wakes it, or the contender's next try
// comes after the store and succeeds.
void BusyLock::acquire(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy) noexcept {
    if (busy.exchange(1) == 0) return;
    waiters.fetch_add(1);
    while (busy.exchange(1) != 0) busy.wait(1);
    waiters.fetch_sub(1);
}

void BusyLock::release(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy) noexcept {
    busy.store(0);
    if (waiters.load() != 0) busy.notify_one();
}

}  // namespace Kolm
