#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/threads/SyncSimpleEvent.h"

namespace Kolm {

class Timer;

// Accepted for compatibility; threads run at the platform's default
// priority here.
enum TPriorityShift : int {
    PriorityIdle = -3,
    PriorityLowest = -2,
    PriorityBelowNormal = -1,
    PriorityNormal = 0,
    PriorityAboveNormal = 1,
    PriorityHighest = 2,
    PriorityTimeCritical = 3,
};

// Base class of every thread: derive, implement main() and call run().
//
// Forced stops are cooperative. terminate() records the exit code and a stop
// request; the thread notices it at the next slice of any wait of the
// foundation (events, semaphores, reader/writer locks, event batches,
// Thread::sleep), where the wait throws Thread::Stop. That exception unwinds
// main() like any other, so destructors run and no mutex stays locked, and
// the thread ends with the code given to terminate(). A thread that never
// waits is never stopped; terminate() then waits for main() to return.
//
// Derived classes must end their thread in their own destructor (goRest()
// or waitExit()): by the time ~Thread runs, the derived part main() uses is
// already gone.
class KOLM_API Thread {
public:
    // Thrown by the waits of a thread that is asked to stop. Deliberately not
    // a Kolm::Error, so that handlers which catch errors and carry on do not
    // swallow it. Every later wait of that thread throws it again.
    class KOLM_API Stop {
    public:
        explicit Stop(int code) : m_code(code) {}
        int code() const { return m_code; }

    private:
        int m_code;
    };

    static constexpr int StillActive = 259;  // exit code before the first end

    Thread(const String& name, unsigned long stackSize);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the native thread and returns once it has begun.
    void run();
    bool isRunning() const;
    // Waits for the end and reaps the native thread; errTimeout
    // "Thread::waitExit" when the timer runs out first.
    void waitExit(const Timer& timer);
    // Throws "Thread currently active" (and sets code to -1) while running.
    void getExitCode(int& code) const;
    // Stops the thread (see the class comment) and reaps it.
    void terminate(int code);
    // Orderly end: gives a running thread 1 s, then terminate(2).
    void goRest();

    static void sleep(const Timer& timer);
    void setPriority(TPriorityShift) {}
    void setAffinity(unsigned) {}

    static pthread_t getCurrentID();
    // The native thread while one is held (0 otherwise); compare it with
    // getCurrentID() to know whether code runs in this thread.
    pthread_t handle() const { return m_handle.load(std::memory_order_acquire); }
    const String& name() const { return m_name; }

    // True when the calling thread runs a Thread that has been asked to stop.
    static bool stopRequested();
    // Throws Thread::Stop when stopRequested(), unless an exception is
    // already unwinding the stack (a second one would end the process).
    // Every wait of the foundation calls this at each slice; long loops of
    // other components may call it too.
    static void testStop();

    static void* sync_thread_start_routine(void* self);

protected:
    virtual int main() = 0;

private:
    void xReap();

    String m_name;
    uint64_t m_stackSize;
    std::atomic<pthread_t> m_handle{0};
    SyncSimpleEvent m_exitEvent{true};
    SyncSimpleEvent m_startEvent{false};
    std::atomic<int32_t> m_exitCode{StillActive};
    std::atomic<bool> m_stop{false};
    std::atomic<int32_t> m_stopCode{0};
};

}  // namespace Kolm
