#pragma once

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto play FILE... [--rate R] [--from T] [--for D] [--volume V]
// [--device NAME] [--log FILE] [--window|--no-window] [--paused]
// [--format yuv|rgba]: plays movies or sound files on the engine's clock,
// the sound through OpenAL and the pictures through the transfer protocol of
// a display loop. With a display (DISPLAY or WAYLAND_DISPLAY set, or
// --window) the pictures go to a window (PlayWindow) that takes keys;
// without one each frame is taken and counted. Several files play side by
// side on one synchronizer. T is stream time, D wall seconds, V a linear gain
// (1 leaves the sound as it is). --format picks the pictures the engine hands
// out (yuv, the default with a window: as decoded; rgba, the default
// without). --paused opens the window paused at T. --log writes one line per
// shown frame: wall seconds since play started and the clock's seconds,
// tab-separated (and the file's number, from 1, when there are several),
// after one comment line that ties the wall seconds to the monotonic clock.
// Ends at the end of the file, after D seconds or on q/Esc; Ctrl-C stops the
// sound and exits 130.
class PlayCommand {
public:
    static constexpr int ExitInterrupted = 130;

    static int run(CommandLine& args);
};

}  // namespace PeltoCli
