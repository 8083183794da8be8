#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/threads/SyncMutex.h"

namespace Kolm {

class Timer;

// A counting semaphore. Get takes one unit, waiting in slices of at most
// 0.1 s until one is free or the deadline passes; Release gives one back.
class KOLM_API syncSemaData {
public:
    explicit syncSemaData(unsigned initial);
    ~syncSemaData();

    syncSemaData(const syncSemaData&) = delete;
    syncSemaData& operator=(const syncSemaData&) = delete;

    // True when a unit was taken. Throws Thread::Stop when the calling
    // thread is asked to stop.
    bool Get(const Timer& timer);
    void Release();

private:
    pthread_cond_t m_cond;
    syncMutexData m_mutex;
    int32_t m_count;  // under m_mutex
};

// Shared handle to a semaphore: copies share one semaphore.
class KOLM_API SyncSema : public Ref<syncSemaData> {
public:
    explicit SyncSema(unsigned initial) : Ref<syncSemaData>(new syncSemaData(initial)) {}
    SyncSema(const Ref<syncSemaData>& other) : Ref<syncSemaData>(other) {}  // NOLINT

    bool Get(const Timer& timer) const { return xData().Get(timer); }
    void Release() const { xData().Release(); }

private:
    syncSemaData& xData() const;
};

}  // namespace Kolm
