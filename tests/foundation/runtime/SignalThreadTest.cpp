/*
 * Forks one child process per case; the child starts the foundation, catches the signals and
 * reports each stage as a line on a pipe that replaces its standard output. The parent reads those
 * lines and answers each with a signal. The child checks that SIGHUP sets only the hang-up event,
 * and that the term signal wakes a waiting thread, ends the signal thread and is logged from that
 * thread. It also checks that done() restores the default SIGTERM disposition. The parent checks
 * the exit status and looks for the "recv TERM_SIGNAL" log line. Each step waits at most 20 s, so
 * a lost signal fails the case instead of hanging it.
 */
#include "foundation/runtime/SignalThread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/time/Timer.h"
#include "tests/support/Thrown.h"

namespace {

using Kolm::Timer;

// Remembers which thread wrote the last log line: the log asks its clock
// for the time of every line, under the log's lock, in the writing thread.
class RecordingClock : public Kolm::OutLog::Clock {
public:
    // Records the calling thread before delegating to the base clock, so after a log line the
    // child can compare writer with the signal thread's handle.
    Kolm::TimeStamp now() const override {
        writer.store(pthread_self());
        return Kolm::OutLog::Clock::now();
    }
    // Mutable because now() is const, and atomic because the logging thread writes it while the
    // child's main thread reads it.
    mutable std::atomic<pthread_t> writer{0};
};

// Uses raw write(2) so each line reaches the pipe unbuffered, even though the child ends with
// _exit, which does not flush stdio.
void say(const std::string& line) {
    const std::string text = line + "\n";
    ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

// _exit ends the child without returning into its forked copy of the test runner; exit status 1 is
// what the parent's WEXITSTATUS check catches.
[[noreturn]] void fail(const std::string& why) {
    say("FAIL " + why);
    _exit(1);
}

// Polls `ready` until it holds or 20 s have passed.
template <class F>
bool within20s(F ready) {
    // A steady clock keeps wall-clock changes from stretching or cutting the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

// The child process: catches the signals, then reports each step on its
// standard output, which the parent reads and answers with signals. With
// `earlyThread` a thread that still has the signals unblocked exists before
// they are caught, so the kernel delivers the parent's signals to it.
[[noreturn]] void childMain(bool earlyThread) {
    // The early thread blocks on the read end of this pipe until the write end is closed after
    // done(), which wakes its poll and lets it be joined.
    int hold[2];
    if (::pipe(hold) != 0) fail("pipe");
    std::thread early;
    if (earlyThread) {
        early = std::thread([fd = hold[0]] {
            pollfd p{fd, POLLIN, 0};
            // Restarts poll when a delivered signal interrupts it with EINTR, so the thread stays
            // alive as a delivery target with the signals unblocked.
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
        });
    }

    // Before init the call must throw ObjectIsClosed; returning normally fails the child.
    try {
        Kolm::catchTermSignal();
        fail("catchTermSignal without a started foundation");
    } catch (const Kolm::Error& e) {
        if (e.code() != Kolm::Error::ObjectIsClosed) fail("wrong error before start-up");
    }
    Kolm::init(true, Kolm::InterfaceVersion);
    Kolm::out().setDebugLevel(1);
    Kolm::Ref<RecordingClock> clock(new RecordingClock);
    // The clock is installed before any signal, so writer ends up naming the thread that logs the
    // term signal's receipt.
    Kolm::out().setClock(clock);

    // A second call must keep the first signal thread: the pointer read after the first call must
    // still be stored after the second.
    Kolm::catchTermSignal();
    Kolm::SignalThread* thread = Kolm::Internals::internals->signalThread.load();
    Kolm::catchTermSignal();
    if (!thread || Kolm::Internals::internals->signalThread.load() != thread) fail("a second signal thread");
    struct sigaction installed {};
    ::sigaction(SIGTERM, nullptr, &installed);
    // The parent sends SIGHUP only after reading "ready", so the handlers are in place before any
    // signal arrives.
    say("ready");

    if (!Kolm::hupEvent().Wait(Timer(20.0))) fail("no hang-up event");
    // A hang-up must not show up on the term event.
    if (Kolm::termEvent().msgsInPipe()) fail("hang-up set the term event");
    Kolm::hupEvent().Reset();
    say("hup");

    std::atomic<bool> woke{false};
    // The waiter starts after "hup" is written, so the term signal may arrive before Wait begins;
    // the event has to stay set for Wait to return true.
    std::thread waiter([&] { woke = Kolm::termEvent().Wait(Timer(20.0)); });
    waiter.join();
    if (!woke) fail("a thread waiting for the term event did not wake");
    // Polled, because the signal thread may still be finishing after the event has been set.
    if (!within20s([&] { return !thread->isRunning(); })) fail("the signal thread did not end");
    if (!pthread_equal(clock->writer.load(), thread->handle())) fail("the log line was not written by the signal thread");
    say("term");

    Kolm::done();
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    if (after.sa_handler != SIG_DFL) fail("the disposition was not put back");
    ::close(hold[1]);
    if (early.joinable()) early.join();
    say("done");
    _exit(0);
}

// Reads the child's next line within 20 s ("" at its end or on time-out).
std::string nextLine(int fd, std::string& pending, std::string& all) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll loops back and recomputes the time left; once the
        // deadline has passed the function returns "".
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 means the child closed its end, normally because it exited.
        if (n <= 0) return "";
        pending.append(buf, static_cast<size_t>(n));
        all.append(buf, static_cast<size_t>(n));
    }
}

TEST(SignalThread, SignalsReachTheEventsThroughTheSignalThread) {
    struct Case {
        int termSignal;
        bool earlyThread;
    };
    // Each term signal is tried with and without the early thread, giving four children.
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.termSignal)) + (c.earlyThread ? ", thread started before" : ""));
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child sends its standard output into the pipe; childMain never returns, so the child
        // never runs the parent's code below.
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            childMain(c.earlyThread);
        }
        ::close(out[1]);
        std::string pending, all;
        std::string line;
        // Answer each step; the log line may come between the steps.
        auto expect = [&](const std::string& step) {
            // Skips log lines until the wanted step, a line starting with "FAIL", or "" at end or
            // time-out. For example, "FAIL no hang-up event" stops the loop, and EXPECT_EQ then
            // prints all of the child's output.
            while (!(line = nextLine(out[0], pending, all)).empty())
                if (line == step || line.rfind("FAIL", 0) == 0) break;
            EXPECT_EQ(line, step) << all;
        };
        expect("ready");
        ::kill(pid, SIGHUP);
        expect("hup");
        ::kill(pid, c.termSignal);
        expect("term");
        expect("done");
        ::close(out[0]);
        int status = 0;
        // Reaps the child without blocking; if it has not ended within 20 s it is killed and
        // reaped, so no zombie is left behind.
        if (!within20s([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child hung";
        }
        EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << all;
        EXPECT_NE(all.find("recv TERM_SIGNAL"), std::string::npos) << all;
    }
}

}  // namespace
