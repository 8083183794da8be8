#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

// The statistics front of a host's playback loop: a collection mode and the
// names of its measurement marks, indented to show how the measured
// sections nest. This library collects no statistics itself; the calls keep
// the mode and otherwise change and print nothing.
class KOLM_API PerfStat {
public:
    static constexpr int MarkCount = 22;

    static std::atomic<int32_t> gl_nCollectFlags;
    static const Kolm::String gl_arrMarkName[MarkCount];

    static int collectMode();
    static void setCollectMode(int mode);
    // Does nothing while the log's debug level is below `level`.
    static void printStats(int level);
    static void resetStats();
};
