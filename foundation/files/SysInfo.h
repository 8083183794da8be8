#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// Questions about the host, the user, memory, processors and the operating
// system, answered from the system at each call (the system description
// and the platform bits are worked out once and kept).
class KOLM_API SysInfo {
public:
    // The host name; Error 6105 "gethostname failed". The flag is unused.
    static String hostName(bool full = false);
    // The effective user's login name in lower case; the system's error when
    // the user has no entry. The flag is unused.
    static String logonUser(bool full = false);
    // Always the null string here.
    static String winCurrentUserSID();
    // Installed physical memory in bytes; 0 when it cannot be read.
    static uint64_t memPhysicalTotal();
    // Memory available to new work without swapping, in bytes (what the
    // kernel counts as available: free memory plus caches it can drop).
    static uint64_t memPhysicalFree();
    static long cpuNumber();
    // Processor time this process used so far, in seconds.
    static void cpuMyselfTimes(double& user, double& system);
    // "<system> r:<release> machine:<machine> <version>".
    static String osDescription();
    // 0x44 for this system family, plus 0x80 on a 64-bit machine.
    static int osPlatform();
    // Share of processor time that was busy, 0 to 1, since the previous
    // call (since the first use of the counters for the first call).
    static float cpuAverageLoad();

    // The platform bits for a machine type as uname reports it.
    static int platformBits(const char* machine);
    // The MemAvailable figure of a /proc/meminfo text, in bytes; false when
    // it has none.
    static bool parseMemAvailable(const char* text, uint64_t& bytes);
};

}  // namespace Kolm
