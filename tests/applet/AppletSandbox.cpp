/*
 * Builds and tears down the sandbox for one test: a temporary directory holding a launcher bundle,
 * a runtime directory, the action log and the output files of every process the test starts. spawn
 * starts each process as the leader of a new process group, with stdin from /dev/null and stdout
 * and stderr appended to files, and records the group. The destructor kills and reaps those
 * groups, and the subreaper flag set in the constructor makes orphaned monitors children of this
 * process so they can be reaped. Workflow documents are property-list text whose default actions
 * are shell lines that append to actions.log. wait caches exit statuses, so later calls and
 * isAlive still see a process after it has been reaped.
 */
#include "AppletSandbox.h"

#include "applet/platform/Application.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Escapes only &, < and >, which is enough because every value lands as element text.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Settings of the layer that must come from the sandbox, never from the
// environment the tests were started in.
bool isLayerSetting(const std::string& entry) {
    // Matches by prefix at position 0, so every PELTO_ variable and XDG_RUNTIME_DIR of the
    // runner's environment are left out; for example, a PELTO_APPLET_CORESERVICES set outside
    // never reaches a launcher.
    for (const char* prefix : {"PELTO_", "XDG_RUNTIME_DIR="})
        if (entry.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

AppletSandbox::AppletSandbox() {
    // Monitors outlive the launcher that started them; adopting them lets
    // the destructor reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // mkdtemp replaces the XXXXXX in place, writing through pattern.data().
    std::string pattern = (fs::temp_directory_path() / "applet-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    runtime_ = root_ + "/run";
    // The runtime directory is private to this user (mode 0700).
    mkdir(runtime_.c_str(), 0700);
    bundle_ = root_ + "/Demo.app";
    fs::create_directories(bundle_ + "/Contents/MacOS");
    // The launcher copy is named Demo, the executable that writeInfo's CFBundleExecutable names.
    fs::copy_file(APPLET_LAUNCHER_PATH, bundle_ + "/Contents/MacOS/Demo");
    // Starts as a plain applet; tests call writeInfo again to add keys such as AMStayOpen.
    writeInfo("");
}

AppletSandbox::~AppletSandbox() {
    // Every group is killed before any is reaped; kill with -group signals every process still in
    // the group that spawn created.
    for (pid_t group : groups_)
        kill(-group, SIGKILL);
    for (pid_t group : groups_) {
        int status;
        // waitpid with -group waits for any child in that group, adopted orphans included. The
        // loop ends when waitpid returns -1 for a reason other than EINTR, normally because no
        // child is left.
        while (waitpid(-group, &status, 0) > 0 || errno == EINTR)
            ;
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ignored);
}

void AppletSandbox::writeInfo(const std::string& extraKeys) {
    // extraKeys goes in as raw text before </dict>, so callers pass whole key and value lines.
    writeFile(bundle_ + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key><string>Demo</string>\n"
              "  <key>AMIsApplet</key><true/>\n" +
                  extraKeys + "</dict>\n</plist>\n");
}

std::string AppletSandbox::workflowDocument(const std::vector<Action>& actions, int version) const {
    // The version is a parameter so tests can write documents of other versions.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "  <key>version</key><integer>" +
                      std::to_string(version) + "</integer>\n  <key>actions</key>\n  <array>\n";
    for (const Action& a : actions) {
        std::vector<std::string> args;
        // A given program becomes the whole argument list of the action, with no logging shell.
        if (!a.program.empty()) {
            args = {a.program};
        } else {
            // In sh -c, $0 is the tag and the remaining arguments are the files. For tag "run"
            // with files /a and /b the shell appends "run|/a|/b". The files stay positional
            // arguments and never enter the script text.
            std::string script = "{ printf '%s' \"$0\"; for a; do printf '|%s' \"$a\"; done; printf '\\n'; } >> '" +
                                 root_ + "/actions.log'";
            // Only a run without files waits, polling every 0.02 s until the release file exists.
            if (a.waitForRelease)
                script += "; [ $# -gt 0 ] || while [ ! -e '" + root_ + "/release' ]; do sleep 0.02; done";
            args = {"/bin/sh", "-c", script, a.tag};
        }
        xml += "    <dict>\n      <key>name</key><string>" + xmlEscape(a.tag) +
               "</string>\n      <key>type</key><string>run</string>\n      <key>arguments</key>\n      <array>\n";
        for (const auto& arg : args)
            xml += "        <string>" + xmlEscape(arg) + "</string>\n";
        xml += "      </array>\n    </dict>\n";
    }
    return xml + "  </array>\n</dict>\n</plist>\n";
}

void AppletSandbox::writeFile(const std::string& path, const std::string& text) const {
    // Written aside and renamed, so a launcher never reads half a document.
    std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream, so all text is flushed before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The rename replaces the old file in one step when both names are on the same filesystem.
    fs::rename(temporary, path);
}

void AppletSandbox::writeBundleWorkflow(const std::vector<Action>& actions) const {
    writeFile(bundle_ + "/Contents/document.wflow", workflowDocument(actions));
}

void AppletSandbox::installMonitor(const std::string& appName, const std::string& directory) {
    // The default directory is coreServices(), the place environment() hands to launchers.
    std::string app = (directory.empty() ? coreServices() : directory) + "/" + appName;
    fs::create_directories(app + "/Contents/MacOS");
    // With default options copy_file throws when the target exists, so each app name can be
    // installed only once per sandbox.
    fs::copy_file(APPLET_MONITOR_INFO_PLIST, app + "/Contents/Info.plist");
    fs::copy_file(APPLET_MONITOR_PATH, app + "/Contents/MacOS/pelto-script-monitor");
}

std::vector<std::string> AppletSandbox::environment(const std::map<std::string, std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!isLayerSetting(*e))
            env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    // A test may name the monitors' place itself (empty: none given).
    if (!extra.count("PELTO_APPLET_CORESERVICES"))
        env.push_back("PELTO_APPLET_CORESERVICES=" + coreServices());
    for (const auto& [key, value] : extra)
        env.push_back(key + "=" + value);
    return env;
}

pid_t AppletSandbox::spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& outPath,
                           const std::string& errPath) {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // argv and envp point into argStore and envStore, which must outlive posix_spawn.
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = environment(env);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so no child can wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Append mode lets a launcher and the monitors it starts share one file without overwriting
    // each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child the leader of a new group whose id is its pid, which is why
    // groups_ stores the pid.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number rather than setting errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
    groups_.push_back(pid);
    return pid;
}

pid_t AppletSandbox::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // The serial is shared by every sandbox in the process, so output names never repeat:
    // launcher1, launcher2 and so on.
    static int serial = 0;
    std::string base = root_ + "/launcher" + std::to_string(++serial);
    pid_t pid = spawn(bundle_ + "/Contents/MacOS/Demo", args, env, base + ".out", base + ".err");
    outputs_[pid] = base;
    return pid;
}

