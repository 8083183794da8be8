#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Applet {

// The main thread's run loop. It runs tasks performed from any thread,
// delayed tasks (cancellable by target and name) and callbacks of watched
// descriptors. Sources of the application itself (files dropped on it) are
// only serviced by the application's own loop, not by a nested runMode(),
// so that a drop never re-enters code that is waiting for something else.
class RunLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    enum class Mode { Default, Application };

    // The loop of the main thread; the only one this platform has.
    static RunLoop& main();
    static RunLoop& current() { return main(); }

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs task on the loop's thread soon; callable from any thread.
    void perform(Task task);
    // Runs task after delay seconds unless cancelled first.
    void performAfter(double delaySeconds, Task task, const void* target = nullptr, std::string name = {});
    // Drops the pending delayed tasks of target registered under name.
    void cancelPerforms(const void* target, const std::string& name);

    // Calls callback(revents) on the loop's thread while fd reports one of
    // events. Returns an id for removeSource; callable from any thread.
    int addSource(int fd, short events, Mode mode, std::function<void(short)> callback);
    void removeSource(int id);

    // Runs the Default mode until something was handled, stop() was called or
    // the deadline passed. Returns false when it ran out of time.
    bool runMode(Clock::time_point deadline);
    // Runs every mode until keepGoing() turns false.
    void run(const std::function<bool()>& keepGoing);
    // Makes the innermost running runMode()/run() pass return.
    void stop();

private:
    struct Delayed {
        Clock::time_point when;
        uint64_t id;
        const void* target;
        std::string name;
        Task task;
    };
    struct Source {
        int id;
        int fd;
        short events;
        Mode mode;
        std::function<void(short)> callback;
    };

    // One pass: tasks that are due, then a wait for descriptors up to deadline.
    bool runOnce(Clock::time_point deadline, bool applicationSources);
    void wake();

    std::mutex mutex_; // guards performed_, delayed_ and sources_; never held while calling out
    std::vector<Task> performed_;
    std::vector<Delayed> delayed_;
    std::vector<Source> sources_;
    uint64_t nextDelayedId_ = 1;
    int nextSourceId_ = 1;
    int wakeFd_ = -1;
    std::atomic<bool> stopRequested_{false};
};

} // namespace Applet
