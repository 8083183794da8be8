// Memory of a playing movie, seen from a host: the frame cache may hold
// cacheMax seconds of pictures ahead of the clock and v_cacheBackward seconds
// behind it, so the resident size of a process that plays a 1080p movie and
// seeks around in it must stay within that window (plus the decoder's own
// pictures and buffers), however long it plays. Then the movie is opened and
// closed many times: resident size, descriptors and threads must come back
// to where they were, or every open leaks.
//   MovieMemoryBench [MOVIE] [--cache-max S] [--backward S] [--play S] [--opens N]
// Without MOVIE a 20 s 1080p H.264 movie with sound is made with ffmpeg in a
// temporary folder. Uses only what a host sees: queryPeltoInterface, IPelto,
// IMovieFile and IController.
#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/interface/IController.h"
#include "engine/interface/IMediaFile.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

using namespace Pelto;

namespace {

// Decoder reference pictures (H.264 keeps up to 16 at 1080p in its own
// format), the threads' pictures in flight, the sound queue and the
// libraries' own heaps: allowed on top of the cache window.
constexpr double FixedOverheadMiB = 160.0;

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

double residentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) : 0.0;
}

// Entries of a /proc/self folder, without "." and "..".
int entriesOf(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    closedir(dir);
    return count;
}

// Less the one that lists them.
// The resident size once the allocator has given back what it keeps
// free: a peak that stays up after this is memory still in use, not pages
// the heap merely kept for later.
double settledBytes() {
    malloc_trim(0);
    return residentBytes();
}

int openDescriptors() { return entriesOf("/proc/self/fd") - 1; }
int liveThreads() { return entriesOf("/proc/self/task"); }

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = std::filesystem::temp_directory_path() / "pelto-memory-XXXXXX";
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct Peak {
    double bytes = 0;
    void sample() { bytes = std::max(bytes, residentBytes()); }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The host's display loop for `seconds`: sleep until the next frame is due,
// take it, touch its pixels as a host would, and sample the resident size.
int showFrames(IMovieFile& movie, double seconds, Peak& peak) {
    int shown = 0;
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        const Kolm::Timer next = movie.nextFrameTime();
        const double wait = next.isUnlimited() ? 0.005 : std::clamp(next.restSeconds(), 0.0, 0.05);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        if (movie.transferBegin()) {
            Kolm::Ref<IFrame> frame = movie.transferFrame();
            volatile uint8_t sink = frame->constData(0)[0];
            (void)sink;
            movie.transferEnd();
            ++shown;
        }
        peak.sample();
    }
    return shown;
}

std::string makeMovie(const TempDir& dir) {
    const std::string path = dir.path() + "/memory-1080p.mkv";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080:r=25:d=20,noise=alls=14:allf=t' "
        "-f lavfi -i 'sine=f=440:r=48000:d=20' -pix_fmt yuv420p -c:v libx264 -preset veryfast -b:v 9M -g 250 "
        "-c:a aac -ac 2 -shortest '" + path + "'";
    std::printf("making a 20 s 1080p movie with sound ...\n");
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) throw Kolm::Error(1, "ffmpeg could not make the movie");
    return path;
}

