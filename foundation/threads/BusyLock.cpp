#include "foundation/threads/BusyLock.h"

#include "foundation/files/Timer.h"
#include "foundation/threads/SyncSimpleEvent.h"

namespace Kolm {

namespace {

// Made on first use and never destroyed: Refs and buffers released by
// static destructors late in process exit still need them.
syncSimpleEventData& refEvent() {
    static syncSimpleEventData* event = new syncSimpleEventData(false);
    return *event;
}

std::atomic<int32_t> s_refWaiters{0};
std::atomic<int32_t> s_refBusy{0};

}  // namespace

BusyLock::BusyLock(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, syncSimpleEventData& event)
    : m_waiters(waiters), m_busy(busy), m_event(event) {
    acquire(m_waiters, m_busy, m_event);
}

BusyLock::~BusyLock() { release(m_waiters, m_busy, m_event); }

// The waiter count is raised before trying, and a release lowers busy
// before it reads the waiter count (both sequentially consistent), so a
// holder that releases while we are between a failed try and the wait
// always sees us and sets the event; a set event makes our wait return at
// once and we simply try again.
//
// Whoever takes the lock while others wait resets the event, so those
// others sleep until this holder's release sets it again instead of
// finding it still set and retrying in a loop.
void BusyLock::acquire(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, syncSimpleEventData& event) {
    waiters.fetch_add(1);
    if (busy.fetch_add(1) == 0) {
        if (waiters.fetch_sub(1) > 1) event.Reset();
        return;
    }
    for (;;) {
        busy.fetch_sub(1);
        // Uninterruptible: Ref releases and buffer copies run in destructors
        // and must not throw a stop request.
        event.waitUnstoppable(Infinity());
        if (busy.fetch_add(1) == 0) break;
    }
    waiters.fetch_sub(1);
    event.Reset();
}

void BusyLock::release(std::atomic<int32_t>& waiters, std::atomic<int32_t>& busy, syncSimpleEventData& event) {
    busy.fetch_sub(1);
    if (waiters.load() != 0) event.Set();
}

syncSimpleEventData& BusyLock::bufferEvent() {
    static syncSimpleEventData* event = new syncSimpleEventData(false);
    return *event;
}

void BusyLock::acquireRefLock() { acquire(s_refWaiters, s_refBusy, refEvent()); }

void BusyLock::releaseRefLock() { release(s_refWaiters, s_refBusy, refEvent()); }

}  // namespace Kolm
