#pragma once

#include "applet/platform/Error.h"
#include "applet/platform/LocalSocket.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Applet {

class Application;

// What an application tells its delegate. Files are absolute paths.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void awakeFromNib() {}
    virtual void applicationDidFinishLaunching(Application&) {}
    virtual bool applicationOpenFile(Application&, const std::string&) { return false; }
    virtual void applicationOpenFiles(Application&, const std::vector<std::string>&) {}
};

// The process's application object. Files can be dropped on it twice over:
// at launch, as the arguments that are not "-Key value" settings (handed to
// the delegate before it finished launching), and while it runs, through a
// socket in the runtime directory named after the bundle (see dropSocketPath)
// that the drop command talks to.
//
// A drop over the socket is its absolute paths, each ended by a NUL, then an
// empty path (one more NUL) as its end marker. It is taken whole or not at
// all: the answer is "ok" (files taken), "empty" (a drop of no files) or
// "refused: <why>" when the drop was malformed, larger than kMaxDropBytes,
// ended before its marker, or when nothing came for kDropIdleSeconds.
class Application {
public:
    static Application& shared();

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // Runs the application: launch files, did-finish-launching, then the main
    // run loop until terminate(). Returns the exit status.
    int run();

    // Writes the error to standard error as one line with its domain, code,
    // description and recovery suggestion. Any thread.
    void presentError(const Error& error);
    bool hasPresentedError() const { return presentedError_; }
    // 1 once an error was presented, else 0.
    int exitStatus() const { return presentedError_ ? 1 : 0; }

    // Ends the run loop; run() returns as soon as control gets back to it.
    void terminate();
    bool isTerminating() const { return terminating_; }

    bool isActive() const { return active_; }
    void activateIgnoringOtherApps(bool) { active_ = true; }

    // The socket through which files are dropped on the running application
    // of the bundle at bundlePath (a canonical path).
    static bool dropSocketPath(const std::string& bundlePath, std::string& out, Error* error);
    // The files named by launch arguments, made absolute.
    static std::vector<std::string> launchFiles(const std::vector<std::string>& arguments);

    // Far more than the argument list any action could be started with, and
    // still little memory for a sender that never stops.
    static constexpr size_t kMaxDropBytes = 16u << 20;
    // A sender has its whole list ready before it connects, so this long
    // without a byte is a sender that hung or died holding the socket.
    static constexpr double kDropIdleSeconds = 10.0;

    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application() = default;

    void openFiles(const std::vector<std::string>& files);
    void listenForDrops();
    void acceptDrop();
    void readDrop(int clientId);
    void checkDropIdle(int clientId);
    // Ends a drop without running anything, telling the sender why.
    void refuseDrop(int clientId, const std::string& why);

    struct DropClient {
        LocalSocket socket;
        int sourceId = 0;
        std::string received;
        size_t parsed = 0; // where the next path of received starts
        std::vector<std::string> files;
        std::chrono::steady_clock::time_point lastActivity;
    };

    ApplicationDelegate* delegate_ = nullptr;
    std::atomic<bool> presentedError_{false};
    std::atomic<bool> terminating_{false};
    std::atomic<bool> active_{false};
    LocalSocket dropListener_;
    std::string dropPath_;
    int dropSourceId_ = 0;
    std::map<int, std::unique_ptr<DropClient>> dropClients_;
    int nextClientId_ = 1;
};

} // namespace Applet
