#include "foundation/threads/BusyLock.h"

namespace Kolm {

void BusyEvent::set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_cond.notify_all();
}

void BusyEvent::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

void BusyEvent::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_set; });
}

BusyLock::BusyLock(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, BusyEvent& event)
    : m_waiters(waiters), m_busy(busy), m_event(event) {
    acquire(m_waiters, m_busy, m_event);
}

BusyLock::~BusyLock() { release(m_waiters, m_busy, m_event); }

// The waiter count is raised before trying, so a holder that releases while
// we are between a failed try and the wait always sees us and sets the event;
// a set event makes our wait return at once and we simply try again.
void BusyLock::acquire(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, BusyEvent& event) {
    waiters.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        if (busy.fetch_add(1, std::memory_order_acquire) == 0) {
            // Others still registered will wait again after we reset; our
            // release sets the event for them.
            if (waiters.fetch_sub(1, std::memory_order_acq_rel) > 1) event.reset();
            return;
        }
        busy.fetch_sub(1, std::memory_order_acq_rel);
        event.wait();
    }
}

void BusyLock::release(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, BusyEvent& event) {
    busy.fetch_sub(1, std::memory_order_release);
    if (waiters.load(std::memory_order_acquire) != 0) event.set();
}

BusyEvent& BusyLock::bufferEvent() {
    static BusyEvent* event = new BusyEvent;
    return *event;
}

}  // namespace Kolm
