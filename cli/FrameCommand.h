#pragma once

#include <string>

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto frame FILE OUT --index N[,N...] | --time T[,T...] [--size WxH]:
// single frames of a movie as images (JPEG, PNG or WebP by OUT's extension;
// ".rgba" writes the bare RGBA pixels). --index counts frames from 0 in
// presentation order; --time T takes the frame that holds stream time T.
// With several frames OUT holds "%d" (or "%0Nd"), replaced by the frame
// number for --index and by the position in the list for --time.
class FrameCommand {
public:
    static int run(CommandLine& args);

    // OUT with its "%d" or "%0Nd" replaced by n; a name without one is kept.
    static std::string numberedName(const std::string& pattern, long long n);
    static bool hasNumber(const std::string& pattern);
};

}  // namespace PeltoCli
