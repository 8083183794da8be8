#include "cli/PlayCommand.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/IndexedMovie.h"
#include "cli/Progress.h"
#include "engine/interface/IController.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

std::atomic<bool> g_interrupted{false};

void onInterrupt(int) { g_interrupted.store(true); }

// Ctrl-C only raises a flag: the display loop stops the clock and the sound
// itself, so nothing is left playing and the engine shuts down in order.
class InterruptGuard {
public:
    InterruptGuard() {
        g_interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a sleep of the display loop ends at once.
        sigaction(SIGINT, &action, &m_previous);
    }
    ~InterruptGuard() { sigaction(SIGINT, &m_previous, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction m_previous {};
};

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Sleeps up to `seconds`; a signal ends the sleep early.
void pause(double seconds) {
    if (!(seconds > 0)) return;
    timespec wait{};
    wait.tv_sec = time_t(seconds);
    wait.tv_nsec = long((seconds - double(wait.tv_sec)) * 1e9);
    nanosleep(&wait, nullptr);
}

// The log of shown frames.
class FrameLog {
public:
    explicit FrameLog(const std::string& name) {
        if (name.empty()) return;
        m_file = std::fopen(name.c_str(), "w");
        if (!m_file)
            throw Kolm::Error(errno, CommandLine::toText("cannot write the log " + name + ": " + std::strerror(errno)));
        m_name = name;
    }
    ~FrameLog() {
        if (m_file) std::fclose(m_file);
    }
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // The one comment line: where wall second 0 lies on the monotonic clock,
    // so that other recordings of the same run (a captured sound, say) can
    // be put on the same time line.
    void start(double monotonic) {
        if (m_file) std::fprintf(m_file, "# wall 0 = monotonic %.6f s\n", monotonic);
    }
    void frame(double wall, double clock) {
        if (m_file) std::fprintf(m_file, "%.6f\t%.6f\n", wall, clock);
    }
    void finish() {
        if (!m_file) return;
        const bool failed = std::ferror(m_file) != 0;
        const int closed = std::fclose(m_file);
        m_file = nullptr;
        if (failed || closed != 0) throw Kolm::Error(errno ? errno : 5, CommandLine::toText("cannot write the log " + m_name));
    }

private:
    FILE* m_file = nullptr;
    std::string m_name;
};

// Where the file ends on the clock: the latest end of its streams; NaN when
// no stream tells.
double mediaEnd(Pelto::IMovieFile& movie) {
    double end = NAN;
    auto consider = [&](const Pelto::IStreamInfo& info) {
        const double duration = info.duration();
        if (!(duration > 0) || !std::isfinite(duration)) return;
        const double start = std::isfinite(info.startTime()) ? info.startTime() : 0.0;
        if (std::isnan(end) || start + duration > end) end = start + duration;
    };
    for (const auto& info : movie.videoStreamInfo())
        if (info) consider(*info);
    for (const auto& info : movie.audioStreamInfo())
        if (info) consider(*info);
    return end;
}

std::string statusText(double clock, double end, double rate, long long shown, long long dropped, bool video) {
    std::string text = timeCode(clock) + " / " + (std::isnan(end) ? std::string("?") : timeCode(end));
    char more[128];
    std::snprintf(more, sizeof more, ", rate %g", rate);
    text += more;
    if (video) {
        std::snprintf(more, sizeof more, ", %lld shown, %lld dropped", shown, dropped);
        text += more;
    }
    return text;
}

}  // namespace

int PlayCommand::run(CommandLine& args) {
    const std::string rateText = args.takeOption("--rate");
    const std::string fromText = args.takeOption("--from");
    const std::string forText = args.takeOption("--for");
    const std::string volumeText = args.takeOption("--volume");
    const std::string device = args.takeOption("--device");
    const std::string logName = args.takeOption("--log");
    const std::vector<std::string> files = args.operands();
    if (files.size() != 1) throw UsageError("play needs one movie or sound file");
    const double rate = rateText.empty() ? 1.0 : CommandLine::parseNumber(rateText, "--rate");
    if (!(rate > 0.1 && rate < 10.1)) throw UsageError("--rate must lie above 0.1 and below 10.1: '" + rateText + "'");
    const double from = fromText.empty() ? 0.0 : CommandLine::parseTime(fromText, "--from");
    const double limit = forText.empty() ? -1.0 : CommandLine::parseNumber(forText, "--for");
    if (!forText.empty() && !(limit > 0)) throw UsageError("--for must be more than 0 seconds: '" + forText + "'");
    const double volume = volumeText.empty() ? 1.0 : CommandLine::parseNumber(volumeText, "--volume");
    // The device name travels in the ';'-separated open options, which have
    // no quoting.
    if (device.find_first_of(";\n") != std::string::npos)
        throw UsageError("--device cannot name a device with ';' in its name: '" + device + "'");

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    const std::string options = device.empty() ? std::string() : "a_device=" + device;
    Kolm::Ref<Pelto::IMovieFile> movie =
        engine->openMovieFile(CommandLine::toPath(files[0]), CommandLine::toText(options));
    const bool video = movie->mediaType() == Pelto::IMediaFile::MediaMovie;
    if (!video && movie->audioStreamInfo().empty())
        throw Kolm::errNotSupported(CommandLine::toText("nothing to play (no video or audio stream): " + files[0]));
    // Nominal frame spacing, to tell frames the display loop never saw.
    double fps = 0.0;
    if (video && !movie->videoStreamInfo().empty() && movie->videoStreamInfo().front()) {
        const double rate = movie->videoStreamInfo().front()->rate();
        fps = rate > 0 && std::isfinite(rate) ? rate : 0.0;
    }
    const double end = mediaEnd(*movie);

    movie->setSoundVolume(volume);
    Kolm::Ref<Pelto::IController> clock = movie->controller();
    clock->setPlaybackRate(rate);
    if (!fromText.empty()) clock->seek(from);
    FrameLog log(logName);

    InterruptGuard interrupt;
    clock->play();
    // Wall second 0 is where the clock stood at `from`: the clock runs
    // `rate` times as fast as the wall clock from there.
    const double playStart = monotonicSeconds() - (clock->now() - from) / rate;
    log.start(playStart);
    Progress progress("play", 0);
    long long shown = 0, dropped = 0;
    double lastShownClock = NAN;
    for (;;) {
        if (g_interrupted.load()) break;
        const double wall = monotonicSeconds() - playStart;
        if (limit > 0 && wall >= limit) break;
        double wait = 0.05;
        if (video) {
            const double now = clock->now();
            if (movie->transferBegin()) {
                Kolm::Ref<Pelto::IFrame> frame = movie->transferFrame();
                movie->transferEnd();
                ++shown;
                log.frame(wall, now);
                if (fps > 0 && std::isfinite(lastShownClock)) {
                    const long long step = std::llround((now - lastShownClock) * fps);
                    if (step > 1) dropped += step - 1;
                }
                lastShownClock = now;
            } else if (!clock->isPlaying()) {
                break;  // the last frame's time has passed: transferBegin stopped the clock
            }
            wait = movie->nextFrameTime().restSeconds();
        } else {
            // Any host call rethrows a failure of the pipeline.
            movie->soundVolume();
            const double now = clock->now();
            // The reader is done long before the sound it queued has played:
            // the end is where the clock passes the stream's end. Without a
            // known end, the reader's end plus the longest queue it keeps.
            if (!std::isnan(end) ? now >= end : clock->state() == 5 && now >= from + 2.0) break;
            if (!std::isnan(end)) wait = std::min(wait, (end - now) / rate);
        }
        progress.show(statusText(clock->now(), end, rate, shown, dropped, video));
        if (limit > 0) wait = std::min(wait, limit - (monotonicSeconds() - playStart));
        pause(std::clamp(wait, 0.0, 0.05));
    }
    const double stoppedAt = clock->now();
    const double playedWall = monotonicSeconds() - playStart;
    clock->stop();
    progress.finish();
    log.finish();
    std::fprintf(stderr, "played %s to %s in %.3f s at rate %g", timeCode(from).c_str(), timeCode(stoppedAt).c_str(),
                 playedWall, rate);
    if (video) std::fprintf(stderr, ": %lld frames shown, %lld dropped", shown, dropped);
    std::fprintf(stderr, "%s\n", g_interrupted.load() ? " (interrupted)" : "");
    return g_interrupted.load() ? ExitInterrupted : 0;
}

}  // namespace PeltoCli
