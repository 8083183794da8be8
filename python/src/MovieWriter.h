#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "engine/interface/IMediaWriter.h"
#include "foundation/base/Ref.h"

namespace PeltoPy {

namespace py = pybind11;

// pelto.MovieWriter: pictures and sound appended from NumPy arrays to the
// engine's movie writer. The file is finished on close (or at the end of a
// with block) and read back: a file that does not hold every picture
// appended is an error there, not a surprise later.
class MovieWriter {
public:
    MovieWriter(const py::object& path, int fps, std::optional<std::pair<int, int>> size, std::optional<int> bitrate,
                std::optional<int> soundRate, std::optional<int> channels);
    ~MovieWriter();

    void append(const py::array& picture);
    void appendSound(const py::array& samples);
    // Finishes the file; `check` reads it back (off when the with block
    // failed: its exception is the one to see).
    void close(bool check = true);
    bool closed() const { return m_done; }
    int64_t frameCount() const { return m_pictures; }
    const std::string& path() const { return m_pathText; }

private:
    void xOpen(int width, int height);
    void xCheckOpen() const;

    std::string m_pathText;
    py::object m_pathObject;
    int m_fps;
    std::optional<std::pair<int, int>> m_size;
    std::optional<int> m_bitrate;
    std::optional<int> m_soundRate;
    std::optional<int> m_channels;
    Kolm::Ref<Pelto::IMediaWriter> m_writer;
    int64_t m_pictures = 0;
    int64_t m_samples = 0;
    bool m_done = false;
};

void registerMovieWriter(py::module_& module);

}  // namespace PeltoPy
