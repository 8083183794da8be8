/*
 * Checks Thread, which runs a subclass's main() on its own thread; FnThread supplies main() as a
 * function so each test writes its body inline. The life cycle goes run, then waitExit, which
 * reaps the thread and clears its handle, then getExitCode, and then run again. terminate and
 * goRest stop a thread that does not end. The tests also check the exit code taken from main()'s
 * result or exception, the signal mask and stack size a new thread starts with, and Thread::sleep.
 */
#include "foundation/threads/Thread.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/SyncBatch.h"
#include "foundation/threads/SyncMutex.h"
#include "foundation/threads/SyncRWLock.h"
#include "foundation/threads/SyncSema.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

namespace {

// A thread whose body is given by the test.
class FnThread : public Thread {
public:
    explicit FnThread(std::function<int()> body, unsigned long stackSize = 0)
        : Thread(String("test.thread"), stackSize), m_body(std::move(body)) {}
    // The body belongs to this class, so the thread ends before it goes.
    ~FnThread() override { goRest(); }

protected:
    // Returns what the body returns; an exception thrown from the body ends the thread and is
    // turned into the exit code, as ExitCodeFromResultOrException shows.
    int main() override { return m_body(); }

private:
    std::function<int()> m_body;
};

// Returns the code getExitCode stores, ignoring its own result; getExitCode throws while the
// thread is running.
int exitCodeOf(const Thread& thread) {
    int code = 0;
    thread.getExitCode(code);
    return code;
}

// Runs call and returns the text of the Kolm::Error it throws, or "(no error)"; other exceptions
// pass through.
String textOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.text();
    }
    return String("(no error)");
}

}  // namespace

TEST(Thread, LifecycleRunWaitReapRunAgain) {
    SyncSimpleEvent release(false);
    std::atomic<bool> homeThread{false};
    FnThread thread([&] {
        // The body refers to thread, the object being initialised; it runs only after run(), by
        // which time the object is complete.
        homeThread = pthread_equal(Thread::getCurrentID(), thread.handle()) != 0;
        release.Wait(Infinity());
        return 7;
    });
    // 259 is the code reported before any run.
    EXPECT_EQ(exitCodeOf(thread), 259) << "before the first run";
    EXPECT_FALSE(thread.isRunning());

    thread.run();
    EXPECT_TRUE(thread.isRunning());
    EXPECT_STREQ(textOf([&] { thread.run(); }).c_str(), "Thread already run");
    int code = 0;
    // getExitCode throws while the thread runs, and code is left at -1.
    EXPECT_STREQ(textOf([&] { thread.getExitCode(code); }).c_str(), "Thread currently active");
    EXPECT_EQ(code, -1);
    try {
        thread.waitExit(Timer(0.0));
        FAIL() << "the thread is still running";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::Timeout);
        EXPECT_STREQ(e.text().c_str(), "Thread::waitExit");
    }

    release.Set();
    thread.waitExit(Timer(10.0));
    EXPECT_TRUE(homeThread) << "main() runs in the thread behind handle()";
    EXPECT_EQ(thread.handle(), pthread_t(0)) << "reaped";
    // The thread is already reaped, so a zero timer is enough.
    thread.waitExit(Timer(0.0));  // a second wait returns at once
    EXPECT_EQ(exitCodeOf(thread), 7);

    // release is manual-reset and still set, so the second run's body returns 7 straight away.
    thread.run();  // an ended, reaped thread runs again
    thread.waitExit(Timer(10.0));
    EXPECT_EQ(exitCodeOf(thread), 7);
}

// Whatever ends main() becomes the exit code: its result, the code of a
// thrown Kolm::Error, 6003 for an allocation failure and 1 for anything else.
TEST(Thread, ExitCodeFromResultOrException) {
    struct Case {
        std::function<int()> body;
        int code;
    } cases[] = {
        {[] { return 0; }, 0},
        {[] { return -5; }, -5},
        {[]() -> int { throw errTimeout(); }, 6004},
        {[]() -> int { throw Error(42, "custom"); }, 42},
        {[]() -> int { throw std::bad_alloc(); }, 6003},
        {[]() -> int { throw std::runtime_error("not ours"); }, 1},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh thread; its destructor's goRest finds it already ended.
        FnThread thread(c.body);
        thread.run();
        thread.waitExit(Timer(10.0));
        EXPECT_EQ(exitCodeOf(thread), c.code);
    }
}

TEST(Thread, StartsWithEverySignalBlocked) {
    sigset_t seen;
    sigemptyset(&seen);
    FnThread thread([&] {
        // With a null new set, pthread_sigmask only reads the current mask into seen.
        pthread_sigmask(SIG_BLOCK, nullptr, &seen);
        return 0;
    });
    thread.run();
    thread.waitExit(Timer(10.0));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) EXPECT_EQ(sigismember(&seen, sig), 1) << sig;
}

TEST(Thread, StackSizeIsApplied) {
    size_t size = 0;
    FnThread thread(
        [&] {
            pthread_attr_t attr;
            // pthread_getattr_np reads the attributes of the running thread; the size may come
            // back rounded up, hence GE below.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
            return 0;
        },
        4 << 20);
    thread.run();
    thread.waitExit(Timer(10.0));
    EXPECT_GE(size, size_t(4) << 20);
}

