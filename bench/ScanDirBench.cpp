// Speed goals of paths and scanning: copyFile moves 64 KiB per read/write
// pair, so a large copy runs near the speed of cp(1); a scan makes one status
// call per entry (two for a link) and consults its interrupt callback only
// once per 128 entries, so scanning costs about one fstatat per entry; a
// copied tree costs little beyond its files' contents.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/files/Path.h"
#include "foundation/files/ScanDir.h"

using namespace Kolm;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

template <class F>
double timed(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return seconds(start);
}

int sh(const std::string& command) { return std::system(command.c_str()); }

bool never(void*) { return false; }

}  // namespace

int main() {
    char pattern[] = "/tmp/scandir-bench.XXXXXX";
    const std::string dir = ::mkdtemp(pattern);

    // One large file: copyFile against cp.
    const long megabytes = 256;
    sh("head -c " + std::to_string(megabytes) + "M /dev/urandom > " + dir + "/big");
    sh("sync");
    const Path big((dir + "/big").c_str());
    const double ours = timed([&] { big.copyFile(Path((dir + "/copy1").c_str()), true, never, nullptr); });
    const double cp = timed([&] { sh("cp " + dir + "/big " + dir + "/copy2"); });
    std::printf("%-44s %8.1f MiB/s (cp: %.1f MiB/s)\n", "copyFile, 256 MiB", megabytes / ours, megabytes / cp);

    // A wide and deep tree: 100 directories of 200 small files.
    sh("cd " + dir + " && mkdir tree && cd tree && for d in $(seq 1 100); do mkdir d$d; (cd d$d && seq 1 200 | xargs touch); done");
    const long entries = 100 * 200 + 100;
    ScanDir tree(Path((dir + "/tree").c_str()));
    const double scan = timed([&] { tree.scan(true, String(), never); });
    std::printf("%-44s %8.0f ns/entry\n", "scan, 20100 entries", scan * 1e9 / entries);
    const double find = timed([&] { sh("find " + dir + "/tree -printf '%s' > /dev/null"); });
    std::printf("%-44s %8.0f ns/entry\n", "find -printf %s, same tree", find * 1e9 / entries);
    ScanDir txt(Path((dir + "/tree").c_str()));
    const double filtered = timed([&] { txt.scan(true, String("*7"), never); });
    std::printf("%-44s %8.0f ns/entry\n", "scan with pattern '*7'", filtered * 1e9 / entries);

    const double copy = timed([&] { tree.copy(Path((dir + "/treecopy").c_str()), true); });
    std::printf("%-44s %8.0f us/file\n", "copy of the tree (empty files)", copy * 1e6 / (entries - 100));
    ScanDir copied(Path((dir + "/treecopy").c_str()), true, String());
    const double removal = timed([&] { copied.remove(false); });
    std::printf("%-44s %8.0f us/file\n", "remove of the copy", removal * 1e6 / (entries - 100));

    sh("rm -rf " + dir);
    return 0;
}
