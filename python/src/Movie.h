#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/interface/IFrameIndex.h"
#include "engine/interface/IMediaFile.h"
#include "foundation/base/Ref.h"
#include "python/src/FrameArray.h"

namespace PeltoPy {

namespace py = pybind11;

// A movie opened for Python: frames by number or time as NumPy arrays, in
// order or in any order, and its sound. Calls from several Python threads
// take turns on the movie (the lock), and no engine call runs with the GIL
// held.
class Movie {
public:
    Movie(const py::object& path, bool exact, const std::string& format);
    ~Movie();
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    void close();
    bool closed() const;

    int64_t length() const { return m_count; }
    const std::string& path() const { return m_pathText; }
    const char* format() const { return formatName(m_format); }
    bool exact() const { return m_exact; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    double fps() const { return m_fps; }

    // Frame i (negative counts from the end).
    py::array frame(int64_t index);
    // The frame that shows at stream time t.
    py::array frameAt(double time);
    int64_t indexAt(double time);
    double frameTime(int64_t index);
    // Every frame asked for, in the order asked, in one (N, ...) array.
    py::array framesAt(const std::vector<int64_t>& indices);
    py::array framesAtTimes(const std::vector<double>& times);
    // The sound between two stream times as (samples, channels) float32
    // and the sample rate.
    std::pair<py::array, int> sound(std::optional<double> start, std::optional<double> end);
    py::object info();

    // Resolves a Python index (negative from the end) to a frame number.
    int64_t resolve(int64_t index) const;
    // Frame n as an array; `inOrder` for the iterator's steps.
    py::array load(int64_t n, bool inOrder);

private:
    // The movie for an engine call; an error once closed. Call with the
    // lock held.
    Pelto::IMovieFile& xMovie() const;
    static Kolm::Ref<Pelto::IMovieFile> xOpen(const Kolm::Path& where, const std::string& options,
                                              const std::string& name);
    // interruptible() for work that uses this movie: the movie is not
    // destroyed (the destructor waits) while work left behind by an
    // interrupted call still runs.
    template <class Work>
    auto xInterruptible(Work work) -> decltype(work());

    // Work running on helper threads; shared with them, so it outlives the
    // movie if need be.
    struct Flight {
        std::mutex lock;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<Flight> m_flight = std::make_shared<Flight>();
    Kolm::Ref<Pelto::IFrame> xLoad(int64_t n, bool inOrder, bool* converted);

    std::string m_pathText;
    py::object m_pathObject;
    bool m_exact;
    ArrayFormat m_format;
    mutable std::mutex m_lock;
    Kolm::Path m_where;
    std::string m_options;
    Kolm::Ref<Pelto::IMovieFile> m_movie;    // frames by number and time
    Kolm::Ref<Pelto::IMovieFile> m_inOrder;  // iteration, decoding ahead
    Kolm::Ref<Pelto::IFrameIndex> m_index;
    int64_t m_count = 0;
    int m_width = 0;
    int m_height = 0;
    double m_fps = 0;
    double m_start = 0;
    py::object m_info;
};

// `for frame in movie` and movie.frames(...): frame numbers start, start +
// step, ... before stop, decoded in order.
class FrameIterator {
public:
    FrameIterator(py::object movie, int64_t start, int64_t stop, int64_t step)
        : m_owner(std::move(movie)), m_next(start), m_stop(stop), m_step(step) {}

    py::array next();
    int64_t remaining() const;

private:
    py::object m_owner;  // keeps the movie open while the iterator lives
    int64_t m_next;
    int64_t m_stop;
    int64_t m_step;
};

void registerMovie(py::module_& module);

}  // namespace PeltoPy
