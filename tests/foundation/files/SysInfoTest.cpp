#include "foundation/files/SysInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/PerfProcs.h"
#include "tests/support/PythonOracle.h"
#include "tests/support/ShellOracle.h"

namespace {

using Kolm::SysInfo;

// Keeps `threads` processors busy until `seconds` of wall time have passed.
void burn(int threads, double seconds) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([seconds] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            volatile unsigned long sink = 0;
            while (std::chrono::steady_clock::now() < end)
                for (int i = 0; i < 10000; ++i) sink = sink + i;
        });
    for (auto& w : workers) w.join();
}

TEST(SysInfo, NamesAgreeWithPython) {
    const std::vector<std::string> lines = PythonOracle::run(R"PY(
import os, pwd, socket
u = os.uname()
print(socket.gethostname())
print(pwd.getpwuid(os.geteuid()).pw_name.lower())
print(f"{u.sysname} r:{u.release} machine:{u.machine} {u.version}")
print(u.machine)
print(os.cpu_count())
)PY");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(SysInfo::hostName().toStdString(), lines[0]);
    EXPECT_EQ(SysInfo::logonUser().toStdString(), lines[1]);
    EXPECT_TRUE(SysInfo::winCurrentUserSID().isNull());
    const std::string description = SysInfo::osDescription().toStdString();
    EXPECT_EQ(description, lines[2]);
    EXPECT_EQ(SysInfo::osDescription().toStdString(), description);
    EXPECT_EQ(SysInfo::osPlatform(), lines[3].find("64") != std::string::npos ? 196 : 68);
    EXPECT_EQ(SysInfo::cpuNumber(), std::stol(lines[4]));
    // nproc counts the processors this process may use, at most all online.
    EXPECT_GE(SysInfo::cpuNumber(), std::stol(ShellOracle::out("nproc")));
}

TEST(SysInfo, PlatformBitsFromTheMachineType) {
    struct Case {
        const char* machine;
        int bits;
    };
    const Case cases[] = {{"x86_64", 196}, {"aarch64", 196}, {"ppc64le", 196}, {"i686", 68}, {"armv7l", 68}, {"", 68}};
    for (const Case& c : cases) EXPECT_EQ(SysInfo::platformBits(c.machine), c.bits) << c.machine;
}

// `free -b`: "Mem:" total used free shared buff/cache available.
TEST(SysInfo, MemoryAgreesWithFree) {
    std::istringstream mem(ShellOracle::out("free -b | awk '/^Mem:/ {print $2, $7}'"));
    unsigned long long total = 0, available = 0;
    mem >> total >> available;
    ASSERT_GT(total, 0u);
    EXPECT_EQ(SysInfo::memPhysicalTotal(), total);
    // Available memory moves while other programs run: within 5% of the
    // installed memory, and never the installed total itself.
    const uint64_t free = SysInfo::memPhysicalFree();
    const double tolerance = 0.05 * static_cast<double>(total);
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(available), tolerance);
    EXPECT_LT(free, SysInfo::memPhysicalTotal());

    uint64_t bytes = 0;
    EXPECT_TRUE(SysInfo::parseMemAvailable("MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable:   2048 kB\n", bytes));
    EXPECT_EQ(bytes, 2097152u);
    EXPECT_FALSE(SysInfo::parseMemAvailable("MemTotal: 100 kB\nMemFree: 5 kB\n", bytes));
    EXPECT_FALSE(SysInfo::parseMemAvailable("XMemAvailable: 1 kB\n", bytes));
}

// /proc/self/stat fields 14 and 15 are the process's user and system time in
// clock ticks; the command name (field 2) may hold spaces, so count from ')'.
void procTimes(double& user, double& system) {
    std::ifstream f("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    user = static_cast<double>(utime) / tick;
    system = static_cast<double>(stime) / tick;
}

TEST(SysInfo, ProcessTimesAgreeWithProc) {
    double user0 = -1, system0 = -1;
    SysInfo::cpuMyselfTimes(user0, system0);
    EXPECT_GE(user0, 0.0);
    EXPECT_GE(system0, 0.0);
    burn(1, 0.3);
    double user = 0, system = 0, procUser = 0, procSystem = 0;
    SysInfo::cpuMyselfTimes(user, system);
    procTimes(procUser, procSystem);
    EXPECT_GT(user, user0);
    // Both read the same kernel counters a moment apart, in 10 ms ticks.
    EXPECT_NEAR(user, procUser, 0.05);
    EXPECT_NEAR(system, procSystem, 0.05);
}

TEST(SysInfo, AverageLoadFollowsBusyProcessors) {
    const float first = SysInfo::cpuAverageLoad();
    EXPECT_GE(first, 0.0f);
    EXPECT_LE(first, 1.0f);
    // Every processor busy: the share is high whatever else the machine runs.
    const int cpus = static_cast<int>(SysInfo::cpuNumber());
    burn(cpus, 0.5);
    const float busy = SysInfo::cpuAverageLoad();
    EXPECT_GT(busy, 0.5f);
    EXPECT_LE(busy, 1.0f);
    // Calls right after each other still measure at least a tick.
    for (int i = 0; i < 3; ++i) {
        const float load = SysInfo::cpuAverageLoad();
        EXPECT_GE(load, 0.0f);
        EXPECT_LE(load, 1.0f);
    }
}

TEST(SysInfo, ProcessorCountersFromProcStat) {
    uint64_t idle = 0, user = 0, kernel = 0;
    // user nice system idle iowait irq softirq steal, at 100 ticks a second.
    ASSERT_TRUE(Kolm::CUnixPerfProcs::parse("cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7\n", 100, idle, user, kernel));
    EXPECT_EQ(user, 1200000u);
    EXPECT_EQ(kernel, 430000u);
    EXPECT_EQ(idle, 4500000u);
    EXPECT_FALSE(Kolm::CUnixPerfProcs::parse("cpu0 1 2 3 4 5 6 7\n", 100, idle, user, kernel));
    EXPECT_FALSE(Kolm::CUnixPerfProcs::parse("cpu  1 2 3\n", 100, idle, user, kernel));
    Kolm::CUnixPerfProcs counters;
    EXPECT_TRUE(counters.isValid());
    EXPECT_GT(counters.idleTime + counters.userTime + counters.kernelTime, 0u);
}

}  // namespace
