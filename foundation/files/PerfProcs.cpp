/*
 * Reads the all-processor summary line of /proc/stat and turns its clock-tick counters into idle,
 * user and kernel microseconds. update() reads one block, retrying on EINTR, and hands it to
 * parse(), which fills the three public counters; the constructor calls update() once to set
 * validity.
 */
#include "foundation/files/PerfProcs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/base/Descriptor.h"

namespace Kolm {

namespace {

uint64_t toTicks(unsigned long long clockTicks, long perSecond) {
    // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second give
    // 250 * 1000000 / 100 = 2500000 microseconds.
    return static_cast<uint64_t>(clockTicks) * 1000000u / static_cast<uint64_t>(perSecond);
}

}  // namespace

bool CUnixPerfProcs::parse(const char* text, long ticksPerSecond, uint64_t& idle, uint64_t& user, uint64_t& kernel) {
    // The space after "cpu" accepts only the summary line, never a per-processor "cpu0" line.
    if (!text || ticksPerSecond <= 0 || std::strncmp(text, "cpu ", 4) != 0) return false;
    unsigned long long v[7] = {};
    // user nice system idle iowait irq softirq
    if (std::sscanf(text + 4, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7)
        return false;
    user = toTicks(v[0] + v[1], ticksPerSecond);
    kernel = toTicks(v[2] + v[5] + v[6], ticksPerSecond);
    idle = toTicks(v[3] + v[4], ticksPerSecond);
    return true;
}

CUnixPerfProcs::CUnixPerfProcs() { m_valid = update(); }

bool CUnixPerfProcs::update() {
    Descriptor fd(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // The summary line comes first and is short.
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    // On a failed or empty read the counters keep their earlier values.
    if (n <= 0) return false;
    // Reading at most sizeof buf - 1 bytes leaves room for this terminator that sscanf needs.
    buf[n] = 0;
    return parse(buf, ::sysconf(_SC_CLK_TCK), idleTime, userTime, kernelTime);
}

}  // namespace Kolm
