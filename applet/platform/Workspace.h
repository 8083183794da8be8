#pragma once

#include "applet/platform/Error.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Applet {

// Receives changes of observed keys.
class KeyValueObserver {
public:
    virtual ~KeyValueObserver() = default;
    // The default refuses: an observer that registered for a change must
    // handle it.
    virtual void observeValueForKeyPath(const std::string& keyPath, const void* object, void* context);
};

// An application started by this process. It reports "isFinishedLaunching"
// once the program writes to the descriptor named by PELTO_LAUNCH_NOTIFY_FD.
class RunningApplication {
public:
    RunningApplication(pid_t pid, int notifyFd);
    ~RunningApplication();
    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;

    pid_t processIdentifier() const { return pid_; }
    bool isFinishedLaunching() const { return finishedLaunching_; }
    // False once the process ended (it is reaped then).
    bool isAlive();

    // Observers are called on the main run loop.
    void addObserver(KeyValueObserver* observer, const std::string& keyPath, void* context);
    void removeObserver(KeyValueObserver* observer, const std::string& keyPath, void* context);

private:
    void onNotify();

    struct Observation {
        KeyValueObserver* observer;
        std::string keyPath;
        void* context;
    };

    pid_t pid_;
    int notifyFd_;
    int sourceId_ = 0;
    bool finishedLaunching_ = false;
    bool reaped_ = false;
    std::vector<Observation> observers_;
};

// Starts applications and tells whether files are there. Main thread only.
class Workspace {
public:
    static Workspace& shared();

    // The file URL's resource is reachable: the path exists.
    static bool checkResourceIsReachable(const std::string& path, Error* error);
    // Where the system's helper applications (the monitors) are installed:
    // $PELTO_APPLET_CORESERVICES, else the one installed beside the running
    // program (found from /proc/self/exe, so an installed tree can be moved
    // to another prefix), else the directory chosen at build time.
    static std::string coreServicesDirectory();

    // Starts the application bundle at path without waiting for it; an
    // application this process started that is still running is returned
    // as it is instead of being started twice.
    std::shared_ptr<RunningApplication> launchApplication(const std::string& path, Error* error);

private:
    std::map<std::string, std::shared_ptr<RunningApplication>> launched_;
};

} // namespace Applet
