// sync_player FILE1 FILE2 [SECONDS]: plays two movie or sound files on one
// clock (a synchronizer) for SECONDS (default 1), sound through OpenAL, and
// takes each movie's frames the way a display does: when transferBegin says a
// new frame is due, transferFrame hands it out and transferEnd releases it.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/interface/IPelto.h"

namespace {

double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void sleepSeconds(double seconds) {
    const timespec wait{0, long(std::clamp(seconds, 0.0, 0.05) * 1e9)};
    nanosleep(&wait, nullptr);
}

struct Track {
    Kolm::Ref<Pelto::IMovieFile> file;
    bool video = false;
    long long shown = 0;
    double lastTime = -1;  // the clock's time when the last frame was taken
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s FILE1 FILE2 [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc == 4 ? std::atof(argv[3]) : 1.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "%s: SECONDS must be more than 0\n", argv[0]);
        return 2;
    }
    try {
        Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
        Kolm::Ref<Pelto::IController> clock = engine->createSynchronizer();
        Track tracks[2];
        for (int i = 0; i < 2; ++i) {
            tracks[i].file = engine->openMovieFile(Kolm::Path(argv[1 + i]), Kolm::String());
            tracks[i].video = tracks[i].file->mediaType() == Pelto::IMediaFile::MediaMovie;
            // From here on both files follow the one clock.
            tracks[i].file->setController(clock);
        }
        // Both files fill their caches before the clock starts, so that
        // playback begins with the first pictures and sound at hand.
        clock->startPrepare();
        clock->waitForReady(Kolm::Timer(30.0));
        clock->play();
        const double start = wallSeconds();
        while (wallSeconds() - start < seconds) {
            double wait = 0.05;
            for (Track& track : tracks) {
                if (!track.video) continue;
                if (track.file->transferBegin()) {
                    Kolm::Ref<Pelto::IFrame> frame = track.file->transferFrame();
                    // A display would draw frame->constData(0) here.
                    track.file->transferEnd();
                    ++track.shown;
                    track.lastTime = clock->now();
                }
                wait = std::min(wait, track.file->nextFrameTime().restSeconds());
            }
            // The sound-only tracks need nothing from the loop, but a host call
            // is where a failure of the pipeline shows up.
            clock->now();
            sleepSeconds(wait);
        }
        const double played = clock->now();
        clock->stop();
        bool ok = played > 0;
        for (int i = 0; i < 2; ++i) {
            const Track& track = tracks[i];
            if (track.video)
                std::printf("%s: %lld frames shown, the last at %.3f s\n", argv[1 + i], track.shown, track.lastTime);
            else
                std::printf("%s: sound only\n", argv[1 + i]);
            if (track.video && track.shown == 0) ok = false;
        }
        std::printf("clock: %.3f s after %.3f s of wall time\n", played, wallSeconds() - start);
        return ok ? 0 : 1;
    } catch (const Kolm::Error& error) {
        std::fprintf(stderr, "%s: %s (code %d)\n", argv[0], error.what(), error.code());
        return 1;
    }
}
