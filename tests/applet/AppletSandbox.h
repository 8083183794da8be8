#pragma once

#include "applet/platform/LocalSocket.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A temporary world for one test: a bundle "Demo.app" holding a copy of the
// launcher, a private runtime directory, a directory for monitor
// applications, and every process the test starts, each in its own process
// group. This process adopts orphans of those groups, so the destructor can
// kill and reap everything that was started, monitors included.
class AppletSandbox {
public:
    struct Action {
        Action(std::string tag, bool waitForRelease = false, std::string program = {})
            : tag(std::move(tag)), waitForRelease(waitForRelease), program(std::move(program)) {}
        std::string tag;      // first word of the action's log line
        bool waitForRelease;  // without input: wait until release() is called
        std::string program;  // a program to run instead of the logging shell
    };

    AppletSandbox();
    ~AppletSandbox();
    AppletSandbox(const AppletSandbox&) = delete;
    AppletSandbox& operator=(const AppletSandbox&) = delete;

    const std::string& root() const { return root_; }
    const std::string& bundle() const { return bundle_; }
    const std::string& runtime() const { return runtime_; }

    void writeInfo(const std::string& extraKeys);
    // A workflow document whose actions append "tag|arg|arg..." to the action log.
    std::string workflowDocument(const std::vector<Action>& actions, int version = 1) const;
    void writeFile(const std::string& path, const std::string& text) const;
    void writeBundleWorkflow(const std::vector<Action>& actions) const;
    // Copies the monitor into "<directory>/<appName>" (by default the
    // directory the launcher is pointed at through the environment).
    void installMonitor(const std::string& appName, const std::string& directory = {});
    std::string coreServices() const { return root_ + "/CoreServices"; }

    // Starts the bundle's launcher with args; its output goes to files.
    pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
    // The exit status, or -1 when it has not ended within timeout seconds.
    int wait(pid_t pid, double timeoutSeconds = 60);
    bool isAlive(pid_t pid);
    std::string out(pid_t pid) const;
    std::string err(pid_t pid) const;

    // Runs the drop command to its end and returns its status.
    int drop(const std::vector<std::string>& files, bool noLaunch = true);
    // A connection to the drop socket of the running launcher, as the drop
    // command makes it; an invalid socket while nobody listens there.
    Applet::LocalSocket connectDrop() const;
    void release() const;

    std::vector<std::string> actionLog() const;
    static std::string read(const std::string& path);
    static std::vector<std::string> lines(const std::string& text);
    static size_t count(const std::string& text, const std::string& what);
    static bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds);

private:
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const;
    pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& outPath,
                const std::string& errPath);

    std::string root_;
    std::string bundle_;
    std::string runtime_;
    std::vector<pid_t> groups_;
    std::map<pid_t, int> statuses_;
    std::map<pid_t, std::string> outputs_; // launcher pid -> its output files without extension
};