int AppletSandbox::wait(pid_t pid, double timeoutSeconds) {
    // A reaped pid cannot be waited for again, so a status already seen is returned from the
    // cache.
    if (auto it = statuses_.find(pid); it != statuses_.end())
        return it->second;
    int result = -1;
    // With a timeout of 0, waitUntil still checks once.
    waitUntil(
        [&] {
            int status;
            if (waitpid(pid, &status, WNOHANG) != pid)
                return false;
            // A normal exit gives its code; death by a signal gives 128 plus the signal number, so
            // SIGKILL (9) gives 137.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeoutSeconds);
    if (result >= 0)
        statuses_[pid] = result;
    return result;
}

bool AppletSandbox::isAlive(pid_t pid) {
    // One check with no waiting: alive while no status has been collected.
    return wait(pid, 0) < 0;
}

std::string AppletSandbox::out(pid_t pid) const {
    auto it = outputs_.find(pid);
    // A pid that start did not record gives an empty string.
    return it == outputs_.end() ? std::string() : read(it->second + ".out");
}

std::string AppletSandbox::err(pid_t pid) const {
    auto it = outputs_.find(pid);
    return it == outputs_.end() ? std::string() : read(it->second + ".err");
}

int AppletSandbox::drop(const std::vector<std::string>& files, bool noLaunch) {
    std::vector<std::string> args;
    if (noLaunch)
        args.push_back("--no-launch");
    args.push_back(bundle_);
    args.insert(args.end(), files.begin(), files.end());
    // Drop commands share one pair of output files and get no extra environment; the command is
    // given 120 s to end.
    pid_t pid = spawn(APPLET_DROP_PATH, args, {}, root_ + "/drop.out", root_ + "/drop.err");
    return wait(pid, 120);
}

Applet::LocalSocket AppletSandbox::connectDrop() const {
    // The launcher's runtime directory, named the way the layer names it
    // for this process while the path is worked out.
    const char* saved = std::getenv("PELTO_APPLET_RUNTIME_DIR");
    std::string previous = saved ? saved : "";
    // The variable is set only while dropSocketPath runs, then restored or removed, so later
    // spawns and other code see the earlier value.
    setenv("PELTO_APPLET_RUNTIME_DIR", (runtime_ + "/pelto-applet").c_str(), 1);
    std::string path;
    bool named = Applet::Application::dropSocketPath(fs::canonical(bundle_).string(), path, nullptr);
    if (saved)
        setenv("PELTO_APPLET_RUNTIME_DIR", previous.c_str(), 1);
    else
        unsetenv("PELTO_APPLET_RUNTIME_DIR");
    // Without a name, an invalid socket is returned and no connection is tried.
    return named ? Applet::LocalSocket::connect(path, nullptr) : Applet::LocalSocket();
}

void AppletSandbox::release() const {
    // The existence of the release file ends the polling loop of waiting actions.
    std::ofstream(root_ + "/release") << "go\n";
}

std::vector<std::string> AppletSandbox::actionLog() const {
    return lines(read(root_ + "/actions.log"));
}

std::string AppletSandbox::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing file leaves the stream empty, so the result is an empty string.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> AppletSandbox::lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

size_t AppletSandbox::count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Matches do not overlap: count("aaaa", "aa") is 2 and count("aaa", "aa") is 1.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

bool AppletSandbox::waitUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    // A fractional timeout is kept, so 1.5 becomes 1500 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        // The condition is checked before the deadline, so a zero timeout still tests it once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
