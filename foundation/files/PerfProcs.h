#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/threads/SyncMutex.h"

namespace Kolm {

// The processors' time counters behind SysInfo::cpuAverageLoad: idle and
// busy time of all processors together, in Timer ticks (microseconds), as
// of the last update(). The lock serialises the load measurements.
class KOLM_API CPerfProcs {
public:
    virtual bool update() = 0;  // false when the counters cannot be read
    virtual ~CPerfProcs() = default;
    virtual bool isValid() const = 0;

    uint64_t idleTime = 0;
    uint64_t userTime = 0;
    uint64_t kernelTime = 0;
    SyncMutex lock;
};

// The Linux back end: the first line of /proc/stat, the time all
// processors spent in each state since boot.
class KOLM_API CUnixPerfProcs : public CPerfProcs {
public:
    // Reads the counters once; isValid() tells whether that worked.
    CUnixPerfProcs();
    bool update() override;
    bool isValid() const override { return m_valid; }

    // The three counters from a /proc/stat text ("cpu  user nice system idle
    // iowait irq softirq ..."), clock ticks of `ticksPerSecond`. Idle counts
    // idle and I/O wait; user counts user and nice; kernel counts system,
    // irq and softirq. False when the line is missing or short.
    static bool parse(const char* text, long ticksPerSecond, uint64_t& idle, uint64_t& user, uint64_t& kernel);

private:
    bool m_valid = false;
};

}  // namespace Kolm
