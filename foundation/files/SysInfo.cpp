#include "foundation/files/SysInfo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/base/Descriptor.h"
#include "foundation/base/Error.h"
#include "foundation/files/PerfProcs.h"
#include "foundation/threads/Thread.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

// The whole of a small /proc file, or "" when it cannot be read.
std::string readProcFile(const char* path) {
    std::string text;
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// uname's machine type, asked once.
const char* machineType() {
    static const std::string machine = [] {
        utsname names{};
        return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
    }();
    return machine.c_str();
}

}  // namespace

String SysInfo::hostName(bool) {
    char name[257] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw Error(Error::NetHostNotFound, "gethostname failed");
    return String::fromLocalMultiByte(name);
}

String SysInfo::logonUser(bool) {
    // 2 KiB holds any ordinary entry; a larger one gets a larger buffer.
    for (size_t size = 2048; size <= (1u << 20); size *= 2) {
        std::vector<char> work(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &entry, work.data(), work.size(), &found);
        if (rc == ERANGE) continue;
        // No entry at all sets no error number; it still is a failure.
        if (rc != 0 || !found) throw Error().lastSysErr(String(), rc != 0 ? rc : ENOENT);
        return String::fromLocalMultiByte(found->pw_name).asLower();
    }
    throw Error().lastSysErr(String(), ERANGE);
}

String SysInfo::winCurrentUserSID() { return String(); }

uint64_t SysInfo::memPhysicalTotal() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

bool SysInfo::parseMemAvailable(const char* text, uint64_t& bytes) {
    const char* at = text ? std::strstr(text, "MemAvailable:") : nullptr;
    if (!at || (at != text && at[-1] != '\n')) return false;
    unsigned long long kib = 0;
    if (std::sscanf(at + std::strlen("MemAvailable:"), " %llu kB", &kib) != 1) return false;
    bytes = static_cast<uint64_t>(kib) * 1024u;
    return true;
}

uint64_t SysInfo::memPhysicalFree() {
    // Free pages alone leave out the page cache the kernel would give back
    // at once, which is most of a busy machine's memory; MemAvailable is
    // the kernel's own estimate of what a new program can have.
    uint64_t bytes = 0;
    if (parseMemAvailable(readProcFile("/proc/meminfo").c_str(), bytes)) return bytes;
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

long SysInfo::cpuNumber() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

void SysInfo::cpuMyselfTimes(double& user, double& system) {
    static const double secondsPerTick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    tms now{};
    ::times(&now);
    user = static_cast<double>(now.tms_utime) * secondsPerTick;
    system = static_cast<double>(now.tms_stime) * secondsPerTick;
}

String SysInfo::osDescription() {
    // Kept once built; a failed uname leaves it empty, to be tried again.
    static std::mutex lock;
    static String kept;
    std::lock_guard<std::mutex> guard(lock);
    if (!kept.isEmpty()) return kept;
    utsname names{};
    if (::uname(&names) != 0) return kept;
    kept = String::fromLocalMultiByte(names.sysname) + String(LatinConst(" r:")) + String::fromLocalMultiByte(names.release) +
           String(LatinConst(" machine:")) + String::fromLocalMultiByte(names.machine) + String(LatinConst(" ")) +
           String::fromLocalMultiByte(names.version);
    return kept;
}

int SysInfo::platformBits(const char* machine) {
    return machine && std::strstr(machine, "64") ? 0x44 | 0x80 : 0x44;
}

int SysInfo::osPlatform() { return platformBits(machineType()); }

float SysInfo::cpuAverageLoad() {
    static CUnixPerfProcs counters;
    if (!counters.isValid()) throw Error(Error::GeneralSystemFailure, "Can not construct query system counters object");
    MutexLocker guard(counters.lock);
    uint64_t idle0 = counters.idleTime;
    uint64_t user0 = counters.userTime;
    uint64_t kernel0 = counters.kernelTime;
    while (true) {
        if (!counters.update()) throw Error(Error::GeneralSystemFailure, "read cpu-time failed");
        if (counters.userTime < user0 || counters.kernelTime < kernel0 || counters.idleTime < idle0) {
            // The sums shrink when a processor goes offline: measure afresh
            // from here rather than wait for them to catch up.
            idle0 = counters.idleTime;
            user0 = counters.userTime;
            kernel0 = counters.kernelTime;
        } else {
            const uint64_t busy = (counters.userTime - user0) + (counters.kernelTime - kernel0);
            const uint64_t total = busy + (counters.idleTime - idle0);
            if (total > 0) return static_cast<float>(static_cast<double>(busy) / static_cast<double>(total));
        }
        Thread::sleep(Timer(0.01));
    }
}

}  // namespace Kolm
