#pragma once

// The life of a movie in a player host, over and over: open it, describe
// it, load a few frames by number, play a moment on the clock taking each
// picture as it falls due, stop and close. Whatever one cycle takes (memory,
// descriptors, threads) must be given back when the movie closes, or a host
// that opens files all day runs out of something. Shared by the suite's
// lifetime test and the lifetime benchmark; uses only the host interface.

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/interface/IController.h"
#include "engine/interface/IMediaFile.h"
#include "engine/interface/IPelto.h"

namespace MovieLifetime {

// Entries of a /proc/self folder, without "." and "..".
inline int entriesOf(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    closedir(dir);
    return count;
}

struct Usage {
    double residentMiB = 0;
    int descriptors = 0;  // open in this process
    int threads = 0;

    // Taken once the allocator has handed back what it keeps free, so what
    // stays is memory still in use rather than pages kept for later.
    static Usage now() {
        malloc_trim(0);
        Usage usage;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            unsigned long long size = 0, resident = 0;
            if (std::fscanf(f, "%llu %llu", &size, &resident) == 2)
                usage.residentMiB = double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
            std::fclose(f);
        }
        usage.descriptors = entriesOf("/proc/self/fd") - 1;  // less the one listing them
        usage.threads = entriesOf("/proc/self/task");
        return usage;
    }
};

struct Cycle {
    int loaded = 0;  // frames loadFrame handed back
    int shown = 0;   // pictures taken on the clock
};

// Reads a frame to its last row, as a host drawing it would.
inline void touch(const Kolm::Ref<Pelto::IFrame>& frame) {
    if (!frame || frame->planeCount() < 1 || frame->height() < 1) return;
    volatile uint8_t sink = frame->constData(0)[0];
    sink = sink + frame->constData(0)[size_t(frame->height() - 1) * size_t(frame->lineStripe(0))];
    (void)sink;
}

inline Cycle cycle(Pelto::IPelto& engine, const std::string& path, double playSeconds) {
    using Clock = std::chrono::steady_clock;
    Cycle result;
    Kolm::Ref<Pelto::IMovieFile> movie = engine.openMovieFile(path.c_str(), Kolm::String());
    (void)movie->videoStreamInfo();
    (void)movie->audioStreamInfo();
    const int64_t count = movie->frameCount();
    // The first frame, one further on and one back: a forward read, a
    // seek ahead and a seek back.
    for (int64_t index : {int64_t(0), count / 2, int64_t(1)}) {
        if (index < 0 || (count >= 0 && index >= count)) continue;
        touch(movie->loadFrame(int(index)));
        ++result.loaded;
    }
    Kolm::Ref<Pelto::IController> controller = movie->controller();
    controller->play();
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(playSeconds));
    while (Clock::now() < end) {
        const Kolm::Timer next = movie->nextFrameTime();
        const double wait = next.isUnlimited() ? 0.005 : std::clamp(next.restSeconds(), 0.0, 0.02);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        if (movie->transferBegin()) {
            touch(movie->transferFrame());
            movie->transferEnd();
            ++result.shown;
        }
    }
    controller->stop();
    return result;
}

}  // namespace MovieLifetime
