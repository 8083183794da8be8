#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/threads/SyncMutex.h"

namespace Kolm {

class Timer;

// A manual-reset event that cannot be polled: once set it stays set, and
// every waiter returns, until it is reset. Waits sleep on a condition in
// slices of at most 0.1 s, so a deadline is met within a slice and a stop
// request to the waiting thread is seen.
class KOLM_API syncSimpleEventData {
public:
    explicit syncSimpleEventData(bool set = false);
    ~syncSimpleEventData();

    syncSimpleEventData(const syncSimpleEventData&) = delete;
    syncSimpleEventData& operator=(const syncSimpleEventData&) = delete;

    void Set();
    void Reset();
    // True when the event is (or becomes) set before the deadline; the state
    // is not consumed. Throws Thread::Stop when the calling thread is asked
    // to stop.
    bool Wait(const Timer& timer);
    // The same wait without the stop test, for callers that must not throw
    // (lock acquisition inside destructors, the thread's own bookkeeping).
    bool waitUnstoppable(const Timer& timer);

private:
    bool xWait(const Timer& timer, bool stoppable);

    pthread_cond_t m_cond;
    syncMutexData m_mutex;
    int32_t m_state;  // 0 reset, 1 set; read and written under m_mutex
};

// Shared handle to a simple event: copies share one event.
class KOLM_API SyncSimpleEvent : public Ref<syncSimpleEventData> {
public:
    explicit SyncSimpleEvent(bool set = false) : Ref<syncSimpleEventData>(new syncSimpleEventData(set)) {}
    SyncSimpleEvent(std::nullptr_t) {}  // NOLINT: an empty handle
    SyncSimpleEvent(const Ref<syncSimpleEventData>& other) : Ref<syncSimpleEventData>(other) {}  // NOLINT

    void Set() const { xData().Set(); }
    void Reset() const { xData().Reset(); }
    bool Wait(const Timer& timer) const { return xData().Wait(timer); }

    // Drops this handle's share; the event goes with the last one.
    void forceClose() { release(); }

private:
    syncSimpleEventData& xData() const;
};

}  // namespace Kolm
