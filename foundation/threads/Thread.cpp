#include "foundation/threads/Thread.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

// The Thread whose main() runs on this native thread; null on threads the
// foundation did not start (a host's own threads are never asked to stop).
thread_local Thread* t_current = nullptr;

constexpr uint64_t SliceTicks = 100000;  // 100 ms

bool isSet(const SyncSimpleEvent& event, const Timer& timer) { return event->waitUnstoppable(timer); }

}  // namespace

Thread::Thread(const String& name, unsigned long stackSize) : m_name(name), m_stackSize(stackSize) {}

Thread::~Thread() {
    goRest();
    pthread_t handle = m_handle.exchange(0, std::memory_order_acq_rel);
    if (!handle) return;
    // Ended but not reaped: the thread has set its exit event and touches
    // nothing of ours any more, so joining returns at once. A thread that
    // could not be stopped (or a Thread deleted from its own main) is
    // detached instead of blocking here.
    if (!pthread_equal(handle, pthread_self()) && isSet(m_exitEvent, Timer(0.0)))
        pthread_join(handle, nullptr);
    else
        pthread_detach(handle);
}

void Thread::run() {
    if (!isSet(m_exitEvent, Timer(0.0))) throw Error("Thread already run");
    // A thread that ended without being reaped is reaped now, or its native
    // resources would never be given back.
    xReap();
    m_startEvent.Reset();
    m_stop.store(false, std::memory_order_release);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) throw Error().lastSysErr(String("Create thread failed"), rc);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // A stack size the platform refuses leaves its default in place.
    if (m_stackSize) pthread_attr_setstacksize(&attr, m_stackSize);
    pthread_t handle{};
    rc = pthread_create(&handle, &attr, &Thread::sync_thread_start_routine, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_handle.store(0, std::memory_order_release);
        throw Error().lastSysErr(String("Create thread failed"), rc);
    }
    m_handle.store(handle, std::memory_order_release);
    isSet(m_startEvent, Infinity());
}

void* Thread::sync_thread_start_routine(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    // Signals go to the process's other threads (the signal thread, when a
    // host runs one), never into the middle of a foundation thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    // Our own share of the exit event keeps it alive until we have set it,
    // even when the Thread object goes away right after that.
    SyncSimpleEvent exitEvent = self->m_exitEvent;
    self->m_handle.store(pthread_self(), std::memory_order_release);
    exitEvent.Reset();
    t_current = self;
    self->m_startEvent.Set();

    int code;
    try {
        code = self->main();
    } catch (const Error& e) {
        code = e.code();
    } catch (const Stop& stop) {
        code = stop.code();
    } catch (const std::bad_alloc&) {
        code = Error::MemAllocFailed;
    } catch (...) {
        // Any other escaping exception would end the whole process.
        code = Error::Default;
    }
    if (self->m_stop.load(std::memory_order_acquire)) code = self->m_stopCode.load(std::memory_order_acquire);
    self->m_exitCode.store(code, std::memory_order_release);
    t_current = nullptr;
    exitEvent.Set();
    return nullptr;
}

bool Thread::isRunning() const { return !isSet(m_exitEvent, Timer(0.0)); }

void Thread::waitExit(const Timer& timer) {
    if (!m_exitEvent.Wait(timer)) throw errTimeout("Thread::waitExit");
    xReap();
}

void Thread::xReap() {
    pthread_t handle = m_handle.exchange(0, std::memory_order_acq_rel);
    if (!handle) return;
    int rc = pthread_join(handle, nullptr);
    if (rc != 0 && rc != ESRCH) {
        Error error;
        error.lastSysErr(String("Thread::WaitExit failed: pthread_join returned"), rc);
        error << rc;
        throw error;
    }
}

void Thread::getExitCode(int& code) const {
    if (isRunning()) {
        code = -1;
        throw Error("Thread currently active");
    }
    code = m_exitCode.load(std::memory_order_acquire);
}

void Thread::terminate(int code) {
    pthread_t handle = m_handle.load(std::memory_order_acquire);
    if (!handle) throw Error().lastSysErr(String("Thread::Terminate failed"), ESRCH);
    m_stopCode.store(code, std::memory_order_release);
    m_stop.store(true, std::memory_order_release);
    // A thread cannot wait for itself: it stops here and now.
    if (pthread_equal(handle, pthread_self())) throw Stop(code);
    xReap();
    m_exitCode.store(code, std::memory_order_release);
    m_exitEvent.Set();
}

void Thread::goRest() {
    try {
        if (isSet(m_exitEvent, Timer(0.0))) return;
        pthread_t handle = m_handle.load(std::memory_order_acquire);
        if (handle && pthread_equal(handle, pthread_self())) return;
        if (isSet(m_exitEvent, Timer(1.0))) return;
        terminate(2);
    } catch (const Error&) {
        // An orderly end is best effort; the destructor must not throw.
    }
}

void Thread::sleep(const Timer& timer) {
    for (;;) {
        testStop();
        uint64_t rest = timer.restTicks();
        if (rest == 0) return;
        uint64_t slice = std::min(rest, SliceTicks);
        poll(nullptr, 0, static_cast<int>((slice + 999) / 1000));
    }
}

pthread_t Thread::getCurrentID() { return pthread_self(); }

bool Thread::stopRequested() { return t_current && t_current->m_stop.load(std::memory_order_acquire); }

void Thread::testStop() {
    if (stopRequested() && std::uncaught_exceptions() == 0) throw Stop(t_current->m_stopCode.load(std::memory_order_acquire));
}

}  // namespace Kolm
