/*
 * Creates the pelto exception classes when the module loads and turns each Kolm::Error that
 * reaches pybind11 into one of them. registerErrors builds pelto.Error and four subclasses, each
 * of which also derives from a built-in exception, and keeps the class objects in g_classes. It
 * then registers a translator that calls raise, which picks a class by the error's code, builds an
 * instance that carries the code and sets it as Python's pending exception. raise reads only the
 * pointers that registerErrors filled in, so the classes must be registered before any engine call
 * can fail.
 */
#include "python/src/Errors.h"

#include <cerrno>

#include "foundation/base/Error.h"

namespace PeltoPy {

namespace {

// One class object per kind of error; the four subclasses list base first in their bases.
struct ErrorClasses {
    PyObject* base = nullptr;
    PyObject* notFound = nullptr;
    PyObject* denied = nullptr;
    PyObject* value = nullptr;
    PyObject* index = nullptr;
};

// Module state that lives as long as the process: the classes are also
// attributes of the module, which holds its own references.
ErrorClasses g_classes;

// `code` is also a class attribute: an instance raised from Python code
// (not from the engine) still carries its kind's code.
PyObject* newClass(py::module_& module, const char* name, PyObject* bases, const char* doc, int code) {
    // Qualified as "pelto.Error" and so on, so tracebacks and repr() name the package rather than
    // the builtins.
    const std::string qualified = std::string("pelto.") + name;
    py::dict attributes;
    attributes["code"] = code;
    // PyErr_NewExceptionWithDoc returns a new reference, which g_classes keeps; the module
    // attribute takes a reference of its own through reinterpret_borrow.
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, attributes.ptr());
    if (!type) throw py::error_already_set();
    module.attr(name) = py::reinterpret_borrow<py::object>(type);
    return type;
}

// Returns a new tuple reference that the caller drops after newClass, so `except pelto.Error` and
// `except ValueError` both catch, for example, a pelto.ValueError.
PyObject* withBase(PyObject* builtin) {
    return PyTuple_Pack(2, g_classes.base, builtin);
}

void raise(const Kolm::Error& error) {
    const int code = error.code();
    // The engine's text is preferred; what() is used only when that text is empty.
    const std::string text = error.text().isEmpty() ? std::string(error.what()) : error.text().toStdString();
    PyObject* type = g_classes.base;
    py::tuple args;
    switch (code) {
        case Kolm::Error::FileNotFound:
            type = g_classes.notFound;
            // OSError subclasses given (errno, text) fill in .errno and .strerror, so a missing
            // file gives .errno 2 as open() would.
            args = py::make_tuple(ENOENT, text);
            break;
        case Kolm::Error::AccessDenied:
            type = g_classes.denied;
            args = py::make_tuple(EACCES, text);
            break;
        case Kolm::Error::InvalidArgument:
            type = g_classes.value;
            break;
        case Kolm::Error::OutOfRange:
            type = g_classes.index;
            break;
        default:
            break;
    }
    // ValueError, IndexError and the base class take the message alone.
    if (args.empty()) args = py::make_tuple(text);
    // The instance is built here, not with PyErr_SetString, so that `code` can be set on it: a
    // code without a case of its own, such as a timeout, gets pelto.Error but keeps its real code
    // instead of the class's Default.
    PyObject* instance = PyObject_Call(type, args.ptr(), nullptr);
    if (!instance) return;  // the call's own exception stands
    PyObject* codeObject = PyLong_FromLong(code);
    PyObject_SetAttrString(instance, "code", codeObject);
    Py_XDECREF(codeObject);
    // The pending error takes its own reference, so this one is dropped.
    PyErr_SetObject(type, instance);
    Py_DECREF(instance);
}

}  // namespace

void registerErrors(py::module_& module) {
    g_classes.base = newClass(module, "Error", PyExc_Exception,
                              "Every failure of the engine. `code` is the engine's error code, str() its message.",
                              Kolm::Error::Default);
    PyObject* bases = withBase(PyExc_FileNotFoundError);
    g_classes.notFound = newClass(module, "FileNotFoundError", bases, "A file that does not exist (code 2).",
                                  Kolm::Error::FileNotFound);
    Py_DECREF(bases);
    bases = withBase(PyExc_PermissionError);
    g_classes.denied = newClass(module, "PermissionError", bases, "A file that may not be read or written (code 13).",
                                Kolm::Error::AccessDenied);
    Py_DECREF(bases);
    bases = withBase(PyExc_ValueError);
    g_classes.value = newClass(module, "ValueError", bases,
                               "An argument the engine cannot use: an array of the wrong shape or type, a time "
                               "outside the stream, an unknown format (code 6005).",
                               Kolm::Error::InvalidArgument);
    Py_DECREF(bases);
    bases = withBase(PyExc_IndexError);
    g_classes.index = newClass(module, "IndexError", bases, "A frame number past either end of the movie (code 6013).",
                               Kolm::Error::OutOfRange);
    Py_DECREF(bases);

    // The rethrow only inspects the exception; anything that is not a Kolm::Error leaves this
    // translator and goes on to pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Kolm::Error& error) {
            raise(error);
        }
    });
}

}  // namespace PeltoPy
