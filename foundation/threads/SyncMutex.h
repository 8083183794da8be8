#pragma once

#include <pthread.h>

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Kolm {

// A recursive mutex: the owning thread may lock it again, and every Lock
// needs its Unlock. Locking is not a wait with a deadline: holders keep it
// only for short sections, so Lock blocks until it is free.
class KOLM_API syncMutexData {
public:
    syncMutexData();
    ~syncMutexData();

    syncMutexData(const syncMutexData&) = delete;
    syncMutexData& operator=(const syncMutexData&) = delete;

    void Lock();
    bool TryLock();  // false when another thread holds it
    void Unlock();

    // The condition waits of the semaphore and the simple event sleep on a
    // condition bound to this mutex. The condition measures its time-outs on
    // the monotonic clock, so a wall-clock step neither shortens nor
    // stretches a slice. Returns 0, ETIMEDOUT or another error number; the
    // mutex must be locked exactly once by the caller.
    static int initCondition(pthread_cond_t& condition);
    int waitCondition(pthread_cond_t& condition, double seconds);

private:
    pthread_mutex_t m_mutex;
};

// Shared handle to a recursive mutex: copies share one mutex.
class KOLM_API SyncMutex : public Ref<syncMutexData> {
public:
    SyncMutex() : Ref<syncMutexData>(new syncMutexData) {}
    SyncMutex(std::nullptr_t) {}  // NOLINT: an empty handle
    SyncMutex(const Ref<syncMutexData>& other) : Ref<syncMutexData>(other) {}  // NOLINT

    void Lock() const { xData().Lock(); }
    bool TryLock() const { return xData().TryLock(); }
    void Unlock() const { xData().Unlock(); }

private:
    syncMutexData& xData() const;
};

// Holds a mutex for the life of a scope, so no exit path leaves it locked.
class KOLM_API MutexLocker {
public:
    explicit MutexLocker(syncMutexData& mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
    explicit MutexLocker(const SyncMutex& mutex) : MutexLocker(*checked(mutex)) {}
    ~MutexLocker() { unlock(); }

    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    // Gives the mutex back before the scope ends.
    void unlock() {
        if (m_mutex) m_mutex->Unlock();
        m_mutex = nullptr;
    }

private:
    static syncMutexData* checked(const SyncMutex& mutex);
    syncMutexData* m_mutex;
};

}  // namespace Kolm
