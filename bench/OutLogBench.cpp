// Speed goals of the process log: one write system call per line (two with
// the console copy), no buffering beyond the history, the directory sweep at
// most once a minute, so a line costs about one small write whatever the
// log has written before, also across rotations and with several threads.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/OutLog.h"

using namespace Kolm;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

template <class F>
double nsPerLine(long lines, F f) {
    auto start = std::chrono::steady_clock::now();
    f(lines);
    return seconds(start) * 1e9 / static_cast<double>(lines);
}

void report(const char* what, double ns) { std::printf("%-52s %10.1f ns/line\n", what, ns); }

template <class F>
void measure(const char* what, long lines, F f) {
    report(what, nsPerLine(lines, f));
}

}  // namespace

int main() {
    char pattern[] = "/tmp/outlog-bench.XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const String text("a line of about sixty bytes written by the log benchmark");

    {
        OutLog log;
        log.setDupOptions(false, false);
        log.redirect(true, Path(dir.c_str()));
        measure("file, no console copy", 200000, [&](long n) {
            for (long i = 0; i < n; ++i) log.printInfo(text);
        });
        measure("file, dropped debug lines (level filter)", 2000000, [&](long n) {
            for (long i = 0; i < n; ++i) log.printDebug(5, text);
        });
        log.setBatchOptions(64 * 1024, 259200);
        measure("file, rotating every 64 KiB", 200000, [&](long n) {
            for (long i = 0; i < n; ++i) log.printInfo(text);
        });
        log.setBatchOptions(1 << 30, 259200);
        measure("file, 4 threads at once", 200000, [&](long n) {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&log, &text, n] {
                    for (long i = 0; i < n / 4; ++i) log.printWarning(text);
                });
            for (auto& thread : threads) thread.join();
        });
    }
    {
        // The console is /dev/null here so the terminal's speed does not
        // count; the results are printed once standard output is back.
        OutLog log;
        log.sysRedirect(Path("/dev/null"), false);
        log.redirect(true, Path(dir.c_str()));
        double withCopy = nsPerLine(200000, [&](long n) {
            for (long i = 0; i < n; ++i) log.printInfo(text);
        });
        log.restore();
        double consoleOnly = nsPerLine(200000, [&](long n) {
            for (long i = 0; i < n; ++i) log.printInfo(text);
        });
        log.sysRestore();
        report("file with console copy", withCopy);
        report("console only", consoleOnly);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
