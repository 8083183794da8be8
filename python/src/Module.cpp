// The extension module pelto._pelto: the engine's movies, stills and movie
// writer for Python. The package pelto (pelto/__init__.py) re-exports it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/src/Engine.h"
#include "python/src/Errors.h"
#include "python/src/Movie.h"
#include "python/src/MovieWriter.h"
#include "python/src/Stills.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace PeltoPy {

// FrameIterator gets the Python object of the movie rather than the C++ Movie, for indexing,
// slices, frames() and iteration alike.
void registerMovie(py::module_& m) {
    // __iter__ returns the iterator itself, as Python's iterator protocol needs; __length_hint__
    // lets list() and similar size their result ahead.
    py::class_<FrameIterator>(m, "FrameIterator",
                              "Frames of a movie decoded in order, each a NumPy array (see Movie.frames).")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameIterator::next)
        .def("__length_hint__", &FrameIterator::remaining);

    py::class_<Movie>(m, "Movie", R"doc(A movie opened with pelto.open(): its frames as NumPy arrays.

len(movie) is the number of frames. movie[i] is frame i (negative i counts
from the end), movie[a:b:s] an iterator over those frames, and
`for frame in movie` decodes every frame in order. Arrays have shape
(H, W, C), dtype uint8 (C = 3 for rgb24, 4 for rgba, 1 for gray), or
(H * 3 / 2, W) for yuv420p; they stay valid after the movie is closed.
A movie is a context manager; close() may be called more than once.)doc")
        .def(py::init<const py::object&, bool, const std::string&>(), "path"_a, "exact"_a = true, "format"_a = "rgb24")
        .def("close", &Movie::close, "Releases the file and the decoders. Arrays already returned stay valid.")
        .def_property_readonly("closed", &Movie::closed, "True once close() was called.")
        .def("__len__", &Movie::length)
        .def(
            "__getitem__",
            [](py::object self, const py::object& key) -> py::object {
                // self stays a py::object so that it can be handed to FrameIterator.
                Movie& movie = self.cast<Movie&>();
                if (py::isinstance<py::slice>(key)) {
                    size_t start = 0, stop = 0, step = 0, count = 0;
                    // compute applies Python's slice rules against the length: negative bounds
                    // count from the end and are clamped. A step of zero makes it return false
                    // with a ValueError already set.
                    if (!key.cast<py::slice>().compute(size_t(movie.length()), &start, &stop, &step, &count))
                        throw py::error_already_set();
                    // Start and step come back as size_t even when negative (a step of -1 wraps),
                    // and the cast through ssize_t restores the sign.
                    const auto first = int64_t(py::ssize_t(start));
                    const auto by = int64_t(py::ssize_t(step));
                    // The end is one step past the last frame: movie[::-1] on 10 frames gives
                    // start 9, step -1, count 10 and end -1, so frames 9 down to 0.
                    return py::cast(FrameIterator(self, first, first + by * int64_t(count), by));
                }
                // Accepts any object with __index__, such as NumPy integers, and refuses floats
                // with a TypeError; a null result means that error is set.
                const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(key.ptr()));
                if (!number) throw py::error_already_set();
                return movie.frame(number.cast<int64_t>());
            },
            "key"_a, "Frame i as an array, or an iterator over a slice of frames.")
        .def("__iter__", [](py::object self) { return FrameIterator(self, 0, self.cast<Movie&>().length(), 1); })
        .def(
            "frames",
            [](py::object self, int64_t start, std::optional<int64_t> stop, int64_t step) {
                Movie& movie = self.cast<Movie&>();
                // frames() goes through a slice, so start, stop and step follow the same rules as
                // movie[start:stop:step], and a missing stop runs to the end in the step's
                // direction.
                const py::slice range(py::int_(start), stop ? py::object(py::int_(*stop)) : py::object(py::none()),
                                      py::int_(step));
                size_t first = 0, end = 0, by = 0, count = 0;
                // A zero step fails here with Python's ValueError, as a slice does.
                if (!range.compute(size_t(movie.length()), &first, &end, &by, &count)) throw py::error_already_set();
                const auto s = int64_t(py::ssize_t(first));
                const auto b = int64_t(py::ssize_t(by));
                return FrameIterator(self, s, s + b * int64_t(count), b);
            },
            "start"_a = 0, "stop"_a = py::none(), "step"_a = 1,
            "An iterator over frames start, start + step, ... before stop, decoded in order (with decoding ahead).")
        .def("frame_at", &Movie::frameAt, "time"_a,
             "The frame shown at stream time `time` (seconds): the one that starts at or before it.")
        .def("index_at", &Movie::indexAt, "time"_a, "The number of the frame shown at stream time `time`.")
        .def("frame_time", &Movie::frameTime, "index"_a, "The stream time (seconds) at which frame `index` starts.")
        .def("frames_at", &Movie::framesAt, "indices"_a,
             "The frames asked for, in the order asked, as one (N, ...) array. They are decoded in ascending "
             "order, each once, whatever the order asked.")
        .def("frames_at_times", &Movie::framesAtTimes, "times"_a,
             "The frames shown at the given stream times, as one (N, ...) array (see frames_at).")
        .def("sound", &Movie::sound, "start"_a = py::none(), "end"_a = py::none(),
             "The sound from `start` to `end` (stream seconds; the whole sound by default), cut to the sample, as "
             "(float32 array of shape (samples, channels), sample rate).")
        .def_property_readonly("info", &Movie::info,
                               "The file's description: the same dict as `pelto info --json` prints for it.")
        .def_property_readonly("path", &Movie::path, "The path the movie was opened with.")
        .def_property_readonly("format", &Movie::format, "The array format: rgb24, rgba, gray or yuv420p.")
        .def_property_readonly("exact", &Movie::exact, "True when frames are numbered from a scan of the packets.")
        .def_property_readonly("width", &Movie::width, "Picture width in pixels.")
        .def_property_readonly("height", &Movie::height, "Picture height in pixels.")
        .def_property_readonly("fps", &Movie::fps, "The nominal frame rate (frames per second).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Movie& movie, const py::args&) { movie.close(); });
}

