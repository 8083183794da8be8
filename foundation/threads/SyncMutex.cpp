/*
 * Wraps a recursive pthread mutex and turns failures into thrown `Error`s carrying the system
 * error number. It also gives the semaphore and simple event a condition variable timed on the
 * monotonic clock.
 */
#include "foundation/threads/SyncMutex.h"

#include <cerrno>
#include <ctime>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

[[noreturn]] void throwSys(const char* context, int err) { throw Error().lastSysErr(String(context), err); }

}  // namespace

syncMutexData::syncMutexData() {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) throwSys("Can't create mutex attr", rc);
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        throwSys("Can't setup mutex attr", rc);
    }
    rc = pthread_mutex_init(&m_mutex, &attr);
    // The attribute is released whether or not init succeeded.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throwSys("Can't create mutex", rc);
}

syncMutexData::~syncMutexData() { pthread_mutex_destroy(&m_mutex); }

void syncMutexData::Lock() {
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) throwSys("syncMutexData::Lock", rc);
}

bool syncMutexData::TryLock() {
    int rc = pthread_mutex_trylock(&m_mutex);
    if (rc == 0) return true;
    // Only EBUSY means held elsewhere; any other code is thrown.
    if (rc == EBUSY) return false;
    throwSys("syncMutexData::TryLock", rc);
}

// The unlock result is ignored, so this never throws.
void syncMutexData::Unlock() { pthread_mutex_unlock(&m_mutex); }

int syncMutexData::initCondition(pthread_cond_t& condition) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    // Must match the clock read in waitCondition, or the absolute deadline would be computed on
    // the wrong clock.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&condition, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

int syncMutexData::waitCondition(pthread_cond_t& condition, double seconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec rel{};
    Timer::timeSpecRelative(rel, seconds);
    timespec until{now.tv_sec + rel.tv_sec, now.tv_nsec + rel.tv_nsec};
    // Both nanosecond parts are below one second, so one carry suffices: 0.9 s + 0.3 s gives 1.2
    // s, stored as one more second and 0.2 s.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&condition, &m_mutex, &until);
}

syncMutexData& SyncMutex::xData() const {
    if (!get()) throw errObjectIsClosed("SyncMutex");
    return *get();
}

syncMutexData* MutexLocker::checked(const SyncMutex& mutex) {
    // Checked before the delegating constructor dereferences it.
    if (!mutex.get()) throw errObjectIsClosed("MutexLocker");
    return mutex.get();
}

}  // namespace Kolm
