/*
 * The process-wide application object: it launches, runs the main run loop until terminate(), and
 * takes files dropped on it while running over a local socket. run() calls awakeFromNib, starts
 * listening, opens the files named in the launch arguments, sends did-finish-launching, then runs
 * the loop. Each accepted connection becomes a DropClient in dropClients_, keyed by an increasing
 * id, with a read source and an idle check registered with the main run loop. readDrop parses
 * NUL-ended paths as bytes arrive. A drop that finishes, is refused or was only a probe has both
 * its source and its named idle check removed before its client is erased.
 */
#include "applet/platform/Application.h"

#include "applet/platform/Bundle.h"
#include "applet/platform/ProcessInfo.h"
#include "applet/platform/RunLoop.h"
#include "applet/platform/RuntimeDirectory.h"
#include "applet/platform/SystemLog.h"

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace Applet {

namespace {

// "a.txt" run from /tmp gives "/tmp/a.txt". If getcwd fails, the path comes back unchanged.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// FNV-1a: a short, stable name for a bundle path that fits a socket address.
std::string hashName(const std::string& text) {
    unsigned long long hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char out[17];
    // %016llx pads to exactly 16 hex digits, so a hash of 0x1f gives "000000000000001f" and every
    // name has the same length.
    std::snprintf(out, sizeof out, "%016llx", hash);
    return out;
}

// Answers are a few bytes into a socket nobody else writes to; the time is
// only there so that a sender that stopped reading cannot hold the loop.
constexpr double kDropAnswerSeconds = 2.0;

// The name ties each scheduled idle check to one client, so cancelPerforms removes exactly that
// client's check.
std::string dropIdleTaskName(int clientId) {
    return "dropIdle:" + std::to_string(clientId);
}

} // namespace

Application& Application::shared() {
    // Built on first use. The static is destroyed at exit, which runs the destructor that unlinks
    // the socket.
    static Application application;
    return application;
}

Application::~Application() {
    // Reached through exit() as well: nobody may find a socket that no
    // longer answers.
    if (dropListener_.valid())
        unlink(dropPath_.c_str());
}

std::vector<std::string> Application::launchFiles(const std::vector<std::string>& arguments) {
    std::vector<std::string> files;
    bool onlyFiles = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (!onlyFiles && arg == "--") {
            onlyFiles = true;
        } else if (!onlyFiles && arg.size() > 1 && arg[0] == '-') {
            ++i; // "-Key value" is a setting, not a file
        } else {
            files.push_back(absolute(arg));
        }
    }
    return files;
}

bool Application::dropSocketPath(const std::string& bundlePath, std::string& out, Error* error) {
    // Hashing the bundle path gives each bundle its own socket name whatever the path's length.
    return RuntimeDirectory::socketPath("drop-" + hashName(bundlePath), out, error);
}

int Application::run() {
    if (delegate_)
        delegate_->awakeFromNib();
    listenForDrops();
    std::vector<std::string> files = launchFiles(ProcessInfo::arguments());
    if (!files.empty())
        openFiles(files);
    // Did-finish-launching is skipped when opening the launch files already led to terminate().
    if (!terminating_ && delegate_)
        delegate_->applicationDidFinishLaunching(*this);
    RunLoop::main().run([this] { return !terminating_; });
    if (dropSourceId_)
        RunLoop::main().removeSource(dropSourceId_);
    // Clients still mid-drop when the loop ends are closed without an answer.
    for (auto& [id, client] : dropClients_)
        RunLoop::main().removeSource(client->sourceId);
    dropClients_.clear();
    return exitStatus();
}

void Application::openFiles(const std::vector<std::string>& files) {
    if (!delegate_ || files.empty())
        return;
    // A single file goes to applicationOpenFile, whose result is ignored here.
    if (files.size() == 1)
        delegate_->applicationOpenFile(*this, files.front());
    else
        delegate_->applicationOpenFiles(*this, files);
}

void Application::listenForDrops() {
    Error error;
    if (!dropSocketPath(Bundle::main().path(), dropPath_, &error)) {
        SystemLog::write("Files cannot be dropped on this application: " + error.localizedDescription());
        return;
    }
    dropListener_ = LocalSocket::listen(dropPath_, &error);
    if (!dropListener_.valid()) {
        // Another copy of this application already takes the drops.
        SystemLog::write("Files cannot be dropped on this application: " + error.localizedDescription());
        return;
    }
    dropSourceId_ = RunLoop::main().addSource(dropListener_.fd(), POLLIN, RunLoop::Mode::Application,
                                              [this](short) { acceptDrop(); });
}

void Application::acceptDrop() {
    // Loops until accept() gives an invalid socket, taking every connection pending at this
    // wake-up.
    for (;;) {
        LocalSocket peer = dropListener_.accept();
        if (!peer.valid())
            return;
        // Ids only increase, so an idle check left over for a finished client finds nothing in the
        // map and does nothing.
        int id = nextClientId_++;
        auto client = std::make_unique<DropClient>();
        client->socket = std::move(peer);
        client->lastActivity = std::chrono::steady_clock::now();
        client->sourceId = RunLoop::main().addSource(client->socket.fd(), POLLIN, RunLoop::Mode::Application,
                                                     [this, id](short) { readDrop(id); });
        dropClients_[id] = std::move(client);
        RunLoop::main().performAfter(kDropIdleSeconds, [this, id] { checkDropIdle(id); }, this,
                                     dropIdleTaskName(id));
    }
}