void printOpens(int opens, double started) {
    std::printf("%8d %12.1f %8d %8d\n", opens, mib(settledBytes()) - started, openDescriptors(), liveThreads());
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    std::string moviePath;
    double cacheMax = 2, backward = 1, playSeconds = 8;
    int opens = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cache-max" && hasValue) cacheMax = std::atof(argv[++i]);
        else if (arg == "--backward" && hasValue) backward = std::atof(argv[++i]);
        else if (arg == "--play" && hasValue) playSeconds = std::atof(argv[++i]);
        else if (arg == "--opens" && hasValue) opens = std::atoi(argv[++i]);
        else if (!arg.empty() && arg[0] != '-' && moviePath.empty()) moviePath = arg;
        else {
            std::fprintf(stderr,
                         "usage: MovieMemoryBench [MOVIE] [--cache-max S] [--backward S] [--play S] [--opens N]\n");
            return 2;
        }
    }
    TempDir temp;
    if (moviePath.empty()) moviePath = makeMovie(temp);

    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    char optionText[128];
    std::snprintf(optionText, sizeof optionText, "cacheMax=%g;v_cacheBackward=%g", cacheMax, backward);
    const Kolm::String options(optionText);
    const double baseline = residentBytes();
    Peak playing, seeking;
    {
        Kolm::Ref<IMovieFile> movie = engine->openMovieFile(moviePath.c_str(), options);
        const auto streams = movie->videoStreamInfo();
        if (streams.empty()) throw Kolm::Error(1, "the movie has no video stream");
        const double fps = streams[0]->rate(), duration = streams[0]->duration();
        const int width = streams[0]->pictureWidth(), height = streams[0]->pictureHeight();
        const double frameBytes = double(width) * height * 4;
        const double window = (cacheMax + backward) * fps * frameBytes;
        std::printf("movie: %s, %dx%d at %.3f fps, %.1f s; options \"%s\"\n", moviePath.c_str(), width, height, fps,
                    duration, optionText);
        std::printf("cache window: (%g + %g) s x %.3f fps x %.1f MiB = %.0f MiB, + %.0f MiB fixed = %.0f MiB\n",
                    cacheMax, backward, fps, mib(frameBytes), mib(window), FixedOverheadMiB,
                    mib(window) + FixedOverheadMiB);
        std::printf("resident before opening: %.0f MiB\n", mib(baseline));

        Kolm::Ref<IController> controller = movie->controller();
        controller->play();
        const int playedFrames = showFrames(*movie, playSeconds, playing);
        controller->stop();

        // Jumps all over the movie, each followed by a second of playing,
        // as a host does while the user scrubs.
        int seekFrames = 0, jumps = 0;
        const double span = duration > 3 ? duration - 2 : 1;
        unsigned seed = 20261214;
        for (; jumps < 12; ++jumps) {
            seed = seed * 1103515245u + 12345u;
            const double t = double((seed >> 8) % 10000) / 10000.0 * span;
            Peak jump;
            controller->seek(t);
            controller->play();
            const int shown = showFrames(*movie, 1.0, jump);
            controller->stop();
            seekFrames += shown;
            seeking.bytes = std::max(seeking.bytes, jump.bytes);
            std::printf("  seek to %6.2f s: %3d frames shown, peak %5.0f MiB, stopped %5.0f MiB above the start\n", t,
                        shown, mib(jump.bytes - baseline), mib(settledBytes() - baseline));
            std::fflush(stdout);
        }
        const double allowed = window + FixedOverheadMiB * 1024 * 1024;
        auto verdict = [&](double peak) { return peak - baseline <= allowed ? "within the window" : "OVER the window"; };
        std::printf("peak resident playing %4.0f s: %7.0f MiB above the start (%d frames shown) %s\n", playSeconds,
                    mib(playing.bytes - baseline), playedFrames, verdict(playing.bytes));
        std::printf("peak resident over %2d seeks:  %7.0f MiB above the start (%d frames shown) %s\n", jumps,
                    mib(seeking.bytes - baseline), seekFrames, verdict(seeking.bytes));
    }
    std::printf("resident after closing: %.0f MiB above the start, %.0f MiB once the heap is trimmed\n",
                mib(residentBytes() - baseline), mib(settledBytes() - baseline));

    // Open and close: whatever an open takes must go with the close.
    std::printf("\n%8s %12s %8s %8s\n", "opens", "RSS +MiB", "fds", "threads");
    const double started = mib(settledBytes());
    printOpens(0, started);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= opens; ++i) {
        { Kolm::Ref<IMovieFile> movie = engine->openMovieFile(moviePath.c_str(), options); }
        if (i == 100 || i == opens) printOpens(i, started);
    }
    if (opens > 0) std::printf("%.1f ms per open and close\n", secondsSince(start) * 1000.0 / opens);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Kolm::Error& e) {
        std::fprintf(stderr, "MovieMemoryBench: %s (code %d)\n", e.what(), e.code());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "MovieMemoryBench: %s\n", e.what());
    }
    return 1;
}
