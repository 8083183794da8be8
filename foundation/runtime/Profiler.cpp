#include "foundation/runtime/Profiler.h"

#include <cstdlib>

#include "foundation/base/BusyLock.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

// The profiler's busy lock: counters change a few words at a time, from
// any thread.
std::atomic<int32_t> s_lockWaiters{0};
std::atomic<int32_t> s_lockBusy{0};

double ticksToMs(uint64_t ticks) {
    // "No time" reads as the library's infinite number of seconds in either
    // unit: scaled to milliseconds it would overflow to inf.
    return ticks == Profiler::NoTime ? Timer::InfiniteSeconds : static_cast<double>(ticks) / 1000.0;
}

double ticksToSeconds(uint64_t ticks) { return Timer::ticksToSec(ticks); }

}  // namespace

void Profiler::Counter::reset() {
    BusyLock guard(s_lockWaiters, s_lockBusy);
    total = 0;
    shortest = NoTime;
    longest = 0;
    hits = 0;
}

void Profiler::Counter::add(uint64_t ticks) {
    BusyLock guard(s_lockWaiters, s_lockBusy);
    total += ticks;
    ++hits;
    if (ticks < shortest) shortest = ticks;
    if (ticks > longest) longest = ticks;
}

Profiler::Counter Profiler::Counter::snapshot() const {
    Counter copy;
    {
        BusyLock guard(s_lockWaiters, s_lockBusy);
        copy.total = total;
        copy.shortest = shortest;
        copy.longest = longest;
        copy.hits = hits;
    }
    // A counter handed out by Profiler::counter has its name for good.
    copy.name = name;
    return copy;
}

void Profiler::Counter::print() const {
    const Counter c = snapshot();
    kolmDbgReport(true, "profiler", 0,
                  String(LatinConst("%3: %1 sec, Hit %2 times"))
                      .a(ticksToSeconds(c.total), ".3f")
                      .a(static_cast<unsigned long long>(c.hits), "d")
                      .a(String(LatinConst("p.")) + c.name),
                  nullptr);
}

Profiler::Scope::Scope(Counter& counter) : m_counter(counter), m_start(Timer::tick()) {}

Profiler::Scope::~Scope() {
    const int64_t elapsed = Timer::tick() - m_start;
    m_counter.add(elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
}

Profiler::Profiler(bool enabled) : m_enabled(enabled) {}

Profiler::Counter& Profiler::counter(const String& name) {
    if (!m_enabled || name.isEmpty()) return theProfilerStub();
    std::lock_guard<std::mutex> guard(m_names);
    for (Counter& c : m_counters) {
        if (c.name.isEmpty()) {
            // The first unused slot: slots are taken in order, so the name
            // is new.
            c.reset();
            c.name = name;
            return c;
        }
        if (c.name == name) return c;
    }
    return theProfilerStub();
}

void Profiler::print() const {
    if (!m_enabled) return;
    kolmDbgReport(true, "profiler", 0, String(LatinConst("\n----------------------")), nullptr);
    Counter counters[MaxCounters];
    {
        std::lock_guard<std::mutex> guard(m_names);
        for (int i = 0; i < MaxCounters; ++i) counters[i] = m_counters[i].snapshot();
    }
    uint64_t largest = 0;
    for (const Counter& c : counters)
        if (!c.name.isEmpty() && c.total > largest) largest = c.total;
    for (const Counter& c : counters) {
        if (c.name.isEmpty()) continue;
        // A counter without hits, or a table whose totals are all 0, would
        // divide by zero: both read as 0.
        const double average = c.hits ? static_cast<double>(c.total) / static_cast<double>(c.hits) / 1000.0 : 0.0;
        const double share = largest ? static_cast<double>(c.total) * 100.0 / static_cast<double>(largest) : 0.0;
        kolmDbgReport(true, "profiler", 0,
                      String(LatinConst("%7: %1 ms, %2 hits, average %3 ms (min %4, max %5), %6%"))
                          .a(ticksToMs(c.total), ".3f")
                          .a(static_cast<unsigned long long>(c.hits), "d")
                          .a(average, ".3f")
                          .a(ticksToMs(c.shortest), "%.3f")
                          .a(ticksToMs(c.longest), "%.3f")
                          .a(share, "%.2f")
                          .a((String(LatinConst("p.")) + c.name).leftJustify(6)),
                      nullptr);
    }
}

Profiler& theProfiler() {
    static Profiler profiler(true);
    return profiler;
}

Profiler::Counter& theProfilerStub() {
    static Profiler::Counter stub;
    return stub;
}

float randf() { return Internal::randfFrom(std::rand()); }

namespace Internal {

float randfFrom(int value) {
    // rand() gives 31 bits; a float holds 24. Scaling all 31 would round the
    // largest values up to exactly 1.
    return static_cast<float>(static_cast<unsigned>(value) >> 7) * (1.0f / 16777216.0f);
}

}  // namespace Internal

}  // namespace Kolm
