#include "cli/PlayCommand.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/IndexedMovie.h"
#include "cli/PlayWindow.h"
#include "cli/Progress.h"
#include "engine/interface/IController.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

std::atomic<bool> g_interrupted{false};

// What one key press of the window changes.
constexpr double kSeekStep = 5.0;     // seconds
constexpr double kVolumeStep = 0.1;   // linear gain
constexpr double kVolumeMax = 2.0;
// A seek forward stops this far before the end, so the last pictures still show.
constexpr double kEndMargin = 0.5;
// What a movie offers to wait when it does not know when the next picture
// starts (its pulse); a real wait is told from it by being longer.
constexpr double kUnknownWait = 0.01;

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
    // With several files side by side: which of them (1, 2, ...) showed it.
    void frame(double wall, double clock, int file) {
        if (m_file) std::fprintf(m_file, "%.6f\t%.6f\t%d\n", wall, clock, file);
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

// Where a file starts on the clock: its first video stream's start for a
// movie, else its earliest sound stream's; NaN when no stream tells.
double mediaStart(Pelto::IMovieFile& movie, bool video) {
    double start = NAN;
    if (video) {
        for (const auto& info : movie.videoStreamInfo())
            if (info && std::isfinite(info->startTime())) return info->startTime();
        return start;
    }
    for (const auto& info : movie.audioStreamInfo())
        if (info && std::isfinite(info->startTime()) && (std::isnan(start) || info->startTime() < start))
            start = info->startTime();
    return start;
}

// Where the picture after the one just shown starts on the clock; NaN when
// the movie does not know yet (it then only offers a short pulse to wait).
double nextFrameStart(Pelto::IMovieFile& movie, Pelto::IController& clock) {
    const double rest = movie.nextFrameTime().restSeconds();
    if (!clock.isPlaying() || !(rest > kUnknownWait)) return NAN;
    return clock.now() + rest * clock.playbackRate();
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

// Counts the pictures that came and went between two that the display loop
// showed, from the pictures' own times: a variable-rate stream (whose
// nominal rate may say 1000 fps) drops nothing when every picture is shown.
// After each shown picture the movie tells when the next one starts; the
// pictures in between two shown ones are counted at the spacing last seen.
class DropCounter {
public:
    // A picture was shown at clock time `now`; the one after it starts at
    // `next` (NaN when not known yet). Returns the pictures skipped since
    // the last one shown.
    long long shown(double now, double next) {
        long long skipped = 0;
        if (std::isfinite(m_next) && now >= m_next) {
            if (std::isfinite(m_spacing) && m_spacing > 0)
                skipped = (long long)std::floor((now - m_next) / m_spacing + 1e-6);
            // Between the start that was expected and the next one now known
            // lie the skipped pictures and the one shown: their mean spacing.
            if (std::isfinite(next) && next > m_next) m_spacing = (next - m_next) / double(skipped + 1);
        } else if (std::isnan(m_spacing) && std::isfinite(next) && next > now) {
            // The first picture is shown when it starts: its own length is
            // the first spacing known.
            m_spacing = next - now;
        }
        m_next = next;
        return skipped;
    }
    // After a seek or a change of rate the pictures before do not count.
    void restart() { m_next = NAN; }

private:
    double m_next = NAN;
    double m_spacing = NAN;
};

// One played file and what the display loop counted of it.
struct Track {
    std::string name;
    Kolm::Ref<Pelto::IMovieFile> movie;
    bool video = false;
    double start = NAN;  // where the pictures (or the sound) start on the clock
    long long shown = 0, dropped = 0;
    DropCounter drops;
    // Pictures the window cannot take as they come are converted into this
    // (only formats other than the one asked for, e.g. 4:2:2 YUV).
    Kolm::Ref<Pelto::IFrame> rgba;
};

// Where the played files end together: the latest end; NaN when none tells.
double mediaEnd(const std::vector<Track>& tracks) {
    double end = NAN;
    for (const Track& t : tracks) {
        const double e = mediaEnd(*t.movie);
        if (!std::isnan(e) && (std::isnan(end) || e > end)) end = e;
    }
    return end;
}

std::string overlayText(double clock, double end, double rate, double volume) {
    char more[64];
    std::snprintf(more, sizeof more, "  x%g  %d%%", rate, int(std::lround(volume * 100)));
    return timeCode(clock) + " / " + (std::isnan(end) ? std::string("?") : timeCode(end)) + more;
}

// A picture in a form the window takes: as it is when it can, else
// converted to RGBA.
const Pelto::IFrame& windowPicture(Pelto::IPelto& engine, Track& track, const Kolm::Ref<Pelto::IFrame>& frame) {
    if (PlayWindow::uploads(frame->pixelFormat())) return *frame;
    const int width = frame->width(), height = frame->height();
    if (!track.rgba || track.rgba->width() != width || track.rgba->height() != height) {
        const std::vector<uint8_t> blank(size_t(width) * size_t(height) * 4);
        track.rgba = engine.fillVideoFrame(0, blank.data(), width, height, Pelto::RGBA);
    }
    track.rgba = frame->convert(Kolm::Ref<Pelto::IFrameInfo>(track.rgba));
    return *track.rgba;
}

}  // namespace

int PlayCommand::run(CommandLine& args) {
    const std::string rateText = args.takeOption("--rate");
    const std::string fromText = args.takeOption("--from");
    const std::string forText = args.takeOption("--for");
    const std::string volumeText = args.takeOption("--volume");
    const std::string device = args.takeOption("--device");
    const std::string logName = args.takeOption("--log");
    const std::string formatText = args.takeOption("--format");
    const bool windowAsked = args.takeFlag("--window");
    const bool windowRefused = args.takeFlag("--no-window");
    const bool startPaused = args.takeFlag("--paused");
    const std::vector<std::string> files = args.operands();
    if (files.empty()) throw UsageError("play needs one movie or sound file (or several to play side by side)");
    double rate = rateText.empty() ? 1.0 : CommandLine::parseNumber(rateText, "--rate");
    if (!(rate > 0.1 && rate < 10.1)) throw UsageError("--rate must lie above 0.1 and below 10.1: '" + rateText + "'");
    double from = fromText.empty() ? 0.0 : CommandLine::parseTime(fromText, "--from");
    const double limit = forText.empty() ? -1.0 : CommandLine::parseNumber(forText, "--for");
    if (!forText.empty() && !(limit > 0)) throw UsageError("--for must be more than 0 seconds: '" + forText + "'");
    double volume = volumeText.empty() ? 1.0 : CommandLine::parseNumber(volumeText, "--volume");
    // The device name travels in the ';'-separated open options, which have
    // no quoting.
    if (device.find_first_of(";\n") != std::string::npos)
        throw UsageError("--device cannot name a device with ';' in its name: '" + device + "'");
    if (!formatText.empty() && formatText != "yuv" && formatText != "rgba")
        throw UsageError("--format must be yuv or rgba: '" + formatText + "'");
    if (windowAsked && windowRefused) throw UsageError("--window and --no-window exclude each other");
    if (windowAsked && !PlayWindow::displayPresent())
        throw UsageError("--window needs a display (DISPLAY or WAYLAND_DISPLAY is not set)");
    const bool wantWindow = windowAsked || (!windowRefused && PlayWindow::displayPresent());
    if (startPaused && !wantWindow) throw UsageError("--paused needs a window (nothing could resume the play)");
    // A window takes YUV pictures as the decoder makes them and lets the
    // renderer convert them, which costs the least per frame; without one
    // the pictures are taken in RGBA, as any host would show them.
    const bool yuv = formatText.empty() ? wantWindow : formatText == "yuv";

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    std::string options = device.empty() ? std::string() : "a_device=" + device;
    if (yuv) options += std::string(options.empty() ? "" : ";") + "v_yuv=1";
    std::vector<Track> tracks;
    bool video = false;
    for (const std::string& file : files) {
        Track track;
        track.name = file;
        track.movie = engine->openMovieFile(CommandLine::toPath(file), CommandLine::toText(options));
        track.video = track.movie->mediaType() == Pelto::IMediaFile::MediaMovie;
        if (!track.video && track.movie->audioStreamInfo().empty())
            throw Kolm::errNotSupported(CommandLine::toText("nothing to play (no video or audio stream): " + file));
        track.start = mediaStart(*track.movie, track.video);
        video = video || track.video;
        tracks.push_back(std::move(track));
    }
    const double end = mediaEnd(tracks);
    // Starting past the end would play nothing and call it done.
    if (!fromText.empty() && !std::isnan(end) && from >= end)
        throw Kolm::errOutOfRange(Kolm::String("time %1 s is past the end of the %2, at %3 s")
                                      .a(from, ".6g")
                                      .a(video ? "movie" : "sound")
                                      .a(end, ".6g"));
    // A seek back stops where the earliest file starts: before it (0, when a
    // transport stream starts at 1.44 s) there is no picture to show, and
    // the window would keep the old one while the clock went back.
    double earliest = NAN;
    for (const Track& t : tracks)
        if (std::isfinite(t.start) && (t.video || !video)) earliest = std::isnan(earliest) ? t.start : std::min(earliest, t.start);
    if (!(earliest > 0)) earliest = 0.0;
    // Without --from, play starts where the files' content starts: a
    // recording whose pictures begin at 1.4 s would otherwise show nothing
    // for its first 1.4 s (and nothing at all with a short --for).
    if (fromText.empty()) {
        double content = NAN;
        for (const Track& t : tracks)
            for (const bool pictures : {true, false}) {
                const double s = mediaStart(*t.movie, pictures);
                if (std::isfinite(s)) content = std::isnan(content) ? s : std::min(content, s);
            }
        if (content > 0) from = content;
    }

    // Several files run on one clock, so that what they show at any moment
    // belongs to the same time.
    Kolm::Ref<Pelto::IController> clock;
    if (tracks.size() == 1) {
        clock = tracks.front().movie->controller();
    } else {
        clock = engine->createSynchronizer();
        for (Track& t : tracks) t.movie->setController(clock);
    }
    for (Track& t : tracks) t.movie->setSoundVolume(volume);
    clock->setPlaybackRate(rate);
    // A paused start shows the picture at `from` (by default the start), so
    // the reader is sent there even for 0.
    if (!fromText.empty() || startPaused) {
        clock->seek(from);
    } else if (from > 0) {
        // The start the files name may hold nothing readable (every
        // picture damaged): that is the file's failure, said as decode says it.
        try {
            clock->seek(from);
        } catch (const Kolm::Error& error) {
            std::string names;
            for (const Track& t : tracks) names += (names.empty() ? "" : ", ") + t.name;
            throw Kolm::errEOF(CommandLine::toText("no frame could be read from " + names + ": " + error.what()));
        }
    }

    std::unique_ptr<PlayWindow> window;
    if (wantWindow && video) {
        std::vector<PlayWindow::Pane> panes;
        std::string title = "pelto play:";
        for (const Track& t : tracks) {
            PlayWindow::Pane pane;
            const auto& infos = t.movie->videoStreamInfo();
            if (t.video && !infos.empty() && infos.front()) {
                pane.width = infos.front()->width();
                pane.height = infos.front()->height();
                pane.pixelAspect = infos.front()->aspect() > 0 ? infos.front()->aspect() : 1.0;
            }
            panes.push_back(pane);
            title += (&t == &tracks.front() ? " " : " | ") + std::filesystem::path(t.name).filename().string();
        }
        try {
            window = std::make_unique<PlayWindow>(title, panes);
        } catch (const Kolm::Error& error) {
            // A display that only happens to be named (a stale DISPLAY over
            // ssh, say) should not stop the sound: without --window the play
            // goes on as it would without a display.
            if (windowAsked || startPaused) throw;
            std::fprintf(stderr, "pelto: no window (%s); playing without one\n", error.text().c_str());
        }
    }
    // Whether there are pictures is the files' to say: a wrong file, not a
    // wrong command line.
    if (startPaused && !window)
        throw Kolm::errNotSupported("--paused needs a window, and the files have no pictures to show");
    FrameLog log(logName);

    InterruptGuard interrupt;
    bool paused = startPaused;
    if (!paused) clock->play();
    // Wall second 0 is where the clock stood at `from`: the clock runs
    // `rate` times as fast as the wall clock from there.
    const double playStart = monotonicSeconds() - (clock->now() - from) / rate;
    log.start(playStart);
    Progress progress("play", 0);
    bool quit = false;
    bool reachedEnd = false;
    while (!quit) {
        if (g_interrupted.load()) break;
        const double wall = monotonicSeconds() - playStart;
        if (limit > 0 && wall >= limit) break;
        double wait = 0.05;
        if (video) {
            bool ended = false;
            for (size_t i = 0; i < tracks.size(); ++i) {
                Track& t = tracks[i];
                if (!t.video) continue;
                const double now = clock->now();
                if (t.movie->transferBegin()) {
                    Kolm::Ref<Pelto::IFrame> frame = t.movie->transferFrame();
                    // The one copy of a new picture, into the window's texture.
                    if (window) window->upload(int(i), windowPicture(*engine, t, frame));
                    t.movie->transferEnd();
                    ++t.shown;
                    if (tracks.size() == 1) log.frame(wall, now);
                    else log.frame(wall, now, int(i) + 1);
                    t.dropped += t.drops.shown(now, nextFrameStart(*t.movie, *clock));
                } else if (!paused && !clock->isPlaying()) {
                    ended = true;  // the last frame's time has passed: transferBegin stopped the clock
                }
                wait = std::min(wait, t.movie->nextFrameTime().restSeconds());
            }
            if (ended) {
                reachedEnd = true;
                break;
            }
        } else {
            // Any host call rethrows a failure of the pipeline.
            for (Track& t : tracks) t.movie->soundVolume();
            const double now = clock->now();
            // The reader is done long before the sound it queued has played:
            // the end is where the clock passes the stream's end. Without a
            // known end, the reader's end plus the longest queue it keeps.
            if (!paused && (!std::isnan(end) ? now >= end : clock->state() == 5 && now >= from + 2.0)) break;
            if (!std::isnan(end)) wait = std::min(wait, (end - now) / rate);
        }
        long long shown = 0, dropped = 0;
        for (const Track& t : tracks) {
            shown += t.shown;
            dropped += t.dropped;
        }
        progress.show(statusText(clock->now(), end, rate, shown, dropped, video));
        if (limit > 0) wait = std::min(wait, limit - (monotonicSeconds() - playStart));
        wait = std::clamp(wait, 0.0, 0.05);
        if (!window) {
            pause(wait);
            continue;
        }
        window->updateOverlay(overlayText(clock->now(), end, rate, volume));
        window->present();
        for (PlayWindow::Command command : window->poll(wait)) {
            switch (command) {
                case PlayWindow::Command::Pause:
                    // Stopping the clock keeps its position; playing again
                    // goes on from there.
                    if (paused) {
                        clock->play();
                    } else {
                        clock->stop();
                        // A file whose reader lagged has no picture yet for
                        // the time the clock stopped at, and a stopped reader
                        // decodes nothing more: sent there, every file shows
                        // the picture of that very time, side by side in step.
                        clock->seek(clock->now());
                    }
                    paused = !paused;
                    break;
                case PlayWindow::Command::SeekBack:
                case PlayWindow::Command::SeekForward: {
                    const double step = command == PlayWindow::Command::SeekBack ? -kSeekStep : kSeekStep;
                    double target = std::max(earliest, clock->now() + step);
                    if (!std::isnan(end)) target = std::min(target, std::max(earliest, end - kEndMargin));
                    // A seek stops the clock; it runs on from the new place
                    // unless the play was paused.
                    clock->seek(target);
                    if (!paused) clock->play();
                    for (Track& t : tracks) t.drops.restart();
                    break;
                }
                case PlayWindow::Command::VolumeUp:
                case PlayWindow::Command::VolumeDown:
                    volume = std::clamp(volume + (command == PlayWindow::Command::VolumeUp ? kVolumeStep : -kVolumeStep),
                                        0.0, kVolumeMax);
                    volume = std::round(volume * 100) / 100;  // steps of exactly 10 %
                    for (Track& t : tracks) t.movie->setSoundVolume(volume);
                    break;
                case PlayWindow::Command::Slower:
                case PlayWindow::Command::Faster: {
                    const double wanted = command == PlayWindow::Command::Faster ? rate * 2 : rate / 2;
                    if (!(wanted > 0.1 && wanted < 10.1)) break;  // the clock's limits
                    // The rate changes only while the clock stands.
                    const bool running = clock->isPlaying();
                    if (running) clock->stop();
                    clock->setPlaybackRate(wanted);
                    rate = wanted;
                    if (running) clock->play();
                    for (Track& t : tracks) t.drops.restart();
                    break;
                }
                case PlayWindow::Command::FullScreen: window->toggleFullScreen(); break;
                case PlayWindow::Command::Quit: quit = true; break;
            }
            window->showOverlay(overlayText(clock->now(), end, rate, volume));
        }
    }
    const double stoppedAt = clock->now();
    const double playedWall = monotonicSeconds() - playStart;
    clock->stop();
    window.reset();
    progress.finish();
    log.finish();
    // A movie played to its end without one picture shown had nothing that
    // could be read from that point on: the play has failed, as decoding it
    // would.
    if (reachedEnd)
        for (const Track& t : tracks)
            if (t.video && t.shown == 0)
                throw Kolm::errEOF(CommandLine::toText(
                    fromText.empty() ? "no frame could be read from " + t.name
                                     : "no frame could be read from " + t.name + " from time " + fromText + " on"));
    long long shown = 0, dropped = 0;
    for (const Track& t : tracks) {
        shown += t.shown;
        dropped += t.dropped;
    }
    std::fprintf(stderr, "played %s to %s in %.3f s at rate %g", timeCode(from).c_str(), timeCode(stoppedAt).c_str(),
                 playedWall, rate);
    if (video) std::fprintf(stderr, ": %lld frames shown, %lld dropped", shown, dropped);
    std::fprintf(stderr, "%s\n", g_interrupted.load() ? " (interrupted)" : "");
    return g_interrupted.load() ? ExitInterrupted : 0;
}

}  // namespace PeltoCli
