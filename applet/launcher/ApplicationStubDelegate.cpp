/*
 * The launcher's logic: it loads a workflow from its bundle (or from a path given after
 * "-workflow"), runs it on the runner and reports the run to a monitor application that it finds
 * or launches. Opened files become one input list per call; while a run goes on or lists wait, new
 * lists are queued in the private data, and runDelayedInputForRunner starts them in turn on the
 * main run loop after each run ends. When a run finishes and no list waits, an applet that does
 * not stay open exits through delayedExit, posted to the main run loop.
 */
#include "applet/launcher/ApplicationStubDelegate.h"

#include "applet/platform/Bundle.h"
#include "applet/platform/MessageTracer.h"
#include "applet/platform/ProcessInfo.h"
#include "applet/platform/RunLoop.h"
#include "applet/platform/SystemLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Applet {

namespace {

// Only its address is used, as an observation context that no other code can produce; its value
// never matters.
char launcherFinishedLaunchingTag;

// The name other processes look the monitor up by.
constexpr const char* kLauncherConnectionName = "AMAutomatorLauncher";
// Attempt n waits max(n, 1) * 0.25 s, so the eight attempts wait 0.25, 0.25, 0.5, 0.75, 1, 1.25,
// 1.5 and 1.75 s, 7.25 s in all.
constexpr int kLauncherConnectAttempts = 8;
constexpr double kLauncherAttemptStepSeconds = 0.25;

std::string documentName(const std::string& path) {
    return deletingPathExtension(lastPathComponent(path));
}

// A null out discards the error; an empty optional clears any error stored there before.
void setError(std::optional<Error>* out, std::optional<Error> error) {
    if (out)
        *out = std::move(error);
}

} // namespace

// Compared by identity in observeValueForKeyPath, so only this class's launch observation stops
// the run loop and other contexts go to the base class.
void* const kLauncherFinishedLaunchingContext = &launcherFinishedLaunchingTag;

ApplicationStubDelegate& ApplicationStubDelegate::shared() {
    // A function-local static: built on the first call, and its construction is thread-safe under
    // C++11.
    static ApplicationStubDelegate delegate;
    return delegate;
}

ApplicationStubDelegate::ApplicationStubDelegate()
    : privateData_(std::make_unique<AMLegacyApplicationStubPrivateData>()) {
    // Both point back to this object without owning it, so the runner's callbacks reach the
    // delegate.
    privateData_->setDelegate(this);
    runner().setOwner(this);
}

ApplicationStubDelegate::~ApplicationStubDelegate() = default;

bool ApplicationStubDelegate::isApplet() const {
    // A missing key counts as false.
    const PropertyList* value = Bundle::main().infoDictionary().find("AMIsApplet");
    return value && value->boolValue();
}

bool ApplicationStubDelegate::stayOpen() const {
    const PropertyList* value = Bundle::main().infoDictionary().find("AMStayOpen");
    return value && value->boolValue();
}

// Application delegate --------------------------------------------------------

void ApplicationStubDelegate::awakeFromNib() {
    // The setter ignores its argument and displayInMenuBar always returns true, so every run tries
    // to reach a monitor.
    setDisplayInMenuBar(true);
}

bool ApplicationStubDelegate::applicationOpenFile(Application& application, const std::string& file) {
    // A single file goes on as a one-element list, so it is queued and run exactly like a
    // multi-file drop.
    applicationOpenFiles(application, {file});
    return true;
}

void ApplicationStubDelegate::applicationOpenFiles(Application& application, const std::vector<std::string>& files) {
    // Any terminate: perform queued for this object is cancelled, so it cannot end the process
    // before the opened files are run.
    RunLoop::main().cancelPerforms(this, "terminate:");
    std::optional<Error> error;
    // When a run is already going, runWorkflowAtPath queues the files and returns true, so nothing
    // is reported here.
    if (!runWorkflowAtPath(Bundle::main().path(), &files, &error)) {
        if (error)
            application.presentError(*error);
        application.terminate();
    }
    // Set even after a failure, so a later applicationDidFinishLaunching skips its own run without
    // input.
    setDidRun(true);
}

void ApplicationStubDelegate::applicationDidFinishLaunching(Application& application) {
    MessageTracer::logWithKeys({{kMsgTracerKeyDomain, kMsgTracerDomainAppletLaunch},
                                {kMsgTracerKeySignature, kMsgTracerSignatureApplet},
                                {kMsgTracerKeySummarize, "YES"}});
    if (didRun())
        return;
    const auto& args = ProcessInfo::arguments();
    // For example, "APP -workflow /tmp/x.wflow" loads /tmp/x.wflow; any other argument list uses
    // the bundle itself.
    std::string path = args.size() >= 3 && args[1] == "-workflow" ? args[2] : Bundle::main().path();
    std::optional<Error> error;
    // A stay-open applet only loads the workflow and waits for drops; the others run it once with
    // no input and terminate when it cannot start.
    if (!stayOpen()) {
        if (!runWorkflowAtPath(path, nullptr, &error)) {
            if (error)
                application.presentError(*error);
            application.terminate();
        }
    } else if (!loadWorkflowAtPath(path, &error) && error) {
        application.presentError(*error);
    }
}

