#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto transcode IN OUT [--size WxH] [--fps F] [--bitrate B] [--from T]
// [--count N]: the movie's pictures, read frame-exact through the engine,
// written to OUT through the engine's movie writer (container and codecs
// from OUT's name). The size and rate default to the source's. The written
// file is opened again afterwards and its frame count checked, since the
// writer reports failures of its last steps (draining, trailer) only in its
// log. A summary goes to standard error.
class TranscodeCommand {
public:
    static int run(CommandLine& args);
};

}  // namespace PeltoCli
