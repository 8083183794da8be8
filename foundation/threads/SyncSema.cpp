#include "foundation/threads/SyncSema.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

constexpr double SliceSeconds = 0.1;

}  // namespace

// The count is signed 32-bit; an initial value beyond it is clamped rather
// than read as a negative count that no Release could lift in practice.
syncSemaData::syncSemaData(unsigned initial) : m_count(static_cast<int32_t>(std::min<unsigned>(initial, INT32_MAX))) {
    int rc = syncMutexData::initCondition(m_cond);
    if (rc != 0) throw Error().lastSysErr(String("Can't create condVar"), rc);
}

// Destruction cannot report a failure (a destructor must not throw); a busy
// condition here means a waiter outlived the semaphore, which Ref ownership
// rules out.
syncSemaData::~syncSemaData() { pthread_cond_destroy(&m_cond); }

bool syncSemaData::Get(const Timer& timer) {
    MutexLocker lock(m_mutex);
    for (;;) {
        if (m_count > 0) {
            --m_count;
            return true;
        }
        uint64_t rest = timer.restTicks();
        if (rest == 0) return false;
        Thread::testStop();
        int rc = m_mutex.waitCondition(m_cond, std::min(Timer::ticksToSec(rest), SliceSeconds));
        if (rc != 0 && rc != ETIMEDOUT) throw Error().lastSysErr(String("Can't get semaphore"), rc);
    }
}

void syncSemaData::Release() {
    MutexLocker lock(m_mutex);
    if (m_count < INT32_MAX) ++m_count;
    pthread_cond_signal(&m_cond);
}

syncSemaData& SyncSema::xData() const {
    if (!get()) throw errObjectIsClosed("SyncSema");
    return *get();
}

}  // namespace Kolm