// A stopped thread leaves through its waits by unwinding: destructors run,
// locks are given back, and handlers that catch Kolm::Error don't keep it.
TEST(Thread, TerminateStopsAtTheNextWaitSlice) {
    SyncMutex mutex;
    std::atomic<bool> unwound{false};
    SyncSimpleEvent inside(false);
    struct Flag {
        std::atomic<bool>& flag;
        ~Flag() { flag = true; }
    };
    FnThread thread([&] {
        // Flag's destructor and the MutexLocker's run only if the thread unwinds out of its body.
        Flag flag{unwound};
        MutexLocker lock(mutex);
        SyncSema never(0);
        SyncEvent idle(false);
        inside.Set();
        // Both waits swallow every Kolm::Error and loop, so the stop must get past these handlers
        // to end the thread.
        for (;;) {
            try {
                never.Get(Infinity());
            } catch (const Error&) {
            }
            try {
                idle.Wait(Infinity());
            } catch (const Error&) {
            }
        }
        return 0;
    });
    thread.run();
    ASSERT_TRUE(inside.Wait(Timer(10.0)));
    Stopwatch watch;
    // terminate returns with the thread ended and reaped, within a slice of the request.
    thread.terminate(5);
    EXPECT_LT(watch.seconds(), waitbounds::Slice + waitbounds::Margin);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.handle(), pthread_t(0));
    EXPECT_EQ(exitCodeOf(thread), 5);
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(mutex.TryLock()) << "the stopped thread's lock was given back";
    mutex.Unlock();

    thread.run();  // a stop request does not outlive the run it stopped
    // terminate comes straight after run, without waiting for the body to start, and the code is
    // still the one given here.
    thread.terminate(6);
    EXPECT_EQ(exitCodeOf(thread), 6);
}

// Every kind of unlimited wait notices the stop request within a slice.
TEST(Thread, EveryWaitKindSeesTheStopRequest) {
    SyncSema sema(0);
    SyncSimpleEvent simple(false);
    SyncEvent pollable(false);
    SyncRWLock lock;
    // The main thread holds exclusive access for the whole loop, so the shared and exclusive cases
    // both block.
    ASSERT_TRUE(lock.GetExclusiveAccess(Infinity()));
    struct Case {
        const char* name;
        std::function<void()> wait;
    } cases[] = {
        {"semaphore", [&] { sema.Get(Infinity()); }},
        {"simple event", [&] { simple.Wait(Infinity()); }},
        {"pollable event", [&] { pollable.Wait(Infinity()); }},
        {"shared access", [&] { lock.GetShareAccess(Infinity()); }},
        {"exclusive access", [&] { lock.GetExclusiveAccess(Infinity()); }},
        {"event batch",
         [&] {
             pollfd entries[1];
             unsigned count = 1, index = 0;
             int handles[] = {pollable.WH()};
             EventBatchInit(entries, count, handles, 1);
             EventBatchWait(index, entries, count, Infinity());
         }},
        {"sleep", [] { Thread::sleep(Infinity()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncSimpleEvent entered(false);
        FnThread thread([&] {
            // entered is set just before the wait, so terminate may come a moment before the wait
            // starts; it must still be noticed within the bound.
            entered.Set();
            c.wait();
            return 0;
        });
        thread.run();
        ASSERT_TRUE(entered.Wait(Timer(10.0)));
        Stopwatch watch;
        thread.terminate(3);
        EXPECT_LT(watch.seconds(), waitbounds::Slice + waitbounds::Margin);
        EXPECT_EQ(exitCodeOf(thread), 3);
    }
    lock.FreeExclusiveAccess();
}

TEST(Thread, TerminateFromInsideAndOnAnIdleThread) {
    FnThread* self = nullptr;
    FnThread thread([&]() -> int {
        // self is set before run, so the body can stop its own thread; the return 0 is never
        // reached and the code is 9.
        self->terminate(9);
        return 0;
    });
    self = &thread;
    thread.run();
    thread.waitExit(Timer(10.0));
    EXPECT_EQ(exitCodeOf(thread), 9);

    // terminate on a thread that has already ended throws an Error whose text contains
    // "Thread::Terminate failed".
    EXPECT_NE(std::string(textOf([&] { thread.terminate(1); }).c_str()).find("Thread::Terminate failed"),
              std::string::npos);
}

// An orderly end gives the thread one second, then stops it with code 2.
TEST(Thread, GoRestStopsAThreadThatDoesNotEnd) {
    FnThread thread([] {
        for (;;) Thread::sleep(Infinity());
        return 0;
    });
    thread.run();
    Stopwatch watch;
    thread.goRest();
    double elapsed = watch.seconds();
    // goRest waits one second for the body, which never ends here, so the call takes at least 1.0
    // s and at most a slice and margin more.
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LE(elapsed, 1.0 + waitbounds::Slice + waitbounds::Margin);
    EXPECT_EQ(exitCodeOf(thread), 2);
}

TEST(Thread, SleepHonoursItsTimer) {
    Stopwatch watch;
    Thread::sleep(Timer(0.15));
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.15);
    Stopwatch zero;
    Thread::sleep(Timer(0.0));
    // A zero timer returns without a full slice of sleep.
    EXPECT_LT(zero.seconds(), waitbounds::Slice);
}

TEST(Thread, HostThreadsAreNeverAskedToStop) {
    // The test's own thread was not started by Thread, so no stop can be pending for it and
    // testStop does not throw.
    EXPECT_FALSE(Thread::stopRequested());
    EXPECT_NO_THROW(Thread::testStop());
}
