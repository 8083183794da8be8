// Open, load, play a moment, close, again and again, through the host
// interface: resident memory, descriptors and threads stay where they were
// after the first cycles. The bounds are generous (a leak of a picture's
// worth per cycle still passes); bench/MovieLifetimeBench runs hundreds of
// cycles and prints the figures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/MovieLifetime.h"

namespace {

using MovieLifetime::Usage;

TEST(MovieLifetime, OpenLoadPlayCloseCyclesLeaveMemoryDescriptorsAndThreadsFlat) {
    // Sound plays too, on the silent device: its thread and buffers are
    // part of what a cycle takes and must give back.
    setenv("ALSOFT_DRIVERS", "null", 1);
    // Two demuxers and decoders, each with sound: H.264 + AAC in Matroska,
    // MPEG-2 + MP2 in MPEG-TS.
    const std::vector<std::string> movies = {MovieFixtures::indexMovie("sound.mkv"),
                                             MovieFixtures::indexMovie("mpeg2.ts")};
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);

    // The first cycles load libraries and fill their tables once for the
    // life of the process; the baseline comes after them.
    for (const std::string& movie : movies) MovieLifetime::cycle(*engine, movie, 0.2);
    const Usage before = Usage::now();

    constexpr int Cycles = 30;
    Usage peak = before;
    for (int i = 0; i < Cycles; ++i) {
        const std::string& movie = movies[size_t(i) % movies.size()];
        const MovieLifetime::Cycle cycle = MovieLifetime::cycle(*engine, movie, 0.2);
        ASSERT_EQ(cycle.loaded, 3) << movie;
        EXPECT_GT(cycle.shown, 0) << movie << " in cycle " << i;
        const Usage now = Usage::now();
        peak.residentMiB = std::max(peak.residentMiB, now.residentMiB);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.threads = std::max(peak.threads, now.threads);
    }
    const Usage after = Usage::now();
    // Every descriptor and thread of a closed movie is gone.
    EXPECT_EQ(after.descriptors, before.descriptors) << "peak " << peak.descriptors;
    EXPECT_LE(after.threads, before.threads) << "peak " << peak.threads;
    // 30 cycles of a 192x108 movie: a leak of one RGBA frame cache per
    // cycle (~2 MiB) would pass 48 MiB; heap fragmentation stays far below.
    // The address sanitizer keeps freed blocks in a quarantine of its own
    // (256 MiB), so there resident memory says nothing; its leak check at
    // exit stands in for this bound.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after.residentMiB - before.residentMiB, 48.0)
        << before.residentMiB << " MiB before, " << after.residentMiB << " MiB after, peak " << peak.residentMiB;
#endif
}

}  // namespace
