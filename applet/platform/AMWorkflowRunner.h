#pragma once

#include "applet/platform/AMWorkflow.h"
#include "applet/platform/Error.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Applet {

class AMWorkflowRunner;

// What a runner reports about a run. Every message of a run comes from the
// runner's worker thread.
class AMWorkflowRunnerDelegate {
public:
    virtual ~AMWorkflowRunnerDelegate() = default;
    virtual void workflowRunnerWillRun(AMWorkflowRunner&) {}
    virtual void workflowRunnerWillRunAction(AMWorkflowRunner&, const AMAction&) {}
    virtual void workflowRunnerDidRunAction(AMWorkflowRunner&, const AMAction&) {}
    virtual void workflowRunnerProgressDidChange(AMWorkflowRunner&, double, const AMAction&) {}
    virtual void workflowRunnerDidRun(AMWorkflowRunner&) {}
    virtual void workflowRunnerDidStop(AMWorkflowRunner&) {}
    virtual void workflowRunnerDidError(AMWorkflowRunner&, const std::optional<Error>&) {}
    virtual void workflowRunnerDidFinish(AMWorkflowRunner&) {}
};

// An owner that is an application stub is told that a run finished by its
// own message instead of workflowRunnerDidFinish, so that it can run queued
// input before deciding to finish.
class AMApplicationStubOwner : public AMWorkflowRunnerDelegate {
public:
    virtual void ownerIsAnApplicationStubDelegateAndWorkflowRunnerDidFinish(AMWorkflowRunner&) = 0;
};

// Runs a workflow's actions one after another on a worker thread. A run
// sends willRun; for each action willRunAction, progress 0 and 1 and
// didRunAction; then didRun when every action succeeded, or didError and
// didStop when one failed; isRunning turns false before the last message,
// the finish message.
class AMWorkflowRunner {
public:
    AMWorkflowRunner() = default;
    ~AMWorkflowRunner();
    AMWorkflowRunner(const AMWorkflowRunner&) = delete;
    AMWorkflowRunner& operator=(const AMWorkflowRunner&) = delete;

    // The owner also becomes the delegate; it must outlive the runner's runs.
    void setOwner(AMWorkflowRunnerDelegate* owner) { owner_ = owner; }
    void setWorkflow(std::shared_ptr<AMWorkflow> workflow);
    std::shared_ptr<AMWorkflow> workflow() const;

    // Starts a run of the workflow with its input. Refused (false, and error
    // when given says why) when there is no workflow or a run is in progress:
    // one runner runs one workflow at a time, and callers that want more
    // runs queue them. Any thread; of calls that race, one wins.
    bool run(Error* error = nullptr);
    // The error of a run refused because another is in progress.
    static Error busyError();
    bool isRunning() const { return running_; }
    // Ends a run in progress (its program is terminated) and waits for it.
    void stop();

private:
    void work(std::shared_ptr<AMWorkflow> workflow, std::shared_ptr<std::thread> previous);
    std::optional<Error> runAction(const AMAction& action, const std::vector<std::string>& input);

    AMWorkflowRunnerDelegate* owner_ = nullptr;
    mutable std::mutex mutex_; // guards workflow_, the worker handle and starting a run
    std::shared_ptr<AMWorkflow> workflow_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<pid_t> child_{0};
};

} // namespace Applet
