/*
 * Checks Profiler counters and their report lines, the shared stub handed out when a profiler is
 * disabled or has no slot left, exact counting under concurrent add calls, randf's range, and the
 * PerfStat mode and mark names. Each test starts a StartedLog and reads back the debug lines the
 * profiler wrote, which carry a "// " prefix.
 */
#include "foundation/runtime/Profiler.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Kolm.h"
#include "foundation/runtime/PerfStat.h"
#include "tests/support/StartedLog.h"

namespace {

using Kolm::OutLog;
using Kolm::Profiler;

// Formats with three decimals, as the report does, to build the expected minimum of a counter with
// no hits.
std::string fixed3(double v) {
    char buf[400];
    // 400 bytes because 1.7e308 printed with %.3f is 309 digits before the point and 3 after.
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The profiler's lines in the log, without the "// " mark.
std::vector<std::string> reports(const TestSupport::StartedLog& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines(OutLog::LogDebug))
        if (line.rfind("// ", 0) == 0) lines.push_back(line.substr(3));
    return lines;
}

TEST(Profiler, PrintsOneLinePerUsedSlotInSlotOrder) {
    TestSupport::StartedLog log;
    Profiler profiler(true);
    struct Case {
        const char* name;
        std::vector<uint64_t> ticks;
        std::string line;
    };
    // Shares are of the largest total (decode, 2 ms); a counter without hits
    // shows "no time" as its shortest time and zeros where it would divide
    // by its hit count.
    const Case cases[] = {
        {"decode", {1500, 500}, "p.decode: 2.000 ms, 2 hits, average 1.000 ms (min 0.500, max 1.500), 100.00%"},
        {"io", {1000}, "p.io  : 1.000 ms, 1 hits, average 1.000 ms (min 1.000, max 1.000), 50.00%"},
        {"idle", {}, "p.idle: 0.000 ms, 0 hits, average 0.000 ms (min " + fixed3(1.7e308) + ", max 0.000), 0.00%"},
        {"x", {1, 2, 3}, "p.x   : 0.006 ms, 3 hits, average 0.002 ms (min 0.001, max 0.003), 0.30%"},
    };
    // Ticks print as microseconds. decode gets 1500 + 500 = 2000 ticks, which is 2.000 ms. x gets
    // 1 + 2 + 3 = 6 ticks, which is 0.006 ms, and 6 / 2000 gives 0.30%. Names are padded to the
    // widest one, "decode".
    for (const Case& c : cases) {
        Profiler::Counter& counter = profiler.counter(c.name);
        for (uint64_t t : c.ticks) counter.add(t);
    }
    // The same name finds the same slot.
    EXPECT_EQ(&profiler.counter("io"), &profiler.counter("io"));

    profiler.print();
    const std::vector<std::string> lines = reports(log);
    ASSERT_EQ(lines.size(), 1 + std::size(cases));
    // The separator line always comes first, ahead of the counter lines.
    EXPECT_EQ(lines[0], "\n----------------------");
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i + 1], cases[i].line);
}

TEST(Profiler, SeparatorOnlyWhenEmptyAndNothingWhenDisabled) {
    TestSupport::StartedLog log;
    Profiler disabled(false);
    // A disabled profiler hands out the stub and prints nothing.
    EXPECT_EQ(&disabled.counter("a"), &Kolm::theProfilerStub());
    disabled.print();
    EXPECT_TRUE(reports(log).empty());

    // An enabled profiler with no counters still prints its separator.
    Profiler empty(true);
    empty.print();
    const std::vector<std::string> lines = reports(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "\n----------------------");
}

TEST(Profiler, CounterLineResetAndFullTable) {
    TestSupport::StartedLog log;
    Profiler profiler(true);
    Profiler::Counter& c = profiler.counter("load");
    // 2,500,000 + 1,000 ticks is 2.501 s; a single counter's own print gives seconds and the hit
    // count.
    c.add(2500000);
    c.add(1000);
    c.print();
    // reset clears the hits, total and shortest time but keeps the counter's name.
    c.reset();
    EXPECT_EQ(c.hits, 0u);
    EXPECT_EQ(c.total, 0u);
    EXPECT_EQ(c.shortest, Profiler::NoTime);
    EXPECT_EQ(c.name.toStdString(), "load");
    const std::vector<std::string> lines = reports(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "p.load: 2.501 sec, Hit 2 times");

    // 64 slots; the 65th name gets the stub.
    for (int i = 1; i < Profiler::MaxCounters; ++i) EXPECT_NE(&profiler.counter(std::to_string(i).c_str()), &Kolm::theProfilerStub());
    EXPECT_EQ(&profiler.counter("one too many"), &Kolm::theProfilerStub());
    // theProfiler returns the same instance on every call.
    EXPECT_EQ(&Kolm::theProfiler(), &Kolm::theProfiler());
    EXPECT_TRUE(Kolm::theProfiler().isEnabled());
}

TEST(Profiler, CountsEveryMeasurementFromManyThreads) {
    Profiler profiler(true);
    Profiler::Counter& counter = profiler.counter("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&counter, t] {
            // The four threads add every value from 1 to 40000 exactly once, so the total must be
            // 40000 × 40001 / 2 = 800,020,000, with a shortest of 1 and a longest of 40000.
            for (int i = 1; i <= 10000; ++i) counter.add(static_cast<uint64_t>(t * 10000 + i));
        });
    for (auto& t : threads) t.join();
    const Profiler::Counter c = counter.snapshot();
    EXPECT_EQ(c.hits, 40000u);
    EXPECT_EQ(c.total, 40000ull * 40001 / 2);
    EXPECT_EQ(c.shortest, 1u);
    EXPECT_EQ(c.longest, 40000u);
    {
        // A Scope adds one hit for its lifetime, when it is destroyed.
        Profiler::Scope scope(counter);
    }
    EXPECT_EQ(counter.snapshot().hits, 40001u);
}

TEST(Profiler, RandfStaysBelowOne) {
    // randfFrom maps a rand() result into [0, 1): 0 maps to 0, and RAND_MAX stays just below 1.
    EXPECT_EQ(Kolm::Internal::randfFrom(0), 0.0f);
    EXPECT_LT(Kolm::Internal::randfFrom(RAND_MAX), 1.0f);
    EXPECT_GT(Kolm::Internal::randfFrom(RAND_MAX), 0.999f);
    for (int i = 0; i < 1000; ++i) {
        const float r = Kolm::randf();
        ASSERT_GE(r, 0.0f);
        ASSERT_LT(r, 1.0f);
    }
}

TEST(PerfStat, KeepsTheModeAndTheMarkNames) {
    EXPECT_EQ(PerfStat::collectMode(), 0);
    PerfStat::setCollectMode(3);
    EXPECT_EQ(PerfStat::collectMode(), 3);
    // The mode is put back to 0 so later tests see the default.
    PerfStat::setCollectMode(0);
    EXPECT_EQ(PerfStat::gl_arrMarkName[0].toStdString(), "playback");
    EXPECT_EQ(PerfStat::gl_arrMarkName[14].toStdString(), "   .  .  .  .  .  dec avc");
    EXPECT_EQ(PerfStat::gl_arrMarkName[21].toStdString(), "eventLoop");
    TestSupport::StartedLog log;
    PerfStat::printStats(0);
    PerfStat::resetStats();
    EXPECT_TRUE(log.lines(OutLog::LogDebug).empty());
}

}  // namespace