void Application::readDrop(int clientId) {
    auto it = dropClients_.find(clientId);
    if (it == dropClients_.end())
        return;
    DropClient& client = *it->second;
    size_t before = client.received.size();
    // One byte past the limit is enough to know the drop is too large.
    bool open = client.socket.readAvailable(client.received, kMaxDropBytes + 1);
    // Only bytes that actually arrived count as activity.
    if (client.received.size() != before)
        client.lastActivity = std::chrono::steady_clock::now();
    if (client.received.size() > kMaxDropBytes)
        return refuseDrop(clientId, "the drop is larger than " + std::to_string(kMaxDropBytes) + " bytes");

    bool complete = false;
    for (;;) {
        // Scanning resumes at parsed, so a path split across reads is completed once its NUL
        // arrives. For "/a\0/b\0\0", "/a" is taken and parsed becomes 3, then "/b" with parsed 6.
        // The NUL at 6 equals parsed, so the drop is complete, and 7 equals the size, so it is
        // accepted.
        size_t end = client.received.find('\0', client.parsed);
        if (end == std::string::npos)
            break;
        if (end == client.parsed) {
            complete = true;
            if (end + 1 != client.received.size())
                return refuseDrop(clientId, "data follows the end of the drop");
            break;
        }
        // A relative path is refused for the whole drop, and files already parsed are discarded
        // with it.
        if (client.received[client.parsed] != '/')
            return refuseDrop(clientId, "a path of the drop is not absolute");
        client.files.push_back(client.received.substr(client.parsed, end - client.parsed));
        client.parsed = end + 1;
    }
    if (!complete && !open && client.received.empty()) {
        // Connected and gone without a word: someone checking whether this
        // application is running, not a drop.
        RunLoop::main().removeSource(client.sourceId);
        RunLoop::main().cancelPerforms(this, dropIdleTaskName(clientId));
        dropClients_.erase(it);
        return;
    }
    if (!complete) {
        if (!open)
            refuseDrop(clientId, "the drop ended before its end marker");
        return; // more to come
    }

    // Source and idle check go before the delegate runs, so nothing more from this socket is
    // handled while the files open.
    RunLoop::main().removeSource(client.sourceId);
    RunLoop::main().cancelPerforms(this, dropIdleTaskName(clientId));
    // The client is moved out before erase, so its socket stays open for the answer. The answer is
    // sent only after openFiles returns.
    std::unique_ptr<DropClient> done = std::move(it->second);
    dropClients_.erase(it);
    openFiles(done->files);
    // "empty" answers a drop that was only the end marker.
    done->socket.sendAll(done->files.empty() ? "empty\n" : "ok\n", kDropAnswerSeconds);
}

void Application::checkDropIdle(int clientId) {
    auto it = dropClients_.find(clientId);
    if (it == dropClients_.end())
        return;
    DropClient& client = *it->second;
    auto now = std::chrono::steady_clock::now();
    // Bytes that wait unread are no silence of the sender: the loop was busy
    // elsewhere (drops are only read by the application's own loop).
    pollfd p{client.socket.fd(), POLLIN, 0};
    // A zero timeout checks for waiting bytes without blocking the loop.
    if (poll(&p, 1, 0) > 0)
        client.lastActivity = now;
    double quiet = std::chrono::duration<double>(now - client.lastActivity).count();
    // Rescheduled for the time left: a last byte 7 seconds ago with a 10-second limit gives the
    // next check in 3 seconds.
    if (quiet < kDropIdleSeconds) {
        RunLoop::main().performAfter(kDropIdleSeconds - quiet, [this, clientId] { checkDropIdle(clientId); }, this,
                                     dropIdleTaskName(clientId));
        return;
    }
    refuseDrop(clientId, "nothing more of the drop came for " +
                             std::to_string(static_cast<int>(kDropIdleSeconds)) + " seconds");
}

void Application::refuseDrop(int clientId, const std::string& why) {
    auto it = dropClients_.find(clientId);
    if (it == dropClients_.end())
        return;
    RunLoop::main().removeSource(it->second->sourceId);
    RunLoop::main().cancelPerforms(this, dropIdleTaskName(clientId));
    // Erased before the answer is sent, so a slow send cannot leave a refused client in the map.
    std::unique_ptr<DropClient> refused = std::move(it->second);
    dropClients_.erase(it);
    SystemLog::write("A drop was refused: " + why + ".");
    // The sender may be gone already; then nobody is left to tell.
    refused->socket.sendAll("refused: " + why + "\n", kDropAnswerSeconds);
}

void Application::presentError(const Error& error) {
    // Set before writing, so exitStatus() is 1 from here on even if the write fails.
    presentedError_ = true;
    std::string line = ProcessInfo::processName() + ": " + error.localizedDescription();
    std::string suggestion = error.localizedRecoverySuggestion();
    if (!suggestion.empty())
        line += " " + suggestion;
    line += " (" + error.domain() + " error " + std::to_string(error.code()) + ")";
    line = SystemLog::oneLine(line) + "\n";
    // The write's result is ignored because there is nowhere left to report a failure to write to
    // standard error.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void Application::terminate() {
    // The flag is set before stopping, so run()'s loop predicate also reports false when the loop
    // returns.
    terminating_ = true;
    RunLoop::main().stop();
}

} // namespace Applet
