/*
 * Checks SyncEvent, an event whose state is a token in a pipe. Set writes into the write end,
 * Reset drains the read end, and Wait polls the read end (WH) without reading, so other code can
 * poll that handle too. Copies of an event work on the same pipe, and the tests use that to set an
 * event from another thread. Further tests spawn a shell to check the pipe's descriptor flags, and
 * check the wait's deadline under timers and signals, a closed write end, and the term and hang-up
 * events that Kolm::init creates and Kolm::done removes.
 */
#include "foundation/threads/SyncEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/time/Timer.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

namespace {

// Bytes waiting in the read end, via FIONREAD; n starts at -1, which no real count can be, so a
// failed query does not look like an empty pipe.
int bytesInPipe(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Whether a program started now would inherit the descriptor: the shell
// tests for it in its own descriptor table.
bool childSees(int fd) {
    // The script tries /proc/self/fd first and /dev/fd as a fallback; the shell exits 0 only if
    // the descriptor is open in its own table.
    std::string script = "test -e /proc/self/fd/" + std::to_string(fd) + " || test -e /dev/fd/" + std::to_string(fd);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    pid_t pid = 0;
    // A failed spawn counts as seen, so when the probe cannot run the leak checks fail instead of
    // passing.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return true;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SyncEvent, AtMostOneTokenInThePipe) {
    SyncEvent event(false);
    EXPECT_FALSE(event.msgsInPipe());
    event.Set();
    event.Set();
    // Two Sets leave exactly 4 bytes, the size of one token.
    EXPECT_EQ(bytesInPipe(event.WH()), 4) << "a second Set adds nothing";
    EXPECT_TRUE(event.Wait(Timer(0.0)));
    EXPECT_TRUE(event.Wait(Timer(0.0))) << "waiting does not consume the token";
    event.Reset();
    EXPECT_EQ(bytesInPipe(event.WH()), 0);
    EXPECT_FALSE(event.msgsInPipe());
    event.Reset();  // resetting a reset event is harmless
    EXPECT_TRUE(SyncEvent(true).msgsInPipe());
}

TEST(SyncEvent, WaitHandleIsPollableByOthers) {
    SyncEvent event(false);
    pollfd entry{event.WH(), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);
    // The lambda captures a copy of the event, and the poll on the original's handle then reports
    // it ready, so both handles refer to one pipe.
    std::thread([copy = event] { copy.Set(); }).join();
    EXPECT_EQ(poll(&entry, 1, 0), 1);
}

TEST(SyncEvent, PipeEndsAreCloseOnExecAndNonBlocking) {
    SyncEvent event(false);
    for (int fd : {event.WH(), event.writeEnd()}) {
        EXPECT_GT(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_FALSE(childSees(fd)) << "descriptor " << fd << " leaked into a child";
    }
    int plain[2];
    ASSERT_EQ(pipe(plain), 0);
    // A plain pipe has no close-on-exec flag, so the probe must see it; this proves the probe
    // works before its negative answers are trusted.
    EXPECT_TRUE(childSees(plain[0])) << "the oracle sees an inherited descriptor";
    EXPECT_TRUE(syncEventData::setPipeFlags(plain[0]));
    EXPECT_FALSE(childSees(plain[0]));
    close(plain[0]);
    close(plain[1]);
    // On a closed descriptor setPipeFlags reports false rather than throwing.
    EXPECT_FALSE(syncEventData::setPipeFlags(plain[0])) << "a closed descriptor";
}

TEST(SyncEvent, BoundedWaitHonoursItsDeadline) {
    SyncEvent event(false);
    Stopwatch watch;
    EXPECT_FALSE(event.Wait(Timer(0.25)));
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.25);

    std::thread setter([copy = event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        copy.Set();
    });
    // The setter waits 20 ms, so this 5 s wait should return true long before its deadline.
    EXPECT_TRUE(event.Wait(Timer(5.0)));
    setter.join();
}

// Signals landing in the wait (poll returns EINTR) neither end it early nor
// turn it into success; once the deadline has passed it reports a time-out.
TEST(SyncEvent, InterruptedWaitReportsTimeOut) {
    struct sigaction action {};
    struct sigaction old {};
    // The handler does nothing, and sa_flags stays zero, so there is no SA_RESTART: each SIGUSR1
    // makes the waiter's poll fail with EINTR.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    SyncEvent event(false);
    std::atomic<bool> done{false};
    bool result = true;
    double elapsed = 0;
    std::thread waiter([&] {
        Stopwatch watch;
        result = event.Wait(Timer(0.3));
        elapsed = watch.seconds();
        done = true;
    });
    pthread_t target = waiter.native_handle();
    // A signal goes out every 5 ms for as long as the waiter runs, about 60 over the 0.3 s wait,
    // so the wait is interrupted many times before its deadline.
    while (!done) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    // Restores the previous SIGUSR1 action so later tests run with the process's original
    // handling.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(result);
    waitbounds::expectDeadlineHonoured(elapsed, 0.3);
}

TEST(SyncEvent, ClosedWriteEndRefusesSet) {
    SyncEvent event(false);
    int writeEnd = event.writeEnd();
    event.closeWriteEnd();
    EXPECT_EQ(event.writeEnd(), 0);
    EXPECT_EQ(fcntl(writeEnd, F_GETFD), -1) << "the write end is closed";
    try {
        event.Set();
        FAIL() << "Set without a write end";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::ObjectIsClosed);
    }
    event.Reset();  // reads end of file and stops
}

// The process's term and hang-up events live in the foundation's shared
// state: reset when it is made, gone with it.
TEST(SyncEvent, InternalsTermAndHangUpEvents) {
    // The first part expects the accessors to throw, so it needs a foundation that is not started.
    if (Internals::internals) GTEST_SKIP() << "another test left the foundation started";
    for (auto get : {&Kolm::termEvent, &Kolm::hupEvent}) {
        try {
            get();
            FAIL() << "no foundation started";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Error::ObjectIsClosed);
            EXPECT_STREQ(e.text().c_str(), "!Internals::internals");
        }
    }
    // init creates both events unset; after done, termEvent throws again.
    Kolm::init(true, Kolm::InterfaceVersion);
    SyncEvent& term = Kolm::termEvent();
    SyncEvent& hup = Kolm::hupEvent();
    EXPECT_NE(term.WH(), hup.WH());
    EXPECT_FALSE(term.msgsInPipe());
    EXPECT_FALSE(hup.msgsInPipe());
    hup.Set();
    EXPECT_TRUE(Kolm::hupEvent().Wait(Timer(0.0)));
    EXPECT_FALSE(term.Wait(Timer(0.0)));
    Kolm::done();
    EXPECT_THROW(Kolm::termEvent(), Error);
}
