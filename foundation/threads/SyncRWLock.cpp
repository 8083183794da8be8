#include "foundation/threads/SyncRWLock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

constexpr uint64_t SliceTicks = 100000;  // 0.1 s

// The platform's timed lock takes an absolute wall-clock time. Only one
// slice is measured on it; the deadline itself is the monotonic Timer, so a
// wall-clock step can at worst lengthen or shorten one slice.
timespec wallClockIn(uint64_t ticks) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += static_cast<time_t>(ticks / 1000000);
    at.tv_nsec += static_cast<long>(ticks % 1000000) * 1000;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

}  // namespace

syncRWLockData::syncRWLockData() {
    int rc = pthread_rwlock_init(&m_lock, nullptr);
    if (rc != 0) throw Error().lastSysErr(String("Can't create syncRWLockData()"), rc);
}

syncRWLockData::~syncRWLockData() { pthread_rwlock_destroy(&m_lock); }

bool syncRWLockData::GetShareAccess(const Timer& timer) { return xGet(timer, false); }

bool syncRWLockData::GetExclusiveAccess(const Timer& timer) { return xGet(timer, true); }

void syncRWLockData::FreeShareAccess() { pthread_rwlock_unlock(&m_lock); }

void syncRWLockData::FreeExclusiveAccess() { pthread_rwlock_unlock(&m_lock); }

// A timed platform lock sleeps until the lock is free or the slice ends, so
// a waiter gets the lock as soon as it is released instead of retrying on a
// fixed period.
bool syncRWLockData::xGet(const Timer& timer, bool exclusive) {
    int rc = exclusive ? pthread_rwlock_trywrlock(&m_lock) : pthread_rwlock_tryrdlock(&m_lock);
    while (rc == EBUSY || rc == ETIMEDOUT) {
        uint64_t rest = timer.restTicks();
        if (rest == 0) return false;
        Thread::testStop();
        timespec until = wallClockIn(std::min(rest, SliceTicks));
        rc = exclusive ? pthread_rwlock_timedwrlock(&m_lock, &until) : pthread_rwlock_timedrdlock(&m_lock, &until);
    }
    if (rc == 0) return true;
    throw Error().lastSysErr(String(exclusive ? "Can't get RWLock for write" : "Can't get RWLock for read"), rc);
}

syncRWLockData& SyncRWLock::xData() const {
    if (!get()) throw errObjectIsClosed("SyncRWLock");
    return *get();
}

ReadLocker::ReadLocker(syncRWLockData& lock, const Timer& timer) : m_lock(lock) {
    if (!m_lock.GetShareAccess(timer)) throw errTimeout("ReadLocker.lock");
}

WriteLocker::WriteLocker(syncRWLockData& lock, const Timer& timer) : m_lock(lock) {
    if (!m_lock.GetExclusiveAccess(timer)) throw errTimeout("WriteLocker.lock");
}

}  // namespace Kolm
