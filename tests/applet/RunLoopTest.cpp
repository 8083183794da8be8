/*
 * Tests the RunLoop in three ways. Delayed tasks run in order of their due time, and a cancelled
 * one never runs. Work posted from another thread, or a stop, wakes a runMode that is blocked
 * before its deadline. A source added in Application mode is served by run but not by a nested
 * runMode.
 */
#include "applet/platform/RunLoop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <thread>

using Applet::RunLoop;

namespace {

// Builds a deadline that many seconds from now, in the loop's own clock units; for example,
// in(0.02) is 20 ms ahead.
RunLoop::Clock::time_point in(double seconds) {
    return RunLoop::Clock::now() +
           std::chrono::duration_cast<RunLoop::Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(RunLoopTest, DelayedTasksRunInTimeOrderUnlessCancelled) {
    RunLoop loop;
    std::vector<std::string> ran;
    int target = 0;
    loop.performAfter(0.06, [&] { ran.push_back("late"); });
    loop.performAfter(0.02, [&] { ran.push_back("early"); });
    loop.performAfter(0.01, [&] { ran.push_back("cancelled"); }, &target, "terminate:");
    loop.performAfter(0.01, [&] { ran.push_back("other name"); }, &target, "other:");
    // The cancel matches both target and name, so only the "terminate:" task goes; "other:" on the
    // same target still runs first, at 0.01 s.
    loop.cancelPerforms(&target, "terminate:");
    auto deadline = in(30);
    // The loop stops once three tasks have run, or when runMode returns false because the 30 s
    // deadline passed, so a lost task fails the test instead of hanging it.
    while (ran.size() < 3 && loop.runMode(deadline))
        ;
    EXPECT_EQ(ran, (std::vector<std::string>{"other name", "early", "late"}));
}

TEST(RunLoopTest, WorkFromAnotherThreadOrStopEndsAWaitEarly) {
    RunLoop loop;
    bool ran = false;
    std::thread other([&] { loop.perform([&] { ran = true; }); });
    EXPECT_TRUE(loop.runMode(in(60)));
    other.join();
    EXPECT_TRUE(ran);

    std::thread stopper([&] { loop.stop(); });
    auto before = RunLoop::Clock::now();
    EXPECT_TRUE(loop.runMode(in(60)));
    stopper.join();
    // The stop must end the 60 s wait long before it runs out.
    EXPECT_LT(RunLoop::Clock::now() - before, std::chrono::seconds(30));

    EXPECT_FALSE(loop.runMode(in(0.02))); // nothing to do: runs out of time
}

TEST(RunLoopTest, ApplicationSourcesWaitForTheApplicationsOwnLoop) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    int served = 0;
    int id = loop.addSource(fds[0], POLLIN, RunLoop::Mode::Application, [&](short) {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        ++served;
    });
    // A nested wait must not hand out a drop.
    EXPECT_FALSE(loop.runMode(in(0.05)));
    EXPECT_EQ(served, 0);
    // run keeps looping while the predicate holds, so it returns right after the source has been
    // served once.
    loop.run([&] { return served == 0; });
    EXPECT_EQ(served, 1);
    loop.removeSource(id);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
