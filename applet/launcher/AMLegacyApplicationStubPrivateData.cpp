#include "applet/launcher/AMLegacyApplicationStubPrivateData.h"

namespace Applet {

AMLegacyApplicationStubPrivateData::AMLegacyApplicationStubPrivateData()
    : runner_(std::make_unique<AMWorkflowRunner>()) {}

AMLegacyApplicationStubPrivateData::~AMLegacyApplicationStubPrivateData() {
    // The runner goes first: its worker may still read the state below.
    runner_.reset();
}

std::shared_ptr<Connection> AMLegacyApplicationStubPrivateData::launcherConnection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return launcherConnection_;
}

void AMLegacyApplicationStubPrivateData::setLauncherConnection(std::shared_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    launcherConnection_ = std::move(connection);
}

std::shared_ptr<DistantObject> AMLegacyApplicationStubPrivateData::launcher() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return launcher_;
}

void AMLegacyApplicationStubPrivateData::setLauncher(std::shared_ptr<DistantObject> launcher) {
    std::shared_ptr<DistantObject> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(launcher_);
        launcher_ = std::move(launcher);
    }
    // old goes here, outside the lock: the last proxy may close its connection.
}

} // namespace Applet
