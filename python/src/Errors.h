#pragma once

#include <pybind11/pybind11.h>

namespace PeltoPy {

namespace py = pybind11;

// pelto.Error and its subclasses, and the translation of every engine error
// (Kolm::Error) into one of them: the class by the error's code, the
// engine's message as the text, the code as `.code`. Where Python users
// expect a built-in exception the class derives from it too:
// FileNotFoundError, PermissionError, ValueError and IndexError.
void registerErrors(py::module_& module);

}  // namespace PeltoPy
