#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto convert IN OUT [--size WxH] [--quality Q]: a still image written as
// JPEG, PNG or WebP, whole or as the proxy that fits the box.
class ConvertCommand {
public:
    static int run(CommandLine& args);
};

}  // namespace PeltoCli
