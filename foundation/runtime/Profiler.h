#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// A small process-wide profiler: up to 64 named counters of time spent in
// measured sections, printed as a table through the diagnostics channel
// (kolmDbgReport, '// ' lines of the log). Measured code takes a counter by
// name once and adds its elapsed Timer ticks (microseconds) to it, most
// simply with a Profiler::Scope.
class KOLM_API Profiler {
public:
    static constexpr int MaxCounters = 64;
    // Ticks standing for "no time yet" (a shortest time before the first hit).
    static constexpr uint64_t NoTime = ~uint64_t(0);

    // One measured section. Its figures change under the profiler's busy
    // lock; read them through snapshot() while others may be measuring.
    class KOLM_API Counter {
    public:
        uint64_t total = 0;
        uint64_t shortest = NoTime;
        uint64_t longest = 0;
        uint64_t hits = 0;
        String name;  // null while the slot is unused

        // Clears the figures; the name stays.
        void reset();
        // Adds one measurement of `ticks`.
        void add(uint64_t ticks);
        // The figures as of now, taken under the lock.
        Counter snapshot() const;
        // "p.<name>: <seconds> sec, Hit <hits> times" as a debug report.
        void print() const;
    };

    // Measures the life of a scope into a counter.
    class KOLM_API Scope {
    public:
        explicit Scope(Counter& counter);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Counter& m_counter;
        int64_t m_start;
    };

    // A profiler with every slot unused; only an enabled one prints.
    explicit Profiler(bool enabled);
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    bool isEnabled() const { return m_enabled; }
    // The counter called `name`, taking the first unused slot for a new
    // name. When the profiler is disabled or all slots are taken, the
    // shared stub counter, which nobody prints.
    Counter& counter(const String& name);
    // The separator line, then one line per used slot in slot order with
    // its total, hits, average, shortest and longest time in milliseconds
    // and its share of the largest total.
    void print() const;

private:
    Counter m_counters[MaxCounters];
    bool m_enabled;
    // Taken while a slot gets its name and while the names are read for
    // printing; a name never changes once set.
    mutable std::mutex m_names;
};

// The process-wide profiler, enabled, built at the first call.
KOLM_API Profiler& theProfiler();
// The counter that takes measurements nobody asked to see.
KOLM_API Profiler::Counter& theProfilerStub();

// A pseudo-random float in [0, 1) from the C library's rand().
KOLM_API float randf();

namespace Internal {
// randf for one value of rand(): its top 24 bits scaled by 2^-24, the
// precision of a float, so even RAND_MAX stays below 1.
KOLM_API float randfFrom(int value);
}  // namespace Internal

}  // namespace Kolm
