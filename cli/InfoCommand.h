#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto info FILE... [--json]: what the engine finds in each file. Every file
// is described even when an earlier one fails; the exit status is 1 then.
class InfoCommand {
public:
    static int run(CommandLine& args);
};

}  // namespace PeltoCli
