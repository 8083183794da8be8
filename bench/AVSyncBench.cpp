// Sound against pictures, as a person would notice it: `pelto play` runs a
// beeping index-coded movie on OpenAL's wave-file backend, and the beeps in
// the captured sound are compared with the moments the matching frames were
// taken by the display loop (its --log). Run by hand:
//   bench/AVSyncBench [path/to/pelto] [seconds]
// Figures printed (goals in brackets):
//   offset: median of (beep heard - frame k*fps shown) at rate 1 [<= 10 ms],
//           and its drift over the run [<= 5 ms over 60 s];
//   rate 2 and 0.5: beep spacing [0.5 s, 2 s] and tone pitch [880, 220 Hz];
//   --from 5.3: first beep after the sound starts [0.7 s +- 10 ms];
//   CPU of a 1080p movie with sound [<= 1 core], next to ffmpeg decoding the
//   same file at its own pace (-re) as the peer.
//
// Where the capture lies in time: the backend's mixer writes each period once
// its time has passed since the mixer started, and the file grows as stdio
// flushes. Every (moment, file size) seen by polling gives an upper bound for
// the mixer's start; the smallest of hundreds of them is within a fraction of
// a millisecond of it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SoundFixtures.h"

extern char** environ;

namespace {

using SoundFixtures::Capture;
using SoundFixtures::WaveBackend;

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Run {
    int status = -1;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double mixerStart = NAN;  // monotonic seconds of capture sample 0
    double playStart = NAN;   // monotonic seconds of the log's wall 0
    std::vector<std::pair<double, double>> frames;  // wall, clock
    Capture capture;
};

// Runs a command with extra environment entries; while it runs, polls the
// size of `watch` (when given) to place the capture in time.
Run runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& watch,
             const std::string& log) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = entry.rfind("ALSOFT_DRIVERS=", 0) == 0;
        for (const std::string& mine : env)
            if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    for (const std::string& mine : env) environment.push_back(mine);
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (std::string& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    Run run;
    const double started = monotonic();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        std::perror("posix_spawnp");
        return run;
    }
    // Header of the extensible WAV the backend writes: 68 bytes.
    constexpr double kHeader = 68;
    double bytesPerSecond = 0;
    off_t lastSize = -1;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (!watch.empty()) {
            struct stat st {};
            const double now = monotonic();
            if (stat(watch.c_str(), &st) == 0 && st.st_size != lastSize) {
                // A new file (the device restarted) starts the bound anew.
                if (st.st_size < lastSize) run.mixerStart = NAN;
                lastSize = st.st_size;
                if (bytesPerSecond == 0 && st.st_size >= 68) {
                    std::ifstream in(watch, std::ios::binary);
                    unsigned char header[40] = {};
                    in.read(reinterpret_cast<char*>(header), sizeof header);
                    bytesPerSecond = double(header[28] | header[29] << 8 | header[30] << 16 | header[31] << 24);
                }
                if (bytesPerSecond > 0 && st.st_size > kHeader) {
                    const double bound = now - (double(st.st_size) - kHeader) / bytesPerSecond;
                    if (!(bound >= run.mixerStart)) run.mixerStart = bound;
                }
            }
        }
        usleep(200);
    }
    run.wallSeconds = monotonic() - started;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    if (!log.empty()) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            double a = 0, b = 0;
            if (std::sscanf(line.c_str(), "# wall 0 = monotonic %lf", &a) == 1)
                run.playStart = a;
            else if (std::sscanf(line.c_str(), "%lf\t%lf", &a, &b) == 2)
                run.frames.emplace_back(a, b);
        }
    }
    if (!watch.empty()) run.capture = Capture::read(watch);
    return run;
}

