#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/files/Path.h"

namespace Pelto {

// The presentation times of one video stream's frames, from a scan of the
// container's packets (demux only, no decoding), so that "frame N" means the
// N-th picture a player shows, on any file.
class PELTO_API AVFrameTable {
public:
    // Opens its own demuxer on the file (the caller's reader is not disturbed).
    // Throws Kolm::Error on a file that cannot be read or has no such stream.
    AVFrameTable(const Kolm::Path& path, int streamIndex);

    int64_t frameCount() const;
    // Stream time in seconds (the same scale as a decoded frame's
    // best_effort_timestamp x time_base; not shifted to start at 0).
    double frameTime(int64_t n) const;      // NaN outside 0..count-1
    // To the next frame; the last one: its packet duration, else the
    // typical step. NaN outside 0..count-1.
    double frameDuration(int64_t n) const;
    // The time to ask the decoder for frame n: the middle of its interval.
    double targetTime(int64_t n) const;
    // The frame holding stream time t (start <= t < start + duration); -1
    // when none.
    int64_t frameAt(double t) const;
    // Wall time the scan took.
    double scanSeconds() const;

private:
    std::vector<double> m_times;      // presentation order, ascending
    std::vector<double> m_durations;  // same length
    double m_scanSeconds = 0.0;
};

}  // namespace Pelto
