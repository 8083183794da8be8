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
    std::snprintf(out, sizeof out, "%016llx", hash);
    return out;
}

} // namespace

Application& Application::shared() {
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
    return RuntimeDirectory::socketPath("drop-" + hashName(bundlePath), out, error);
}

int Application::run() {
    if (delegate_)
        delegate_->awakeFromNib();
    listenForDrops();
    std::vector<std::string> files = launchFiles(ProcessInfo::arguments());
    if (!files.empty())
        openFiles(files);
    if (!terminating_ && delegate_)
        delegate_->applicationDidFinishLaunching(*this);
    RunLoop::main().run([this] { return !terminating_; });
    if (dropSourceId_)
        RunLoop::main().removeSource(dropSourceId_);
    for (auto& [id, client] : dropClients_)
        RunLoop::main().removeSource(client->sourceId);
    dropClients_.clear();
    return exitStatus();
}

void Application::openFiles(const std::vector<std::string>& files) {
    if (!delegate_ || files.empty())
        return;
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
    for (;;) {
        LocalSocket peer = dropListener_.accept();
        if (!peer.valid())
            return;
        int id = nextClientId_++;
        auto client = std::make_unique<DropClient>();
        client->socket = std::move(peer);
        client->sourceId = RunLoop::main().addSource(client->socket.fd(), POLLIN, RunLoop::Mode::Application,
                                                     [this, id](short) { readDrop(id); });
        dropClients_[id] = std::move(client);
    }
}

// A drop is the list of paths, each ended by a NUL, then the end of the
// sender's stream. The answer "ok" tells the sender the files were taken.
void Application::readDrop(int clientId) {
    auto it = dropClients_.find(clientId);
    if (it == dropClients_.end())
        return;
    DropClient& client = *it->second;
    if (client.socket.readAvailable(client.received) && client.received.size() < (1u << 20))
        return; // more to come
    RunLoop::main().removeSource(client.sourceId);
    std::unique_ptr<DropClient> done = std::move(it->second);
    dropClients_.erase(it);

    std::vector<std::string> files;
    size_t start = 0;
    while (start < done->received.size()) {
        size_t end = done->received.find('\0', start);
        if (end == std::string::npos)
            break; // a path cut short is not a file
        if (end > start && done->received[start] == '/')
            files.push_back(done->received.substr(start, end - start));
        start = end + 1;
    }
    openFiles(files);
    done->socket.sendAll(files.empty() ? "empty\n" : "ok\n");
}

void Application::presentError(const Error& error) {
    presentedError_ = true;
    std::string line = ProcessInfo::processName() + ": " + error.localizedDescription();
    std::string suggestion = error.localizedRecoverySuggestion();
    if (!suggestion.empty())
        line += " " + suggestion;
    line += " (" + error.domain() + " error " + std::to_string(error.code()) + ")";
    line = SystemLog::oneLine(line) + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void Application::terminate() {
    terminating_ = true;
    RunLoop::main().stop();
}

} // namespace Applet
