#include "python/src/Engine.h"

extern "C" {
#include <libavutil/log.h>
}

#include "foundation/base/Error.h"
#include "foundation/log/OutLog.h"
#include "foundation/runtime/Kolm.h"

namespace PeltoPy {

Pelto::IPelto& engine() {
    // Kept for the life of the process: releasing it from a static
    // destructor would run after the interpreter has gone, while movies
    // closed by the garbage collector may still be on their way out.
    static Pelto::IPelto* const instance = [] {
        auto* held = new Kolm::Ref<Pelto::IPelto>(queryPeltoInterface(Pelto::PeltoInterfaceVersion));
        av_log_set_level(AV_LOG_QUIET);
        Kolm::out().xEnterDaemonMode();
        return held->get();
    }();
    return *instance;
}

Kolm::Path toPath(const py::object& path) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    const std::string bytes = encoded;
    if (bytes.empty()) throw Kolm::errInvalidArgument("the path is empty");
    if (bytes.find('\0') != std::string::npos) throw Kolm::errInvalidArgument("the path holds a NUL character");
    return Kolm::Path(Kolm::String::fromLocalMultiByte(bytes.c_str(), int(bytes.size())));
}

std::string pathText(const py::object& path) {
    return py::str(py::module_::import("os").attr("fsdecode")(path));
}

void checkInterrupt() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace PeltoPy
