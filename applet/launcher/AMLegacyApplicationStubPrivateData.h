#pragma once

#include "applet/platform/AMWorkflow.h"
#include "applet/platform/AMWorkflowRunner.h"
#include "applet/platform/Connection.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Applet {

class ApplicationStubDelegate;

// The launcher's state. The runner's worker thread reads the launcher while
// the main thread may drop it, so the shared values are read and written
// under a lock and handed out as copies.
class AMLegacyApplicationStubPrivateData {
public:
    AMLegacyApplicationStubPrivateData();
    ~AMLegacyApplicationStubPrivateData();
    AMLegacyApplicationStubPrivateData(const AMLegacyApplicationStubPrivateData&) = delete;
    AMLegacyApplicationStubPrivateData& operator=(const AMLegacyApplicationStubPrivateData&) = delete;

    ApplicationStubDelegate* delegate() const { return delegate_; }
    void setDelegate(ApplicationStubDelegate* delegate) { delegate_ = delegate; }

    // Main thread only.
    const std::shared_ptr<AMWorkflow>& workflow() const { return workflow_; }
    void setWorkflow(std::shared_ptr<AMWorkflow> workflow) { workflow_ = std::move(workflow); }

    AMWorkflowRunner& runner() { return *runner_; }

    std::shared_ptr<Connection> launcherConnection() const;
    void setLauncherConnection(std::shared_ptr<Connection> connection);
    std::shared_ptr<DistantObject> launcher() const;
    void setLauncher(std::shared_ptr<DistantObject> launcher);

    // Input lists waiting for their run, oldest first. Main thread only.
    std::vector<std::vector<std::string>>& inputItems() { return inputItems_; }

private:
    ApplicationStubDelegate* delegate_ = nullptr; // not owned: it owns us
    std::shared_ptr<AMWorkflow> workflow_;
    std::unique_ptr<AMWorkflowRunner> runner_;
    mutable std::mutex mutex_; // guards launcherConnection_ and launcher_
    std::shared_ptr<Connection> launcherConnection_;
    std::shared_ptr<DistantObject> launcher_;
    std::vector<std::vector<std::string>> inputItems_;
};

} // namespace Applet
