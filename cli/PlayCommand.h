#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto play FILE [--rate R] [--from T] [--for D] [--volume V]
// [--device NAME] [--log FILE]: plays a movie or sound file on the engine's
// clock, the sound through OpenAL and the pictures through the transfer
// protocol of a display loop (without a window each frame is taken and
// counted). T is stream time, D wall seconds, V a linear gain (1 leaves the
// sound as it is). --log writes one line per shown frame: wall seconds since
// play started and the clock's seconds, tab-separated, after one comment
// line that ties the wall seconds to the monotonic clock. Ends at the end of
// the file or after D seconds; Ctrl-C stops the sound and exits 130.
class PlayCommand {
public:
    static constexpr int ExitInterrupted = 130;

    static int run(CommandLine& args);
};

}  // namespace PeltoCli