// Workflow operations ---------------------------------------------------------

Error ApplicationStubDelegate::damagedDocumentError(const std::string& path) const {
    return Error(kWorkflowErrorDomain, kAMWorkflowDamagedError,
                 {{kErrorDescriptionKey,
                   formatWith(AMAutomatorFrameworkString("AMDamagedDocument"), documentName(path))}});
}

bool ApplicationStubDelegate::loadWorkflowAtPath(const std::string& path, std::optional<Error>* error) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        setError(error, Error(kFileErrorDomain, kFileNoSuchFileError, {{kErrorFilePathKey, path}}));
        return false;
    }
    // The path is a workflow document itself or a bundle that stores one.
    std::optional<PropertyList> plist = PropertyList::readFile(path);
    if (!plist || !plist->isDictionary()) {
        // "/x/App.app" is read as "/x/App.app/Contents/document.wflow", with or without its
        // trailing slash.
        std::string base = path.ends_with("/") ? path : path + "/";
        plist = PropertyList::readFile(base + "Contents/document.wflow");
    }
    if (!plist || !plist->isDictionary()) {
        setError(error, damagedDocumentError(path));
        return false;
    }
    std::optional<Error> frameworkError;
    std::shared_ptr<AMWorkflow> created = AMWorkflow::initWithPropertyList(*plist, frameworkError);
    if (!created) {
        // Only the newer-version error is rewritten, with the document name and a recovery
        // suggestion; any other error, possibly empty, passes through unchanged.
        if (frameworkError && frameworkError->code() == kAMWorkflowNewerVersionError)
            frameworkError = Error(
                kWorkflowErrorDomain, kAMWorkflowNewerVersionError,
                {{kErrorDescriptionKey,
                  formatWith(AMAutomatorFrameworkString("AMNewerVersionDocument"), documentName(path))},
                 {kErrorRecoverySuggestionKey, AMAutomatorFrameworkString("AMNewerVersionRecovery")}});
        setError(error, frameworkError);
        return false;
    }
    // An object that was made but came with an error is still reported as damaged.
    if (frameworkError) {
        setError(error, damagedDocumentError(path));
        return false;
    }
    for (const Error& loading : created->loadingErrors())
        if (loading.code() >= -214 && loading.code() <= -200) {
            setError(error, loading);
            return false;
        }
    setWorkflow(created);
    created->setFileURL(path);
    return true;
}

bool ApplicationStubDelegate::runWorkflowAtPath(const std::string& path, const std::vector<std::string>* input,
                                                std::optional<Error>* error) {
    auto& data = *privateData_;
    // Lists that wait for their turn keep theirs too: a drop that arrives
    // between the end of a run and the start of the next queued one must not
    // overtake the lists already waiting.
    if (data.workflow() && (data.runner().isRunning() || !data.inputItems().empty())) {
        if (input)
            data.inputItems().push_back(*input);
        return true;
    }
    // The document is read only when no workflow is held; runDelayedInputForRunner clears it
    // first, so each queued run reloads it from disk.
    if (!data.workflow() && !loadWorkflowAtPath(path, error))
        return false;
    return runWorkflowWithInput(input, error);
}

bool ApplicationStubDelegate::runWorkflowWithPropertyList(const PropertyList* plist, const std::string& path,
                                                          const std::vector<std::string>* input,
                                                          std::optional<Error>* error) {
    // A null plist fails without setting any error.
    if (!plist)
        return false;
    std::optional<Error> frameworkError;
    std::shared_ptr<AMWorkflow> created = AMWorkflow::initWithPropertyList(*plist, frameworkError);
    if (!created) {
        setError(error, frameworkError);
        return false;
    }
    setWorkflow(created);
    if (!path.empty()) {
        std::string expanded = path;
        // With HOME=/home/a, "~/x.wflow" becomes "/home/a/x.wflow"; forms such as "~b/x" are kept
        // as they are.
        if (expanded == "~" || expanded.starts_with("~/"))
            expanded = ProcessInfo::environment("HOME") + expanded.substr(1);
        created->setFileURL(expanded);
    }
    return runWorkflowWithInput(input, error);
}

