#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto demo [DIR]: the whole road from memory to file and back. A test
// picture made with fillVideoFrame is written as JPEG, PNG and WebP into DIR
// (a new temporary directory when none is given) and each file is read back
// and compared with the picture.
class DemoCommand {
public:
    static int run(CommandLine& args);
};

}  // namespace PeltoCli
