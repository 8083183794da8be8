#pragma once

#include <gtest/gtest.h>

#include <chrono>

// Deadline checks for the blocking primitives: a bounded wait must not
// return before its deadline, and must return within the deadline plus one
// slice. The upper bound adds a generous margin for loaded machines and
// sanitizer builds; it is there to catch a wait that ignores its deadline,
// not to measure speed.
namespace waitbounds {

constexpr double Slice = 0.1;
constexpr double Margin = 0.5;

class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

inline void expectDeadlineHonoured(double elapsed, double deadline) {
    // Poll-based waits round their last slice to whole milliseconds.
    EXPECT_GE(elapsed, deadline - 0.002);
    EXPECT_LE(elapsed, deadline + Slice + Margin);
}

}  // namespace waitbounds