void registerStills(py::module_& m) {
    // Stills are plain module functions; both signatures come from Stills.h.
    m.def("read_image", &readImage, "path"_a, "size"_a = py::none(), "format"_a = "rgb24",
          R"doc(Reads a still picture (JPEG, PNG, WebP, TIFF, camera raw, ...) as an array.

With size=(width, height) the picture is loaded shrunk to fit that box,
keeping its aspect: large JPEGs are decoded at a reduced scale, which is
much faster than loading the whole picture.)doc");
    m.def("write_image", &writeImage, "path"_a, "array"_a, "quality"_a = py::none(),
          R"doc(Writes a uint8 array (H, W, 3), (H, W, 4) or (H, W) as JPEG, PNG or WebP by the name's extension.

quality (1 to 100) applies to JPEG and WebP. The file is replaced in one
step: readers see the old file or the complete new one.)doc");
}

void registerMovieWriter(py::module_& m) {
    // The writer's keyword names and defaults are declared below and must stay in step with this
    // docstring.
    py::class_<MovieWriter>(m, "MovieWriter", R"doc(Writes a movie from arrays; the container and codecs follow the name.

MovieWriter(path, fps, size=None, bitrate=None, sound_rate=None, channels=None)
Pictures are uint8 arrays (H, W, 3) or (H, W, 4) of the movie's size (the
first picture's when size is not given); sound is float32 (samples,
channels). As a context manager it finishes the file on exit and raises
pelto.Error if the file does not read back with every picture.)doc")
        .def(py::init<const py::object&, int, std::optional<std::pair<int, int>>, std::optional<int>,
                      std::optional<int>, std::optional<int>>(),
             "path"_a, "fps"_a, "size"_a = py::none(), "bitrate"_a = py::none(), "sound_rate"_a = py::none(),
             "channels"_a = py::none())
        .def("append", &MovieWriter::append, "picture"_a, "Appends one picture.")
        .def("append_sound", &MovieWriter::appendSound, "samples"_a, "Appends sound (float32, (samples, channels)).")
        .def("close", &MovieWriter::close, "check"_a = true,
             "Finishes the file; with check, reads it back and raises unless it holds every picture.")
        .def_property_readonly("closed", &MovieWriter::closed)
        .def_property_readonly("frame_count", &MovieWriter::frameCount, "Pictures appended so far.")
        .def_property_readonly("path", &MovieWriter::path)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](MovieWriter& writer, const py::object& type, const py::object&, const py::object&) {
            // The read-back check runs only when the with block ended normally, so an exception
            // raised inside the block is not replaced by a check failure on a file cut short.
            writer.close(type.is_none());
        });
}

}  // namespace PeltoPy

// The name must be _pelto, the name of the built extension file that pelto/__init__.py imports.
PYBIND11_MODULE(_pelto, m) {
    m.doc() = "The engine behind the pelto package (use `import pelto`).";
    // Runs first, so that the exception classes and the translator exist before any bound call can
    // fail.
    PeltoPy::registerErrors(m);
    PeltoPy::registerMovie(m);
    PeltoPy::registerStills(m);
    PeltoPy::registerMovieWriter(m);
}
