#pragma once

#include "applet/launcher/AMLegacyApplicationStubPrivateData.h"
#include "applet/platform/Application.h"
#include "applet/platform/AMWorkflowRunner.h"
#include "applet/platform/Workspace.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Applet {

// Marks the observation of a launched monitor's "isFinishedLaunching".
extern void* const kLauncherFinishedLaunchingContext;

// The launcher: runs the workflow stored in its bundle, with files dropped on
// the application as input, one run at a time, showing progress through a
// monitor application when one can be reached.
class ApplicationStubDelegate : public ApplicationDelegate,
                                public AMApplicationStubOwner,
                                public KeyValueObserver {
public:
    // The one instance of the process, made on first use.
    static ApplicationStubDelegate& shared();
    ~ApplicationStubDelegate() override;

    AMLegacyApplicationStubPrivateData& privateData() { return *privateData_; }
    bool didRun() const { return didRun_; }
    void setDidRun(bool didRun) { didRun_ = didRun; }
    bool displayInMenuBar() const { return true; }
    void setDisplayInMenuBar(bool) {} // always shown
    bool isApplet() const;
    bool stayOpen() const;

    // Kept in the private data.
    std::shared_ptr<AMWorkflow> workflow() const { return privateData_->workflow(); }
    void setWorkflow(std::shared_ptr<AMWorkflow> workflow) { privateData_->setWorkflow(std::move(workflow)); }
    AMWorkflowRunner& runner() { return privateData_->runner(); }
    std::shared_ptr<DistantObject> launcher() const { return privateData_->launcher(); }
    void setLauncher(std::shared_ptr<DistantObject> launcher) { privateData_->setLauncher(std::move(launcher)); }
    std::shared_ptr<Connection> launcherConnection() const { return privateData_->launcherConnection(); }
    void setLauncherConnection(std::shared_ptr<Connection> connection) {
        privateData_->setLauncherConnection(std::move(connection));
    }

    // Application delegate.
    void awakeFromNib() override;
    bool applicationOpenFile(Application& application, const std::string& file) override;
    void applicationOpenFiles(Application& application, const std::vector<std::string>& files) override;
    void applicationDidFinishLaunching(Application& application) override;

    // Workflow operations. input may be null (no input); error, when given,
    // receives the error of a failure when there is one.
    bool loadWorkflowAtPath(const std::string& path, std::optional<Error>* error);
    bool runWorkflowAtPath(const std::string& path, const std::vector<std::string>* input,
                           std::optional<Error>* error);
    bool runWorkflowWithPropertyList(const PropertyList* plist, const std::string& path,
                                     const std::vector<std::string>* input, std::optional<Error>* error);
    bool runWorkflowWithInput(const std::vector<std::string>* input, std::optional<Error>* error);
    void runDelayedInputForRunner(AMWorkflowRunner& runner);
    void connectToLauncher();
    bool connectToLauncherAtPath(const std::string& path, std::optional<Error>* error);
    void delayedExit();

    // Runner delegate; the run's messages arrive on the runner's thread.
    void workflowRunnerWillRun(AMWorkflowRunner& runner) override;
    void workflowRunnerWillRunAction(AMWorkflowRunner& runner, const AMAction& action) override;
    void workflowRunnerDidRunAction(AMWorkflowRunner& runner, const AMAction& action) override;
    void workflowRunnerProgressDidChange(AMWorkflowRunner& runner, double progress, const AMAction& action) override;
    void workflowRunnerDidRun(AMWorkflowRunner& runner) override;
    void workflowRunnerDidStop(AMWorkflowRunner& runner) override;
    void workflowRunnerDidError(AMWorkflowRunner& runner, const std::optional<Error>& error) override;
    void workflowRunnerDidFinish(AMWorkflowRunner& runner) override;
    void ownerIsAnApplicationStubDelegateAndWorkflowRunnerDidFinish(AMWorkflowRunner& runner) override;

    void connectionDidDie(Connection* connection);
    void observeValueForKeyPath(const std::string& keyPath, const void* object, void* context) override;

private:
    ApplicationStubDelegate();

    // The monitor is told about a run; a monitor that fails is dropped for good.
    void forward(const std::string& selector, const std::vector<std::string>& arguments);
    Error damagedDocumentError(const std::string& path) const;

    std::unique_ptr<AMLegacyApplicationStubPrivateData> privateData_;
    std::atomic<bool> didRun_{false};
};

} // namespace Applet