bool ApplicationStubDelegate::runWorkflowWithInput(const std::vector<std::string>* input,
                                                   std::optional<Error>* error) {
    std::shared_ptr<AMWorkflow> loaded = workflow();
    if (!loaded) {
        setError(error, damagedDocumentError(Bundle::main().path()));
        return false;
    }
    // A run in progress reads its workflow and input; they are not touched
    // under it, and the runner would refuse a second run anyway. Drops that
    // arrive meanwhile are queued by runWorkflowAtPath.
    if (runner().isRunning()) {
        setError(error, AMWorkflowRunner::busyError());
        return false;
    }
    // The monitor is looked up lazily, at the first run and again after a failed or dead one was
    // dropped.
    if (displayInMenuBar() && !launcher())
        connectToLauncher();
    runner().setWorkflow(loaded);
    loaded->setBeingEdited(false);
    // A null input runs with an empty list.
    loaded->setInput(input ? *input : std::vector<std::string>());
    Error refused;
    if (!runner().run(&refused)) {
        setError(error, refused);
        return false;
    }
    return true;
}

void ApplicationStubDelegate::runDelayedInputForRunner(AMWorkflowRunner& runner) {
    auto& data = *privateData_;
    // The path is taken before the workflow is cleared below, so every queued list reloads the
    // same file.
    std::string path = data.workflow() ? data.workflow()->fileURL() : Bundle::main().path();
    // A queued list whose run cannot start is reported and the next one is
    // tried, so later drops are never left waiting for a run that never ends.
    while (!data.inputItems().empty()) {
        std::vector<std::string> input = data.inputItems().front();
        // With no workflow held, runWorkflowAtPath skips its queue check, which would otherwise
        // re-queue this very list behind the ones still waiting.
        data.setWorkflow(nullptr);
        std::optional<Error> error;
        bool started = runWorkflowAtPath(path, &input, &error);
        // The list is removed whether or not its run started, so a failing list is tried only
        // once.
        data.inputItems().erase(data.inputItems().begin());
        if (started)
            return;
        if (error)
            Application::shared().presentError(*error);
    }
    // When every remaining list failed to start, this ends like a finished run, so an applet that
    // does not stay open still exits.
    workflowRunnerDidFinish(runner);
}

void ApplicationStubDelegate::connectToLauncher() {
    std::string services = Workspace::coreServicesDirectory();
    std::optional<Error> error;
    // Script Monitor is tried first; error keeps only the last failure for the log line.
    if (connectToLauncherAtPath(services + "/ScriptMonitor.app", &error))
        return;
    if (connectToLauncherAtPath(services + "/Automator Launcher.app", &error))
        return;
    SystemLog::write(formatWith("Couldn't connect to Script Monitor or Automator Launcher: %@",
                                error ? error->description() : std::string("(null)")));
}

bool ApplicationStubDelegate::connectToLauncherAtPath(const std::string& path, std::optional<Error>* error) {
    Error reachability;
    if (!Workspace::checkResourceIsReachable(path, &reachability)) {
        setError(error, reachability);
        return false;
    }
    // A monitor already registered under the name is used without launching anything.
    std::shared_ptr<Connection> connection = Connection::connectionWithRegisteredName(kLauncherConnectionName);
    for (int n = 0; !connection && n < kLauncherConnectAttempts; ++n) {
        Error launchError;
        std::shared_ptr<RunningApplication> monitor = Workspace::shared().launchApplication(path, &launchError);
        if (!monitor) {
            setError(error, launchError);
            return false;
        }
        // The observer stops the nested run loop once the monitor has finished launching, so the
        // name is looked up again without waiting out the whole step.
        monitor->addObserver(this, "isFinishedLaunching", kLauncherFinishedLaunchingContext);
        auto deadline = RunLoop::Clock::now() + std::chrono::duration_cast<RunLoop::Clock::duration>(
                                                    std::chrono::duration<double>((n == 0 ? 1 : n) *
                                                                                  kLauncherAttemptStepSeconds));
        // runMode can return before the deadline, when it is stopped or a source fires, so the
        // lookup repeats until the time is up.
        while (RunLoop::Clock::now() < deadline) {
            RunLoop::current().runMode(deadline);
            connection = Connection::connectionWithRegisteredName(kLauncherConnectionName);
            if (connection)
                break;
        }
        monitor->removeObserver(this, "isFinishedLaunching", kLauncherFinishedLaunchingContext);
    }
    if (!connection) {
        setError(error, Error(kWorkflowErrorDomain, 0,
                              {{kErrorDescriptionKey, "Could not connect to launched monitor application!"}}));
        return false;
    }
    try {
        // Stored before the proxy is asked for, so connectionDidDie can match this connection even
        // when getting the proxy fails.
        setLauncherConnection(connection);
        connection->enableMultipleThreads();
        connection->observeDeath([this](Connection* dead) { connectionDidDie(dead); });
        std::shared_ptr<DistantObject> proxy = connection->rootProxy();
        // Stored even when null, which replaces any earlier proxy.
        setLauncher(proxy);
        if (!proxy) {
            setError(error, Error(kWorkflowErrorDomain, 0,
                                  {{kErrorDescriptionKey, "Could not get root proxy for launched monitor application!"}}));
            return false;
        }
        proxy->setProtocolForProxy("AMWorkflowRunnerDelegate");
        return true;
    } catch (const std::exception& e) {
        setError(error, Error(kWorkflowErrorDomain, 0,
                              {{kErrorDescriptionKey,
                                formatWith("Could not connect to launched monitor application! %@", e.what())}}));
        return false;
    }
}

