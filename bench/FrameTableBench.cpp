// Cost of the frame table's packet scan: a demux-only pass over the file
// (other streams discarded, nothing decoded), so it should cost about what
// `ffprobe -show_packets` costs for the same stream, well below decoding.
// Movies are made with the ffmpeg CLI in a scratch folder; each line gives
// the file size, the frame count, the scan's seconds per 1000 frames, the
// peer's, and their ratio.
//
//   FrameTableBench                 run the measurements
//   FrameTableBench --dump FILE [N] print the table of stream N (default:
//                                   the first video stream), one frame a line
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/pipeline/AVFrameTable.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"

using namespace Pelto;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int sh(const std::string& command) { return std::system(command.c_str()); }

int dump(const char* file, int stream) {
    AVFrameTable table(Kolm::Path(file), stream);
    for (int64_t n = 0; n < table.frameCount(); ++n)
        std::printf("%lld %.6f %.6f\n", (long long)n, table.frameTime(n), table.frameDuration(n));
    std::fprintf(stderr, "%lld frames, scan %.3f s\n", (long long)table.frameCount(), table.scanSeconds());
    return 0;
}

struct Movie {
    const char* name;
    std::string args;
};

}  // namespace

int main(int argc, char** argv) {
    Kolm::init(true, Kolm::InterfaceVersion);
    int result = 0;
    try {
        if (argc >= 3 && std::string(argv[1]) == "--dump") {
            result = dump(argv[2], argc >= 4 ? std::atoi(argv[3]) : 0);
        } else {
            const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pelto-frametable-bench";
            std::filesystem::create_directories(dir);
            const std::string video = "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60";
            const std::string sound = " -f lavfi -i sine=f=440:r=48000:d=60";
            const std::vector<Movie> movies = {
                {"x264-1080p.mp4", video + sound + " -c:v libx264 -preset ultrafast -bf 3 -g 250 -b:v 8M -c:a aac"},
                {"x264-1080p.mkv", video + sound + " -c:v libx264 -preset ultrafast -bf 3 -g 250 -b:v 8M -c:a aac"},
                {"mpeg2-1080p.mpg", video + sound + " -c:v mpeg2video -g 15 -bf 2 -b:v 15M -c:a mp2 -f mpeg"},
                {"mpeg2-1080p.ts", video + sound + " -c:v mpeg2video -g 15 -bf 2 -b:v 15M -c:a mp2 -f mpegts"},
            };
            std::printf("%-18s %8s %7s %12s %12s %7s\n", "file", "MiB", "frames", "scan s/1000", "ffprobe s/1000",
                        "ratio");
            for (const Movie& movie : movies) {
                const std::filesystem::path file = dir / movie.name;
                if (!std::filesystem::exists(file) &&
                    sh("ffmpeg -nostdin -v error -y " + movie.args + " '" + file.string() + "'") != 0) {
                    std::fprintf(stderr, "cannot make %s\n", movie.name);
                    continue;
                }
                // One warm-up read so both sides find the file in the page cache.
                sh("cat '" + file.string() + "' > /dev/null");
                AVFrameTable table(Kolm::Path(file.string().c_str()), 0);
                const auto peerStart = std::chrono::steady_clock::now();
                sh("ffprobe -v error -select_streams v:0 -show_packets -of compact '" + file.string() + "' > /dev/null");
                const double peer = seconds(peerStart);
                const double frames = double(table.frameCount());
                const double mib = double(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
                std::printf("%-18s %8.1f %7.0f %12.4f %12.4f %7.2f\n", movie.name, mib, frames,
                            table.scanSeconds() * 1000.0 / frames, peer * 1000.0 / frames, table.scanSeconds() / peer);
            }
        }
    } catch (const Kolm::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.code(), e.text().toStdString().c_str());
        result = 1;
    }
    Kolm::done();
    return result;
}
