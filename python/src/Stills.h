#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Ref.h"

namespace PeltoPy {

namespace py = pybind11;

// pelto.read_image and pelto.write_image: still pictures through the
// engine's readers (shrunk while loading when a size is asked for) and its
// JPEG, PNG and WebP writers.
py::array readImage(const py::object& path, std::optional<std::pair<int, int>> size, const std::string& format);
void writeImage(const py::object& path, const py::array& array, std::optional<int> quality);

// A host picture from a uint8 array of shape (H, W, 3) or (H, W, 4), or a
// gray (H, W) or (H, W, 1): a copy the engine owns. `what` names the caller
// in messages. Needs the GIL.
Kolm::Ref<Pelto::IFrame> pictureOf(const py::array& array, int64_t pts, const char* what);

void registerStills(py::module_& module);

}  // namespace PeltoPy
