/*
 * Tests how AMWorkflowRunner claims being busy when it is driven from several threads, using
 * workflows built in memory that run /bin/true or /bin/sleep. The first test holds the previous
 * run's finish message open while two threads call run at once, and expects exactly one of them to
 * start and the other to be refused with the busy error. The second test starts each next run from
 * inside the finish message and expects none of them to be refused.
 */
#include "applet/platform/AMWorkflowRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

using namespace Applet;

namespace {

// Builds the smallest document the loader accepts: version 1 and one "run" action whose arguments
// are the program followed by its arguments. A load failure is only recorded by EXPECT, and the
// possibly null workflow is still returned.
std::shared_ptr<AMWorkflow> workflowRunning(const std::vector<std::string>& program) {
    PropertyList arguments = PropertyList::array();
    for (const auto& a : program)
        arguments.append(PropertyList::string(a));
    PropertyList action = PropertyList::dictionary();
    action.set("name", PropertyList::string("Step"));
    action.set("type", PropertyList::string("run"));
    action.set("arguments", std::move(arguments));
    PropertyList actions = PropertyList::array();
    actions.append(std::move(action));
    PropertyList document = PropertyList::dictionary();
    document.set("version", PropertyList::integer(1));
    document.set("actions", std::move(actions));
    std::optional<Error> error;
    auto workflow = AMWorkflow::initWithPropertyList(document, error);
    EXPECT_TRUE(workflow && !error);
    return workflow;
}

// Polls every 5 ms and gives up after 60 s, returning false on timeout.
bool waitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(AMWorkflowRunnerTest, OfRunsStartedTogetherOneRunsAndTheOtherIsRefused) {
    // The first run's finish message is held until another run has started,
    // so the two calls below meet a runner that is idle but whose worker is
    // still sending that message: the case where both could claim the runner.
    struct Holding : AMWorkflowRunnerDelegate {
        void workflowRunnerWillRun(AMWorkflowRunner&) override { ++started; }
        // Only the first finish blocks, and only until another run has started, so the worker is
        // still inside this callback while the two run calls race. The 60 s limit of waitUntil
        // keeps a runner that never starts from hanging the test.
        void workflowRunnerDidFinish(AMWorkflowRunner& runner) override {
            if (++finished == 1)
                waitUntil([&] { return runner.isRunning(); });
        }
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
    };
    auto quick = workflowRunning({"/bin/true"});
    // Runs until stopped, so the second call always finds it in progress.
    auto endless = workflowRunning({"/bin/sleep", "30"});
    // Twenty rounds give the race many chances to show a double claim.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Holding holding;
        AMWorkflowRunner runner;
        runner.setOwner(&holding);
        runner.setWorkflow(quick);
        ASSERT_TRUE(runner.run());
        ASSERT_TRUE(waitUntil([&] { return holding.finished == 1; }));
        runner.setWorkflow(endless);
        // A latch of 2 releases both threads at once, so the two run calls start together.
        std::latch go(2);
        bool started[2] = {};
        Error errors[2];
        std::thread other([&] {
            go.arrive_and_wait();
            started[1] = runner.run(&errors[1]);
        });
        go.arrive_and_wait();
        started[0] = runner.run(&errors[0]);
        other.join();
        // Exactly one of the two calls may start the endless workflow.
        ASSERT_NE(started[0], started[1]);
        const Error& refused = errors[started[0] ? 1 : 0];
        EXPECT_EQ(refused.domain(), kWorkflowErrorDomain);
        EXPECT_EQ(refused.code(), kAMWorkflowRunnerBusyError);
        EXPECT_NE(refused.localizedDescription().find("already running"), std::string::npos);
        EXPECT_TRUE(runner.isRunning());
        runner.stop();
        EXPECT_FALSE(runner.isRunning());
        // Two starts are the quick run and the winning endless run; the test expects stop to
        // deliver the second finish message.
        EXPECT_EQ(holding.started, 2);
        EXPECT_EQ(holding.finished, 2);
    }
}

TEST(AMWorkflowRunnerTest, TheNextRunMayStartFromTheFinishMessage) {
    struct Chaining : AMWorkflowRunnerDelegate {
        void workflowRunnerDidFinish(AMWorkflowRunner& runner) override {
            // Each finish starts the next run until 20 have finished: one run started by the test
            // and 19 started from this callback. A refusal here means the runner still counted
            // itself busy inside its own finish message.
            if (++finished < 20) {
                Error error;
                if (!runner.run(&error))
                    failures.push_back(error.localizedDescription());
            }
        }
        std::atomic<int> finished{0};
        // Written on the runner's thread and read only after stop.
        std::vector<std::string> failures;
    } chaining;
    AMWorkflowRunner runner;
    runner.setOwner(&chaining);
    runner.setWorkflow(workflowRunning({"/bin/true"}));
    ASSERT_TRUE(runner.run());
    EXPECT_TRUE(waitUntil([&] { return chaining.finished == 20; }));
    runner.stop();
    EXPECT_EQ(chaining.finished, 20);
    EXPECT_TRUE(chaining.failures.empty());
}

} // namespace
