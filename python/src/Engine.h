#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/interface/IPelto.h"
#include "foundation/files/Path.h"

namespace PeltoPy {

namespace py = pybind11;

// The one engine of the process, obtained on first use. Its own log and
// FFmpeg's messages stay quiet: a library must not write to the console of
// the program that imports it; failures reach Python as exceptions.
Pelto::IPelto& engine();

// A path as Python gives it (str, bytes or os.PathLike), in the file
// system's encoding, as open() would use it.
Kolm::Path toPath(const py::object& path);
// The same path as text, for messages and descriptions.
std::string pathText(const py::object& path);

// Raises KeyboardInterrupt (and whatever a signal handler raised) when a
// signal arrived; takes the GIL for the check, so it may be called from a
// stretch that released it.
void checkInterrupt();

// Runs `work` on a thread of its own while the caller waits without the
// GIL, looking for Ctrl-C every 50 ms: a long engine call (a scan, a seek
// that decodes from far back) is interrupted within a second. Interrupted,
// the caller raises KeyboardInterrupt at once and the work finishes on its
// own, its result dropped; `work` must therefore own or lock what it uses
// (the movies' lock makes the next call wait for it). Call with the GIL held.
template <class Work>
auto interruptible(Work work) -> decltype(work()) {
    using Result = decltype(work());
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<Result> result;
        std::exception_ptr failure;
    };
    auto shared = std::make_shared<Shared>();
    py::gil_scoped_release released;
    std::thread([shared, work = std::move(work)]() mutable {
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->result = std::move(result);
        shared->failure = failure;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(shared->lock);
    while (!shared->done.wait_for(hold, std::chrono::milliseconds(50), [&] { return shared->finished; })) {
        hold.unlock();
        checkInterrupt();
        hold.lock();
    }
    if (shared->failure) std::rethrow_exception(shared->failure);
    return std::move(*shared->result);
}

}  // namespace PeltoPy
