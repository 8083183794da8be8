/*
 * A poll()-based dispatcher fed by an eventfd and the registered descriptors. Any thread adds
 * tasks, delayed tasks or sources under mutex_ and then writes to the eventfd so that a waiting
 * poll() returns and the next pass sees the change. Each runOnce() pass first runs the tasks that
 * are due; only when there were none does it poll a snapshot of the sources, looking each one up
 * again by id before calling it without the lock held. runMode() repeats passes over Default
 * sources, and run() repeats passes over all sources while keepGoing() holds.
 */
#include "applet/platform/RunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace Applet {

RunLoop& RunLoop::main() {
    // Never destroyed: objects torn down at exit still remove their sources.
    static RunLoop* loop = new RunLoop;
    return *loop;
}

// A non-blocking counter: each write adds to it, and a single read drains it back to zero.
RunLoop::RunLoop() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() {
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

// Several wake-ups before the next read collapse into one readable event on wakeFd_.
void RunLoop::wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored; // a full counter is still a pending wake-up
}

void RunLoop::perform(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        performed_.push_back(std::move(task));
    }
    wake();
}

// A negative delay is clamped to zero, so performAfter(-2.0, t) makes t due on the very next pass.
void RunLoop::performAfter(double delaySeconds, Task task, const void* target, std::string name) {
    auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::max(0.0, delaySeconds)));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delayed_.push_back({when, nextDelayedId_++, target, std::move(name), std::move(task)});
    }
    wake();
}

// Only delayed tasks can be dropped. The defaults also match, so cancelPerforms(nullptr, "") drops
// every delayed task that was registered without a target.
void RunLoop::cancelPerforms(const void* target, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(delayed_, [&](const Delayed& d) { return d.target == target && d.name == name; });
}

int RunLoop::addSource(int fd, short events, Mode mode, std::function<void(short)> callback) {
    int id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextSourceId_++;
        sources_.push_back({id, fd, events, mode, std::move(callback)});
    }
    // A poll already in progress uses the old list; the wake-up ends it so that the next pass
    // watches the new descriptor.
    wake();
    return id;
}

void RunLoop::removeSource(int id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(sources_, [&](const Source& s) { return s.id == id; });
    }
    wake();
}

// stopRequested_ is atomic and wake() only writes to a descriptor, so stop() can be called from
// any thread.
void RunLoop::stop() {
    stopRequested_ = true;
    wake();
}

bool RunLoop::runOnce(Clock::time_point deadline, bool applicationSources) {
    // Tasks first: performed ones in order, then delayed ones that are due.
    std::vector<Task> tasks;
    Clock::time_point nextDue = deadline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping takes the whole queue at once; tasks that these tasks perform land in the fresh
        // performed_ and run on the next pass.
        tasks.swap(performed_);
        auto now = Clock::now();
        // The stable sort keeps tasks with equal due times in the order they were registered.
        std::stable_sort(delayed_.begin(), delayed_.end(),
                         [](const Delayed& a, const Delayed& b) { return a.when < b.when; });
        while (!delayed_.empty() && delayed_.front().when <= now) {
            tasks.push_back(std::move(delayed_.front().task));
            delayed_.erase(delayed_.begin());
        }
        if (!delayed_.empty())
            nextDue = std::min(nextDue, delayed_.front().when);
    }
    // A pass that ran tasks returns without polling, so ready descriptors wait for the next pass.
    if (!tasks.empty()) {
        for (auto& task : tasks)
            task();
        return true;
    }

    // Slot 0 is the wake-up descriptor; the placeholder 0 in ids keeps ids index-aligned with
    // polled.
    std::vector<pollfd> polled{{wakeFd_, POLLIN, 0}};
    std::vector<int> ids{0};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Source& s : sources_)
            if (s.mode == Mode::Default || applicationSources) {
                polled.push_back({s.fd, s.events, 0});
                ids.push_back(s.id);
            }
    }
    // Example: with 250 ms left, clamp(251, 0, 100) gives a 100 ms wait. With 0.4 ms left, the
    // cast truncates to 0 and the +1 waits 1 ms instead of spinning at 0. A past deadline gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - Clock::now()).count();
    // Waits are sliced so that a deadline is seen even if a wake-up is missed.
    int timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 100));
    int ready = poll(polled.data(), polled.size(), timeout);
    // Both a timeout and an error such as EINTR count as nothing handled.
    if (ready <= 0)
        return false;
    bool handled = false;
    // Draining the counter lets the next poll block again.
    if (polled[0].revents) {
        uint64_t count;
        ssize_t ignored = read(wakeFd_, &count, sizeof count);
        (void)ignored;
    }
    for (size_t i = 1; i < polled.size(); ++i) {
        if (!polled[i].revents)
            continue;
        std::function<void(short)> callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.id == ids[i]; });
            if (it == sources_.end())
                continue; // removed by an earlier callback of this pass
            callback = it->callback;
        }
        // The callback runs unlocked, so it may add or remove sources or perform tasks.
        callback(polled[i].revents);
        handled = true;
    }
    // A pass that only consumed a wake-up returns false, so runMode() keeps looping.
    return handled;
}

bool RunLoop::runMode(Clock::time_point deadline) {
    for (;;) {
        if (stopRequested_.exchange(false))
            return true;
        // runMode() never services Application sources.
        if (runOnce(deadline, false)) {
            // A stop asked for by what was just handled has been served by returning.
            stopRequested_ = false;
            return true;
        }
        // The deadline is checked after the pass, so a deadline that has already passed still gets
        // one pass.
        if (Clock::now() >= deadline)
            return false;
    }
}

void RunLoop::run(const std::function<bool()>& keepGoing) {
    while (keepGoing()) {
        // stop() only cuts the current pass short here; whether run() goes on is decided by
        // keepGoing().
        stopRequested_ = false;
        runOnce(Clock::now() + std::chrono::seconds(1), true);
    }
}

} // namespace Applet
