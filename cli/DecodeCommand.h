#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto decode FILE [--format rgba|rgb24|native] [--from T] [--count N]
// [-o OUT|-]: the movie's frames in presentation order, as fast as they
// decode, written raw one after another with no header (native: the
// decoder's own planes, each row without padding). A summary goes to
// standard error.
class DecodeCommand {
public:
    static int run(CommandLine& args);
};

}  // namespace PeltoCli
