#include "foundation/threads/SyncSimpleEvent.h"

#include <algorithm>
#include <cerrno>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

constexpr double SliceSeconds = 0.1;

}  // namespace

syncSimpleEventData::syncSimpleEventData(bool set) : m_state(set ? 1 : 0) {
    int rc = syncMutexData::initCondition(m_cond);
    if (rc != 0) throw Error().lastSysErr(String("syncSimpleEventData: Can't create condVar"), rc);
}

syncSimpleEventData::~syncSimpleEventData() { pthread_cond_destroy(&m_cond); }

// Every waiter is woken, not just one: the event is manual-reset, so all of
// them are entitled to return, and leaving the rest to notice at the end of
// their slice would cost them up to 0.1 s each.
void syncSimpleEventData::Set() {
    MutexLocker lock(m_mutex);
    m_state = 1;
    pthread_cond_broadcast(&m_cond);
}

// Nobody waits for a reset, so nobody is woken.
void syncSimpleEventData::Reset() {
    MutexLocker lock(m_mutex);
    m_state = 0;
}

bool syncSimpleEventData::Wait(const Timer& timer) { return xWait(timer, true); }

bool syncSimpleEventData::waitUnstoppable(const Timer& timer) { return xWait(timer, false); }

// The state is tested under the mutex right before every condition wait, so
// a Set between two slices is never missed (Set takes the same mutex).
bool syncSimpleEventData::xWait(const Timer& timer, bool stoppable) {
    MutexLocker lock(m_mutex);
    for (;;) {
        if (m_state) return true;
        uint64_t rest = timer.restTicks();
        if (rest == 0) return false;
        if (stoppable) Thread::testStop();
        int rc = m_mutex.waitCondition(m_cond, std::min(Timer::ticksToSec(rest), SliceSeconds));
        if (rc != 0 && rc != ETIMEDOUT) throw Error().lastSysErr(String("Can't get syncSimpleEventData"), rc);
    }
}

syncSimpleEventData& SyncSimpleEvent::xData() const {
    if (!get()) throw errObjectIsClosed("SyncSimpleEvent");
    return *get();
}

}  // namespace Kolm
