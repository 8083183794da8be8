#include "foundation/runtime/SignalThread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/time/Timer.h"

namespace Kolm {

const int SignalThread::Signals[3] = {SIGHUP, SIGINT, SIGTERM};

namespace {

constexpr int PollSliceMs = 100;

// The pipe through which a signal that reached a thread with the signals
// still unblocked travels to the signal thread. Made once and never closed:
// a handler may run at any moment, even while the signal thread is being
// torn down, and must never write to a descriptor that was closed and
// handed out again.
int s_forwardRead = -1;
std::atomic<int> s_forwardWrite{-1};

// The dispositions found when the signals were caught, put back when the
// signal thread goes.
struct sigaction s_previous[3];

// One catchTermSignal at a time in this module.
std::mutex s_catchLock;

// The only code that runs in signal context: write() is async-signal-safe,
// and errno is kept for the interrupted code.
extern "C" void forwardSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int fd = s_forwardWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, &number, 1);  // a full pipe drops the repeat
        (void)ignored;
    }
    errno = saved;
}

sigset_t caughtSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : SignalThread::Signals) sigaddset(&set, signal);
    return set;
}

void makeForwardPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Error().lastSysErr(String("catchTermSignal: pipe2"));
    s_forwardRead = fds[0];
    s_forwardWrite.store(fds[1], std::memory_order_release);
}

// The owner's events and log for a received signal. The signal thread works
// on the Internals it was made for, which outlives it, rather than on this
// module's pointer, which shut-down clears before the thread ends.
// `fromThread`: called by the signal thread itself, which exists even
// before catchTermSignal has stored it.
void onTerm(Internals& owner, bool fromThread) {
    owner.out.printDebug(1, String(LatinConst("recv TERM_SIGNAL")));
    if (fromThread || owner.signalThread.load(std::memory_order_acquire)) owner.termEvent.Set();
}

void onHup(Internals& owner, bool fromThread) {
    if (fromThread || owner.signalThread.load(std::memory_order_acquire)) owner.hupEvent.Set();
}

}  // namespace

SignalThread::SignalThread(Internals& owner) : Thread(String(LatinConst("signal.thread")), 0), m_owner(owner) {
    const sigset_t set = caughtSet();
    m_signalFd.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (m_signalFd.get() < 0) throw Error().lastSysErr(String("catchTermSignal: signalfd"));
    run();
}

SignalThread::~SignalThread() {
    m_owner.termEvent.Set();
    waitExit(Infinity());
    // Back to what the host had; the pipe stays for a handler still running.
    for (int i = 0; i < 3; ++i) ::sigaction(Signals[i], &s_previous[i], nullptr);
}

int SignalThread::main() {
    const int termHandle = m_owner.termEvent.WH();
    while (true) {
        pollfd fds[3] = {{termHandle, POLLIN, 0}, {m_signalFd.get(), POLLIN, 0}, {s_forwardRead, POLLIN, 0}};
        const int ready = ::poll(fds, 3, PollSliceMs);
        if (ready < 0 && errno != EINTR && errno != EAGAIN) return 1;
        Thread::testStop();
        if (ready <= 0) continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(m_signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                xDispatch(static_cast<int>(info.ssi_signo));
        }
        if (fds[2].revents & POLLIN) {
            unsigned char numbers[16];
            ssize_t n;
            while ((n = ::read(s_forwardRead, numbers, sizeof numbers)) > 0)
                for (ssize_t i = 0; i < n; ++i) xDispatch(numbers[i]);
        }
        if (m_owner.termEvent.msgsInPipe()) return 0;
    }
}

void SignalThread::xDispatch(int signal) {
    if (signal == SIGHUP)
        onHup(m_owner, true);
    else
        onTerm(m_owner, true);
}

void catchTermSignal() {
    Internals* owner = Internals::internals;
    if (!owner) throw errObjectIsClosed("!Internals::internals");
    owner->cauchSigTerm();
}

void Internals::cauchSigTerm() {
    std::lock_guard<std::mutex> guard(s_catchLock);
    if (signalsCaught.load(std::memory_order_acquire)) return;

    // Blocked here first, so the threads this one starts from now on
    // (the signal thread too) inherit the mask.
    const sigset_t set = caughtSet();
    const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) throw Error().lastSysErr(String("catchTermSignal: pthread_sigmask"), rc);
    if (s_forwardWrite.load(std::memory_order_acquire) < 0) makeForwardPipe();

    auto* thread = new SignalThread(*this);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(SignalThread::Signals[i], &action, &s_previous[i]);
    signalThread.store(thread, std::memory_order_release);
    signalsCaught.store(true, std::memory_order_release);
}

void termSignal(int /*signal*/) {
    if (Internals* owner = Internals::internals) onTerm(*owner, false);
}

void hupSignal(int /*signal*/) {
    if (Internals* owner = Internals::internals) onHup(*owner, false);
}

}  // namespace Kolm
