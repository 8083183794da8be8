#pragma once

#include <pybind11/pybind11.h>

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

}  // namespace PeltoPy