void ApplicationStubDelegate::delayedExit() {
    // A drop that came in after the run ended has started or queued another
    // run; that run's own end decides.
    if (runner().isRunning() || !privateData_->inputItems().empty())
        return;
    sleep(0);
    // Every C stream is flushed before the process exits with the application's exit status.
    std::fflush(nullptr);
    std::exit(Application::shared().exitStatus());
}

// Runner delegate -------------------------------------------------------------

void ApplicationStubDelegate::forward(const std::string& selector, const std::vector<std::string>& arguments) {
    // A copy taken under the lock keeps the proxy alive during send, even if another thread calls
    // setLauncher(nullptr) meanwhile.
    std::shared_ptr<DistantObject> proxy = launcher();
    if (!proxy)
        return;
    try {
        proxy->send(selector, arguments);
    } catch (const std::exception&) {
        // The monitor only shows progress; the run goes on without it.
        setLauncher(nullptr);
    }
}

namespace {

std::string runnerName(AMWorkflowRunner& runner) {
    std::shared_ptr<AMWorkflow> workflow = runner.workflow();
    return workflow ? workflow->fileURL() : std::string();
}

} // namespace

void ApplicationStubDelegate::workflowRunnerWillRun(AMWorkflowRunner& runner) {
    forward("workflowRunnerWillRun:", {runnerName(runner)});
}

void ApplicationStubDelegate::workflowRunnerWillRunAction(AMWorkflowRunner& runner, const AMAction& action) {
    forward("workflowRunner:willRunAction:", {runnerName(runner), action.name});
}

void ApplicationStubDelegate::workflowRunnerDidRunAction(AMWorkflowRunner& runner, const AMAction& action) {
    forward("workflowRunner:didRunAction:", {runnerName(runner), action.name});
}

void ApplicationStubDelegate::workflowRunnerProgressDidChange(AMWorkflowRunner& runner, double progress,
                                                              const AMAction& action) {
    char text[32];
    // "%g" writes 0.5 as "0.5" and 1.0 as "1".
    std::snprintf(text, sizeof text, "%g", progress);
    forward("workflowRunner:progressDidChange:forAction:", {runnerName(runner), text, action.name});
}

void ApplicationStubDelegate::workflowRunnerDidRun(AMWorkflowRunner& runner) {
    forward("workflowRunnerDidRun:", {runnerName(runner)});
}

void ApplicationStubDelegate::workflowRunnerDidStop(AMWorkflowRunner& runner) {
    forward("workflowRunnerDidStop:", {runnerName(runner)});
}

void ApplicationStubDelegate::workflowRunnerDidError(AMWorkflowRunner&, const std::optional<Error>& error) {
    if (!error)
        return;
    Application& application = Application::shared();
    // The application is brought to the front before the error is shown.
    if (!application.isActive())
        application.activateIgnoringOtherApps(true);
    application.presentError(*error);
}

void ApplicationStubDelegate::workflowRunnerDidFinish(AMWorkflowRunner&) {
    // Posted to the main run loop, so delayedExit runs after work already queued there, such as a
    // drop, and checks the queue again.
    if (!stayOpen())
        RunLoop::main().perform([this] { delayedExit(); });
}

void ApplicationStubDelegate::ownerIsAnApplicationStubDelegateAndWorkflowRunnerDidFinish(AMWorkflowRunner& runner) {
    // The queue is used on the main thread only, so the next list is started there; the runner
    // lives in the private data as long as this object does.
    RunLoop::main().perform([this, &runner] { runDelayedInputForRunner(runner); });
}

void ApplicationStubDelegate::connectionDidDie(Connection* connection) {
    // Only the death of the current launcher connection drops the proxy; the connection itself
    // stays stored.
    if (connection && connection == launcherConnection().get())
        setLauncher(nullptr);
}

void ApplicationStubDelegate::observeValueForKeyPath(const std::string& keyPath, const void* object, void* context) {
    // Stopping the current run loop ends the wait in connectToLauncherAtPath early.
    if (context == kLauncherFinishedLaunchingContext)
        RunLoop::current().stop();
    else
        KeyValueObserver::observeValueForKeyPath(keyPath, object, context);
}

} // namespace Applet
