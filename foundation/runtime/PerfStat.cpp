/*
 * Keeps the collection mode in one relaxed atomic and holds the mark names; printing and resetting
 * only consult the profiler stub and read no counters.
 */
#include "foundation/runtime/PerfStat.h"

#include "foundation/runtime/Kolm.h"
#include "foundation/runtime/Profiler.h"

// Starts at 0; relaxed loads and stores, so setting the mode orders no other memory.
std::atomic<int32_t> PerfStat::gl_nCollectFlags{0};

// Exactly MarkCount (22) names: a mark's index selects its name.
const Kolm::String PerfStat::gl_arrMarkName[PerfStat::MarkCount] = {
    "playback",
    "   waitForTime 0-5 ms",
    "   waitForTime 6-19 ms",
    "   waitForTime 20-30 ms",
    "   waitForTime 31+ ms",
    "   updateTextures",
    "   .  loadSourceFrame",
    "   .  .  transferBegin",
    "   .  .  .  thread wait",
    "   .  .  .  thread busy",
    "   .  .  .  movie tasks",
    "   .  .  .  .  cache",
    "   .  .  .  .  dec aud",
    "   .  .  .  .  dec vid",
    "   .  .  .  .  .  dec avc",
    "   .  .  .  .  .  wrap",
    "   .  .  .  .  conv vid",
    "   .  .  transferSubTex",
    "   .  .  glTexSubImage2D",
    "   .  updateGL",
    "   processEvents",
    "eventLoop",
};

int PerfStat::collectMode() { return gl_nCollectFlags.load(std::memory_order_relaxed); }

void PerfStat::setCollectMode(int mode) { gl_nCollectFlags.store(mode, std::memory_order_relaxed); }

void PerfStat::printStats(int level) {
    // Reads this module's pointer directly instead of calling out(), so an unstarted module
    // returns quietly rather than throwing.
    Kolm::Internals* state = Kolm::Internals::internals;
    if (!state || state->out.debugLevel() < level) return;
    // Nothing is collected here, so the stub has nothing to show.
    (void)Kolm::theProfilerStub();
}

void PerfStat::resetStats() {
    // The stub is consulted once per mark and its result dropped.
    for (int i = 0; i < MarkCount; ++i) (void)Kolm::theProfilerStub();
}
