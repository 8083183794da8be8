#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/Export.h"

namespace Kolm {

// The deadline every blocking call takes: a period in microsecond ticks
// measured from a start tick. All bits set means "no limit"; a period of 0
// means "test only, don't wait". Ticks come from the monotonic clock so a
// wall-clock step never moves a deadline.
class KOLM_API Timer {
public:
    static constexpr uint64_t Unlimited = ~uint64_t(0);
    // Seconds that stand for "no limit" wherever a time-out is given in seconds.
    static constexpr double InfiniteSeconds = 1.7e308;

    Timer();                                   // unlimited, started now
    Timer(double seconds, bool startNow = true);
    Timer(unsigned long long ticks, bool startNow);

    void mark();  // start = now
    void now();   // due at once

    uint64_t restTicks() const;
    double restSeconds() const { return ticksToSec(restTicks()); }
    bool isUnlimited() const { return m_period == Unlimited; }
    bool isDue() const { return restTicks() == 0; }
    uint64_t period() const { return m_period; }
    int64_t start() const { return m_start; }

    // Periodic work: true (and restarted) once `period` ticks have elapsed.
    bool isTime(unsigned long long period);

    static int64_t tick();
    static constexpr uint64_t ticksInSec() { return 1000000; }
    static uint64_t secsToTicks(double seconds);
    static double ticksToSec(unsigned long long ticks);
    static uint32_t msecs(double seconds);
    static void timeSpecRelative(timespec& out, double seconds);

private:
    uint64_t m_period;
    int64_t m_start;
};

// The unlimited deadline.
KOLM_API const Timer& Infinity();

}  // namespace Kolm
