#include "foundation/time/Timer.h"

#include <cmath>
#include <limits>

namespace Kolm {

namespace {

constexpr int64_t BeforeAllTicks = std::numeric_limits<int64_t>::min();

// The tick one period before `now`. A period longer than a signed tick can
// reach back gives BeforeAllTicks, from which every period has elapsed.
int64_t tickBefore(int64_t now, uint64_t period) {
    uint64_t room = static_cast<uint64_t>(now) - static_cast<uint64_t>(BeforeAllTicks);
    if (period >= room) return BeforeAllTicks;
    return static_cast<int64_t>(static_cast<uint64_t>(now) - period);
}

// now - start without signed overflow; a start in the future counts as 0.
uint64_t elapsedSince(int64_t start, int64_t now) {
    if (start == BeforeAllTicks) return std::numeric_limits<uint64_t>::max();
    if (now <= start) return 0;
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(start);
}

}  // namespace

Timer::Timer() : m_period(Unlimited), m_start(tick()) {}

Timer::Timer(double seconds, bool startNow) : m_period(secsToTicks(seconds)), m_start(tick()) {
    if (!startNow && m_period != Unlimited) m_start = tickBefore(m_start, m_period);
}

Timer::Timer(unsigned long long ticks, bool startNow) : m_period(ticks), m_start(tick()) {
    if (!startNow && m_period != Unlimited) m_start = tickBefore(m_start, m_period);
}

void Timer::mark() { m_start = tick(); }

void Timer::now() {
    m_start = tick();
    if (m_period != Unlimited) m_start = tickBefore(m_start, m_period);
}

uint64_t Timer::restTicks() const {
    if (m_period == Unlimited) return Unlimited;
    uint64_t elapsed = elapsedSince(m_start, tick());
    if (elapsed >= m_period) return 0;
    return m_period - elapsed;
}

bool Timer::isTime(unsigned long long period) {
    if (period == Unlimited) return false;
    int64_t current = tick();
    if (elapsedSince(m_start, current) < period) return false;
    m_start = current;
    return true;
}

// The monotonic clock in microseconds; its origin is unspecified (usually
// the boot), which is fine because ticks are only ever subtracted.
int64_t Timer::tick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint64_t Timer::secsToTicks(double seconds) {
    if (std::isnan(seconds) || seconds < 0 || seconds >= InfiniteSeconds) return Unlimited;
    double ticks = seconds * static_cast<double>(ticksInSec());
    if (ticks >= 18446744073709551615.0) return Unlimited;
    return static_cast<uint64_t>(ticks);
}

double Timer::ticksToSec(unsigned long long ticks) {
    if (ticks == Unlimited) return InfiniteSeconds;
    return static_cast<double>(ticks) / static_cast<double>(ticksInSec());
}

uint32_t Timer::msecs(double seconds) {
    if (std::isnan(seconds) || seconds < 0 || seconds >= InfiniteSeconds) return ~uint32_t(0);
    double ms = seconds * 1000.0;
    if (ms >= 4294967295.0) return ~uint32_t(0);
    return static_cast<uint32_t>(ms);
}

void Timer::timeSpecRelative(timespec& out, double seconds) {
    if (!(seconds > 0)) seconds = 0;
    // time_t cannot hold InfiniteSeconds; converting it would be undefined.
    constexpr double maxSeconds = 9.2e18;
    if (seconds >= maxSeconds) {
        out.tv_sec = std::numeric_limits<time_t>::max();
        out.tv_nsec = 999999999L;
        return;
    }
    double whole = std::floor(seconds);
    out.tv_sec = static_cast<time_t>(whole);
    out.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    if (out.tv_nsec >= 1000000000L) {
        out.tv_sec += 1;
        out.tv_nsec -= 1000000000L;
    }
}

const Timer& Infinity() {
    static const Timer unlimited;
    return unlimited;
}

}  // namespace Kolm