Run play(const std::string& pelto, const std::string& movie, const std::vector<std::string>& extra, int period = 64) {
    WaveBackend backend("stereo", "int16", 48000, period);
    const std::string log = backend.dir() + "/frames.tsv";
    std::vector<std::string> argv = {pelto, "play", movie, "--log", log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runChild(argv, {"ALSOFT_CONF=" + backend.confPath()}, backend.wavPath(), log);
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = x.size();
    if (n < 2) return NAN;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= double(n), my /= double(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    return sxx > 0 ? sxy / sxx : NAN;
}

std::vector<double> beeps(const Capture& c, double rate) {
    return c.onsets(0, SoundFixtures::kBeepHz * rate, SoundFixtures::kBeepLevel * 0.5);
}

// The tone's pitch between the first beeps.
double tonePitch(const Capture& c, const std::vector<double>& onsets, double rate) {
    if (onsets.size() < 2) return NAN;
    const double from = onsets[0] + SoundFixtures::kBeepSeconds / rate + 0.02;
    const double to = onsets[1] - 0.02;
    return c.frequency(0, c.at(from), c.at(to));
}

void syncAtRate1(const std::string& pelto, const std::string& movie, double seconds) {
    std::printf("rate 1, %g s: ", seconds);
    std::fflush(stdout);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    const Run run = play(pelto, movie, {"--for", limit});
    if (run.status != 0 || std::isnan(run.mixerStart) || std::isnan(run.playStart)) {
        std::printf("run failed (status %d)\n", run.status);
        return;
    }
    std::vector<double> seconds_, offsets;
    for (double onset : beeps(run.capture, 1.0)) {
        const double heard = run.mixerStart + onset - run.playStart;  // wall seconds since play
        // The beep of second k: the frame that shows clock k.
        const double k = std::round(onset - (run.capture.soundingSpan().first / double(run.capture.rate)));
        const auto shown = std::find_if(run.frames.begin(), run.frames.end(),
                                        [&](const auto& f) { return f.second >= k - 1e-6; });
        if (shown == run.frames.end() || shown->second > k + 0.045) continue;  // that frame was dropped
        seconds_.push_back(k);
        offsets.push_back((heard - shown->first) * 1000.0);
    }
    if (offsets.empty()) {
        std::printf("no beeps matched\n");
        return;
    }
    const double drift = slope(seconds_, offsets) * 60.0;
    const double worst = *std::max_element(offsets.begin(), offsets.end(),
                                           [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    std::printf("%zu beeps, offset median %+.1f ms (goal |x| <= 10), worst %+.1f ms, drift %+.2f ms per 60 s "
                "(goal <= 5), frames shown %zu\n",
                offsets.size(), median(offsets), worst, drift, run.frames.size());
}

void spacingAtRate(const std::string& pelto, const std::string& movie, double rate) {
    char r[32];
    std::snprintf(r, sizeof r, "%g", rate);
    const Run run = play(pelto, movie, {"--rate", r, "--for", "6"}, 256);
    const std::vector<double> onsets = beeps(run.capture, rate);
    std::vector<double> gaps;
    for (size_t i = 1; i < onsets.size(); ++i) gaps.push_back(onsets[i] - onsets[i - 1]);
    std::printf("rate %g: %zu beeps, spacing median %.4f s (goal %.4f), tone %.1f Hz (goal %.1f)\n", rate,
                onsets.size(), median(gaps), 1.0 / rate, tonePitch(run.capture, onsets, rate),
                SoundFixtures::kToneHz * rate);
}

void startFrom(const std::string& pelto, const std::string& movie) {
    const Run run = play(pelto, movie, {"--from", "5.3", "--for", "2"}, 256);
    const std::vector<double> onsets = beeps(run.capture, 1.0);
    const auto span = run.capture.soundingSpan();
    if (onsets.empty() || span.second == 0) {
        std::printf("--from 5.3: no sound or no beep (status %d)\n", run.status);
        return;
    }
    const double first = onsets[0] - double(span.first) / run.capture.rate;
    std::printf("--from 5.3: first beep %.1f ms after the sound starts (goal 700 +- 10)\n", first * 1000.0);
}

void cpuOf1080p(const std::string& pelto, const std::string& movie, double seconds) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    const Run ours = play(pelto, movie, {"--for", limit}, 1024);
    const Run peer = runChild({"ffmpeg", "-nostdin", "-v", "error", "-re", "-t", limit, "-i", movie, "-f", "null", "-"},
                              {}, "", "");
    std::printf("1080p with sound, %g s: pelto play %.2f cores (goal <= 1), %zu frames shown; "
                "ffmpeg -re decode %.2f cores; ratio %.2f\n",
                seconds, ours.cpuSeconds / ours.wallSeconds, ours.frames.size(), peer.cpuSeconds / peer.wallSeconds,
                (ours.cpuSeconds / ours.wallSeconds) / (peer.cpuSeconds / peer.wallSeconds));
}

}  // namespace

int main(int argc, char** argv) {
    std::string pelto;
    if (argc > 1) {
        pelto = argv[1];
    } else {
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        pelto = std::filesystem::path(std::string(self, n > 0 ? size_t(n) : 0)).parent_path().parent_path() / "cli/pelto";
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 61.0;
    std::printf("pelto: %s\n", pelto.c_str());
    const std::string movie = SoundFixtures::beepMovie("sync-72s.mkv", 72.0);
    const std::string big = SoundFixtures::beepMovie(
        "cpu-1080p.mp4", 25.0, "1920x1080", 25,
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -c:a aac -b:a 160k");
    syncAtRate1(pelto, movie, seconds);
    spacingAtRate(pelto, movie, 2.0);
    spacingAtRate(pelto, movie, 0.5);
    startFrom(pelto, movie);
    cpuOf1080p(pelto, big, std::min(20.0, seconds));
    return 0;
}
