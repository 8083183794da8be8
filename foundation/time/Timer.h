#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/base/Export.h"

namespace Kolm {

// The deadline every blocking call takes: a period in microsecond ticks
// measured from a start tick. All bits set means "no limit"; a period of 0
// means "test only, don't wait". Ticks are microseconds of the monotonic
// clock (not of the wall clock since 1970), so setting the system time never
// moves a deadline; a tick therefore means nothing outside this process.
class KOLM_API Timer {
public:
    static constexpr uint64_t Unlimited = ~uint64_t(0);
    // Seconds that stand for "no limit" wherever a time-out is given in seconds.
    static constexpr double InfiniteSeconds = 1.7e308;

    Timer();  // unlimited, started now
    // A negative time or InfiniteSeconds gives the unlimited timer. With
    // startNow false the timer started one period ago and is due at once,
    // so periodic work runs once at once and then every period.
    Timer(double seconds, bool startNow = true);
    Timer(unsigned long long ticks, bool startNow);
    // uint64_t is unsigned long here: without this, Timer(period(), false)
    // would be ambiguous between the two above.
    Timer(unsigned long ticks, bool startNow) : Timer(static_cast<unsigned long long>(ticks), startNow) {}

    void mark();  // start = now
    void now();   // due at once

    // Unlimited stays Unlimited; 0 once the period has elapsed.
    uint64_t restTicks() const;
    double restSeconds() const { return ticksToSec(restTicks()); }
    bool isUnlimited() const { return m_period == Unlimited; }
    bool isDue() const { return restTicks() == 0; }
    uint64_t period() const { return m_period; }
    int64_t start() const { return m_start; }

    // Periodic work: true (and restarted) once `period` ticks have elapsed
    // since the start; always false for the unlimited period.
    bool isTime(unsigned long long period);

    static int64_t tick();
    static constexpr uint64_t ticksInSec() { return 1000000; }
    static uint64_t secsToTicks(double seconds);       // InfiniteSeconds -> Unlimited
    static double ticksToSec(unsigned long long ticks); // Unlimited -> InfiniteSeconds
    static uint32_t msecs(double seconds);             // InfiniteSeconds -> 0xFFFFFFFF
    // Whole seconds and nanoseconds of a relative time; negative times give
    // 0 and times beyond what timespec holds give its largest value.
    static void timeSpecRelative(timespec& out, double seconds);

private:
    uint64_t m_period;
    int64_t m_start;
};

// The unlimited deadline.
KOLM_API const Timer& Infinity();

}  // namespace Kolm
