#include "cli/Engine.h"

extern "C" {
#include <libavutil/log.h>
}

#include "foundation/runtime/Kolm.h"
#include "foundation/log/OutLog.h"

namespace PeltoCli {

namespace {

bool g_verbose = false;

}  // namespace

void Engine::setVerbose(bool verbose) {
    g_verbose = verbose;
    // libavutil is the engine's own copy: one setting for the process.
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
}

bool Engine::verbose() { return g_verbose; }

Kolm::Ref<Pelto::IPelto> Engine::open() {
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
    // The host reports every failure itself, on its own line; what the
    // engine logs besides (warnings passed on from ImageMagick and FFmpeg's
    // streams) is detail for someone who asks. The log stops writing to the
    // console, as a detached process's does.
    if (!g_verbose) Kolm::out().xEnterDaemonMode();
    return engine;
}

}  // namespace PeltoCli
