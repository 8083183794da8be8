#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/files/Path.h"

namespace Pelto {

// The presentation times of one video stream's frames, from a scan of the
// container's packets (demux only, no decoding), so that "frame N" means the
// N-th picture a player shows, on any file.
//
// The times are those the decoder stamps on its frames (best effort), in
// ascending order. Where the container leaves stamps out (MPEG-PS, AVI,
// elementary streams) or the decoder drops pictures (B-pictures of an open
// group at the start, anything before the first key frame of a cut stream)
// the picture headers are read and the decoder's rules replayed. Two
// pictures on the same time count once, as in the player's time-keyed cache.
// Pieces joined with stamps that step back (recordings spliced with cat)
// keep their order: the numbers follow what a player shows, one piece after
// the other, and only there do the times go back.
// What damaged data does to decoding is not foreseen: the table lists what
// the packets promise.
class PELTO_API AVFrameTable {
public:
    // Opens its own demuxer on the file (the caller's reader is not disturbed).
    // Throws Kolm::Error on a file that cannot be read or has no such stream.
    AVFrameTable(const Kolm::Path& path, int streamIndex);
    // The same for the stream a video decoder picks when none is named:
    // FFmpeg's best video stream that has a decoder.
    enum class Pick { DefaultVideo };
    AVFrameTable(const Kolm::Path& path, Pick);

    // The stream the table lists.
    int streamIndex() const { return m_streamIndex; }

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
    // The times of the frames whose packets are key frames (decoding can
    // start there), ascending, a subset of the frame times: where a jump in
    // the container lands and how far a decoder must go from there.
    const std::vector<double>& keyFrameTimes() const;
    // Every frame's time, in the order of the frame numbers.
    const std::vector<double>& frameTimes() const { return m_times; }
    // The number of the last key frame at or before frame n (where decoding
    // must start to show n); -1 when none. Unlike a search by time it stays
    // in n's piece of a spliced file.
    int64_t keyFrameBefore(int64_t n) const;
    // Wall time the scan took.
    double scanSeconds() const;

private:
    void xScan(const Kolm::Path& path, int streamIndex, bool defaultVideo);

    std::vector<double> m_times;      // presentation order; ascending but where spliced pieces step back
    bool m_ascending = true;
    std::vector<double> m_durations;  // same length
    std::vector<double> m_keyTimes;   // ascending, each one of m_times
    std::vector<int64_t> m_keyIndices;  // ascending frame numbers of the key frames
    double m_scanSeconds = 0.0;
    int m_streamIndex = -1;
};

}  // namespace Pelto
