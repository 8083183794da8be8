#pragma once

#include "engine/interface/IPelto.h"
#include "foundation/base/Ref.h"

namespace PeltoCli {

// The engine as every command gets it, with the libraries' own talk shown
// or not as the command line asked.
class Engine {
public:
    // --verbose: FFmpeg's messages and the process log's warnings (where
    // the engine passes on ImageMagick's, a damaged JPEG's say) reach
    // standard error. Without it only the host's own lines do.
    static void setVerbose(bool verbose);
    static bool verbose();

    static Kolm::Ref<Pelto::IPelto> open();
};

}  // namespace PeltoCli
