// A player host's day, compressed: open a movie, load frames by number,
// play a moment on the clock, close; hundreds of times. Prints resident
// memory, descriptors and threads as the cycles go: all three must stay
// flat after the first cycles, or every open leaks. The suite runs a few
// dozen cycles with generous bounds (tests/engine/pipeline/MovieLifetimeTest).
//   MovieLifetimeBench [MOVIE...] [--cycles N] [--play S]
// Without MOVIE two short movies with sound (H.264 + AAC in Matroska,
// MPEG-2 + MP2 in MPEG-TS) are made with ffmpeg in a temporary folder and
// used in turn.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"
#include "tests/support/MovieLifetime.h"

using MovieLifetime::Usage;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = std::filesystem::temp_directory_path() / "pelto-lifetime-XXXXXX";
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

std::vector<std::string> makeMovies(const TempDir& dir) {
    const std::string source =
        "-f lavfi -i 'testsrc2=s=640x360:r=25:d=4' -f lavfi -i 'sine=f=440:r=48000:d=4' -pix_fmt yuv420p ";
    const std::vector<std::pair<std::string, std::string>> recipes = {
        {"lifetime.mkv", "-c:v libx264 -preset veryfast -g 50 -c:a aac -ac 2"},
        {"lifetime.ts", "-c:v mpeg2video -q:v 4 -g 12 -c:a mp2"},
    };
    std::vector<std::string> paths;
    for (const auto& [name, codecs] : recipes) {
        const std::string path = dir.path() + "/" + name;
        const std::string command = "ffmpeg -nostdin -v error -y " + source + codecs + " '" + path + "'";
        if (std::system(command.c_str()) != 0) throw Kolm::Error(1, "ffmpeg could not make the movies");
        paths.push_back(path);
    }
    return paths;
}

void printRow(int cycles, const Usage& usage, const Usage& start, double msPerCycle) {
    std::printf("%8d %10.1f %10.1f %8d %8d %10.1f\n", cycles, usage.residentMiB, usage.residentMiB - start.residentMiB,
                usage.descriptors, usage.threads, msPerCycle);
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    std::vector<std::string> movies;
    int cycles = 300;
    double playSeconds = 0.3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cycles" && i + 1 < argc) cycles = std::atoi(argv[++i]);
        else if (arg == "--play" && i + 1 < argc) playSeconds = std::atof(argv[++i]);
        else if (!arg.empty() && arg[0] != '-') movies.push_back(arg);
        else {
            std::fprintf(stderr, "usage: MovieLifetimeBench [MOVIE...] [--cycles N] [--play S]\n");
            return 2;
        }
    }
    // Sound plays on the silent device unless the caller chose one.
    setenv("ALSOFT_DRIVERS", "null", 0);
    TempDir temp;
    if (movies.empty()) movies = makeMovies(temp);

    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
    for (const std::string& movie : movies) MovieLifetime::cycle(*engine, movie, playSeconds);
    const Usage start = Usage::now();
    std::printf("%d cycles over %zu movies, %.2f s of playing each\n", cycles, movies.size(), playSeconds);
    std::printf("%8s %10s %10s %8s %8s %10s\n", "cycles", "RSS MiB", "+MiB", "fds", "threads", "ms/cycle");
    printRow(0, start, start, 0);
    long shown = 0, withoutPictures = 0;
    auto since = std::chrono::steady_clock::now();
    int sinceCycle = 0;
    for (int i = 1; i <= cycles; ++i) {
        const MovieLifetime::Cycle cycle = MovieLifetime::cycle(*engine, movies[size_t(i) % movies.size()], playSeconds);
        shown += cycle.shown;
        if (cycle.shown == 0) ++withoutPictures;
        if (i % 50 == 0 || i == cycles) {
            const auto now = std::chrono::steady_clock::now();
            const double ms = std::chrono::duration<double, std::milli>(now - since).count() / (i - sinceCycle);
            printRow(i, Usage::now(), start, ms);
            since = now;
            sinceCycle = i;
        }
    }
    const Usage end = Usage::now();
    std::printf("after %d cycles: %+.1f MiB resident, %+d descriptors, %+d threads; %ld pictures shown, "
                "%ld cycles showed none\n",
                cycles, end.residentMiB - start.residentMiB, end.descriptors - start.descriptors,
                end.threads - start.threads, shown, withoutPictures);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Kolm::Error& e) {
        std::fprintf(stderr, "MovieLifetimeBench: %s (code %d)\n", e.what(), e.code());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "MovieLifetimeBench: %s\n", e.what());
    }
    return 1;
}
