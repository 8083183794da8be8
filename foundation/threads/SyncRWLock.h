#pragma once

#include <pthread.h>

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Kolm {

class Timer;

// A reader/writer lock: many shared holders or one exclusive holder; not
// recursive. Timed requests wait in slices of at most 0.1 s, so a deadline
// is met within a slice and a stop request to the waiting thread is seen.
class KOLM_API syncRWLockData {
public:
    syncRWLockData();
    ~syncRWLockData();

    syncRWLockData(const syncRWLockData&) = delete;
    syncRWLockData& operator=(const syncRWLockData&) = delete;

    // True when the access was granted before the deadline. Both throw
    // Thread::Stop when the calling thread is asked to stop.
    bool GetShareAccess(const Timer& timer);
    void FreeShareAccess();
    bool GetExclusiveAccess(const Timer& timer);
    void FreeExclusiveAccess();

private:
    bool xGet(const Timer& timer, bool exclusive);

    pthread_rwlock_t m_lock;
};

// Shared handle to a reader/writer lock: copies share one lock.
class KOLM_API SyncRWLock : public Ref<syncRWLockData> {
public:
    SyncRWLock() : Ref<syncRWLockData>(new syncRWLockData) {}
    SyncRWLock(std::nullptr_t) {}  // NOLINT: an empty handle
    SyncRWLock(const Ref<syncRWLockData>& other) : Ref<syncRWLockData>(other) {}  // NOLINT

    bool GetShareAccess(const Timer& timer) const { return xData().GetShareAccess(timer); }
    void FreeShareAccess() const { xData().FreeShareAccess(); }
    bool GetExclusiveAccess(const Timer& timer) const { return xData().GetExclusiveAccess(timer); }
    void FreeExclusiveAccess() const { xData().FreeExclusiveAccess(); }

private:
    syncRWLockData& xData() const;
};

// Shared access for the life of a scope; errTimeout "ReadLocker.lock" when
// it is not granted before the deadline.
class KOLM_API ReadLocker {
public:
    ReadLocker(syncRWLockData& lock, const Timer& timer);
    ~ReadLocker() { m_lock.FreeShareAccess(); }

    ReadLocker(const ReadLocker&) = delete;
    ReadLocker& operator=(const ReadLocker&) = delete;

private:
    syncRWLockData& m_lock;
};

// Exclusive access for the life of a scope; errTimeout "WriteLocker.lock"
// when it is not granted before the deadline.
class KOLM_API WriteLocker {
public:
    WriteLocker(syncRWLockData& lock, const Timer& timer);
    ~WriteLocker() { m_lock.FreeExclusiveAccess(); }

    WriteLocker(const WriteLocker&) = delete;
    WriteLocker& operator=(const WriteLocker&) = delete;

private:
    syncRWLockData& m_lock;
};

}  // namespace Kolm
