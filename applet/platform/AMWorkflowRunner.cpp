/*
 * Runs a workflow's actions one at a time as child processes on a worker thread, reporting each
 * step to a delegate. run() claims the runner under mutex_ and starts work() with its own pointer
 * to the workflow and the previous worker thread, which the new worker joins first. stop() sets
 * stopRequested_, sends SIGTERM to the child recorded in child_, and joins the worker. runAction
 * spawns the program with the workflow's input paths appended and turns a failed start, a signal
 * or a nonzero exit into an error. running_, stopRequested_ and child_ are atomics shared between
 * callers' threads and the worker.
 */
#include "applet/platform/AMWorkflowRunner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

// Passed to posix_spawnp so every child inherits this process's environment.
extern char** environ;

namespace Applet {

AMWorkflowRunner::~AMWorkflowRunner() {
    // Any run is stopped and joined here, so the worker never outlives the object it reaches
    // through this.
    stop();
}

void AMWorkflowRunner::setWorkflow(std::shared_ptr<AMWorkflow> workflow) {
    std::lock_guard<std::mutex> lock(mutex_);
    workflow_ = std::move(workflow);
}

std::shared_ptr<AMWorkflow> AMWorkflowRunner::workflow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workflow_;
}

Error AMWorkflowRunner::busyError() {
    return Error(kWorkflowErrorDomain, kAMWorkflowRunnerBusyError,
                 {{kErrorDescriptionKey, AMAutomatorFrameworkString("AMRunnerBusy")}});
}

bool AMWorkflowRunner::run(Error* error) {
    // The check and the claim are one step under the lock, and the worker
    // handle is replaced in the same step: two callers can never both see
    // an idle runner, nor overwrite a worker that still runs.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workflow_) {
        if (error)
            *error = Error(kWorkflowErrorDomain, kAMWorkflowRunnerNoWorkflowError,
                           {{kErrorDescriptionKey, AMAutomatorFrameworkString("AMRunnerNoWorkflow")}});
        return false;
    }
    if (running_) {
        if (error)
            *error = busyError();
        return false;
    }
    // The previous worker only has its finish message left to send; the new
    // one waits for it, so a run may even be started from that message.
    auto previous = std::make_shared<std::thread>(std::move(worker_));
    running_ = true;
    stopRequested_ = false;
    try {
        // The worker holds its own shared_ptr to the workflow, so a setWorkflow during the run
        // neither changes nor frees the workflow being run.
        worker_ = std::thread(&AMWorkflowRunner::work, this, workflow_, previous);
    } catch (const std::system_error& e) {
        running_ = false;
        worker_ = std::move(*previous);
        if (error)
            *error = Error(kFileErrorDomain, e.code().value(),
                           {{kErrorDescriptionKey, std::string("The workflow could not be started: ") + e.what()}});
        return false;
    }
    return true;
}

void AMWorkflowRunner::stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
        // Only the handle is taken under the lock; the join happens outside it. A delegate message
        // that calls run() or setWorkflow() during the join therefore does not wait on mutex_ held
        // by this thread.
        worker = std::move(worker_);
    }
    // Terminating the child keeps a long program from holding up the join. The loop in work() then
    // sees stopRequested_ and reports didStop.
    if (pid_t child = child_.load())
        kill(child, SIGTERM);
    // A stop() called from the worker itself, for example from a delegate message, would deadlock
    // joining its own thread, so that handle is detached instead.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        worker.join();
    else if (worker.joinable())
        worker.detach();
}

void AMWorkflowRunner::work(std::shared_ptr<AMWorkflow> workflow, std::shared_ptr<std::thread> previous) {
    // The previous worker has at most its finish message left. Joining it keeps the messages of
    // two runs from interleaving.
    if (previous->joinable())
        previous->join();
    AMWorkflowRunnerDelegate* delegate = owner_;
    // With no owner, the base class's empty methods receive the messages, so the run still goes
    // ahead with nobody told.
    AMWorkflowRunnerDelegate fallback;
    if (!delegate)
        delegate = &fallback;
    delegate->workflowRunnerWillRun(*this);
    bool completed = true;
    for (const AMAction& action : workflow->actions()) {
        // Checked only between actions. An action already running is ended by the SIGTERM that
        // stop() sends.
        if (stopRequested_) {
            completed = false;
            break;
        }
        delegate->workflowRunnerWillRunAction(*this, action);
        delegate->workflowRunnerProgressDidChange(*this, 0.0, action);
        std::optional<Error> failure = runAction(action, workflow->input());
        // Progress 1.0 is reported only for an action that succeeded. A failed action goes from
        // 0.0 straight to didRunAction and then didError.
        if (!failure)
            delegate->workflowRunnerProgressDidChange(*this, 1.0, action);
        delegate->workflowRunnerDidRunAction(*this, action);
        if (failure) {
            delegate->workflowRunnerDidError(*this, failure);
            completed = false;
            break;
        }
    }
    if (completed)
        delegate->workflowRunnerDidRun(*this);
    else
        delegate->workflowRunnerDidStop(*this);
    // Cleared before the finish message, so a finish handler can start the next run instead of
    // getting busyError.
    running_ = false;
    if (auto* stub = dynamic_cast<AMApplicationStubOwner*>(delegate))
        stub->ownerIsAnApplicationStubDelegateAndWorkflowRunnerDidFinish(*this);
    else
        delegate->workflowRunnerDidFinish(*this);
}

std::optional<Error> AMWorkflowRunner::runAction(const AMAction& action, const std::vector<std::string>& input) {
    // The input paths are arguments of their own: no shell ever reads them.
    std::vector<std::string> args = action.arguments;
    // Arguments {"convert", "-q"} with input {"/a.png"} give the argv convert, -q, /a.png, NULL.
    args.insert(args.end(), input.begin(), input.end());
    std::vector<char*> argv;
    // The pointers point into args, which stays alive and unchanged until the spawn below has used
    // them.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    auto failed = [&](const std::string& why) {
        return Error(kWorkflowErrorDomain, kAMActionFailedError,
                     {{kErrorDescriptionKey, formatWith(AMAutomatorFrameworkString("AMActionFailed"), action.name)},
                      {kErrorRecoverySuggestionKey, why}});
    };

    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash. It returns an error number instead of
    // setting errno, which is why rc goes to strerror.
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        return failed("\u201C" + action.arguments.front() + "\u201D could not be started: " + std::strerror(rc) + ".");
    // Published so that stop() can signal the child.
    child_ = pid;
    // Covers a stop() that came after the loop's check but before child_ was set, when it had no
    // pid to signal.
    if (stopRequested_)
        kill(pid, SIGTERM);
    int status = 0;
    pid_t r;
    // waitpid is retried when a signal interrupts it, so an interruption is not reported as a
    // failed wait.
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Cleared once the child is reaped, so a later stop() does not signal a pid the system may
    // have reused.
    child_ = 0;
    if (r != pid)
        return failed("Its program could not be waited for.");
    // A child ended by the SIGTERM from stop() reports signal 15 here.
    if (WIFSIGNALED(status))
        return failed("Its program ended by signal " + std::to_string(WTERMSIG(status)) + ".");
    // A program that calls exit(2) gives "Its program ended with status 2."
    if (WEXITSTATUS(status) != 0)
        return failed("Its program ended with status " + std::to_string(WEXITSTATUS(status)) + ".");
    return std::nullopt;
}

} // namespace Applet
