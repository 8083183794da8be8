/*
 * Starts application bundles with posix_spawn, passing each child the write end of a pipe as
 * descriptor 3. RunningApplication watches the read end on the main run loop. The first data or
 * end-of-file marks the application as finished launching and notifies observers of
 * "isFinishedLaunching". Workspace keeps one entry per path and hands back an entry whose process
 * is still alive instead of spawning again.
 */
#include "applet/platform/Workspace.h"

#include "applet/platform/Bundle.h"
#include "applet/platform/RunLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace Applet {

void KeyValueObserver::observeValueForKeyPath(const std::string& keyPath, const void*, void*) {
    // The default implementation throws Exception.
    throw Exception("an observation of \u201C" + keyPath + "\u201D was received but not handled");
}

RunningApplication::RunningApplication(pid_t pid, int notifyFd) : pid_(pid), notifyFd_(notifyFd) {
    // The callback captures this; the destructor removes the source before the object goes away.
    // In Default mode, a nested runMode() also services it.
    sourceId_ = RunLoop::main().addSource(notifyFd_, POLLIN, RunLoop::Mode::Default, [this](short) { onNotify(); });
}

RunningApplication::~RunningApplication() {
    if (sourceId_)
        RunLoop::main().removeSource(sourceId_);
    if (notifyFd_ >= 0)
        close(notifyFd_);
    // The application outlives this process's interest in it; whoever adopts
    // it after this process ends reaps it then.
}

bool RunningApplication::isAlive() {
    if (reaped_)
        return false;
    int status;
    // WNOHANG keeps this from blocking. ECHILD means the process is no longer a child that can be
    // waited for, so it is treated as gone. After that, waitpid is never called for this pid
    // again.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD))
        reaped_ = true;
    return !reaped_;
}

void RunningApplication::onNotify() {
    char buffer[64];
    ssize_t n = read(notifyFd_, buffer, sizeof buffer);
    // Data written after launching is only read off, so a readable pipe does not keep firing.
    if (n > 0 && finishedLaunching_)
        return;
    // A result of zero or less is taken as the child's end being closed.
    if (n <= 0) {
        // The program closed its end: it finished launching or is gone.
        RunLoop::main().removeSource(sourceId_);
        sourceId_ = 0;
        // End-of-file after an earlier launch report only stops the watching; observers are not
        // notified twice.
        if (finishedLaunching_)
            return;
    }
    finishedLaunching_ = true;
    // Observers iterate over a copy, so they may remove themselves while being called.
    std::vector<Observation> current = observers_;
    for (const Observation& o : current)
        if (o.keyPath == "isFinishedLaunching")
            o.observer->observeValueForKeyPath(o.keyPath, this, o.context);
}

void RunningApplication::addObserver(KeyValueObserver* observer, const std::string& keyPath, void* context) {
    // Duplicate registrations are kept and each is called; removeObserver() drops all the entries
    // that match.
    observers_.push_back({observer, keyPath, context});
}

void RunningApplication::removeObserver(KeyValueObserver* observer, const std::string& keyPath, void* context) {
    std::erase_if(observers_, [&](const Observation& o) {
        return o.observer == observer && o.keyPath == keyPath && o.context == context;
    });
}

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

bool Workspace::checkResourceIsReachable(const std::string& path, Error* error) {
    struct stat st{};
    // stat follows links, so a dangling link counts as unreachable.
    if (stat(path.c_str(), &st) == 0)
        return true;
    if (error)
        *error = Error(kFileErrorDomain, kFileNoSuchFileError, {{kErrorFilePathKey, path}});
    return false;
}

std::string Workspace::coreServicesDirectory() {
    const char* dir = std::getenv("PELTO_APPLET_CORESERVICES");
    if (dir && *dir)
        return dir;
    // The monitors are installed beside this program, at the same place
    // relative to it whatever prefix the tree was installed to; the prefix
    // chosen when configuring is only right when nobody moved it.
    char exe[PATH_MAX];
    // readlink does not add a terminator; only the n returned bytes are used.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string program(exe, static_cast<size_t>(n));
        // Example: /opt/x/bin/app keeps /opt/x/bin/ and appends the relative path. A name with no
        // slash gives rfind npos + 1 = 0, an empty prefix.
        std::string beside = program.substr(0, program.rfind('/') + 1) + APPLET_CORESERVICES_FROM_BINDIR;
        struct stat st{};
        if (stat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return beside;
    }
    return APPLET_CORESERVICES_DIR;
}

std::shared_ptr<RunningApplication> Workspace::launchApplication(const std::string& path, Error* error) {
    // A dead cached entry is dropped and the bundle is launched again.
    if (auto it = launched_.find(path); it != launched_.end()) {
        if (it->second->isAlive())
            return it->second;
        launched_.erase(it);
    }
    Bundle bundle(path);
    std::string executable = bundle.executablePath();
    if (access(executable.c_str(), X_OK) != 0) {
        if (error)
            *error = Error(kFileErrorDomain, kFileNotExecutableError,
                           {{kErrorDescriptionKey, "The application \u201C" +
                                                       deletingPathExtension(lastPathComponent(path)) +
                                                       "\u201D can\u2019t be opened."},
                            {kErrorFilePathKey, executable}});
        return nullptr;
    }
    int fds[2];
    // Both ends are close-on-exec, so only the dup2'd copy reaches the child.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error)
            *error = Error(kFileErrorDomain, errno, {{kErrorDescriptionKey, std::strerror(errno)}});
        return nullptr;
    }
    // Kept away from descriptor 3 so that the dup2 below always clears close-on-exec.
    int writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    fds[1] = writeEnd;
    if (writeEnd < 0) {
        close(fds[0]);
        if (error)
            *error = Error(kFileErrorDomain, errno, {{kErrorDescriptionKey, std::strerror(errno)}});
        return nullptr;
    }
    // The program gets the write end as descriptor 3 to say it finished launching.
    std::vector<std::string> env;
    // 23 is the length of "PELTO_LAUNCH_NOTIFY_FD=". An inherited value is removed so that the
    // child sees exactly one value.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PELTO_LAUNCH_NOTIFY_FD=", 23) != 0)
            env.emplace_back(*e);
    env.emplace_back("PELTO_LAUNCH_NOTIFY_FD=3");
    std::vector<char*> envp;
    // envp points into the strings in env, which must outlive the posix_spawn call.
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = executable;
    char* argv[] = {argv0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null; it has no arguments beyond argv[0].
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that the read end reaches end-of-file once the child
    // closes descriptor 3 or exits; onNotify() relies on this.
    close(fds[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        close(fds[0]);
        if (error)
            *error = Error(kFileErrorDomain, rc,
                           {{kErrorDescriptionKey, "The application \u201C" +
                                                       deletingPathExtension(lastPathComponent(path)) +
                                                       "\u201D can\u2019t be opened: " + std::strerror(rc)}});
        return nullptr;
    }
    // The RunningApplication takes over the read end and closes it when destroyed.
    auto app = std::make_shared<RunningApplication>(pid, fds[0]);
    launched_[path] = app;
    return app;
}

} // namespace Applet
