// The script monitor: serves "AMAutomatorLauncher" and shows the progress
// that launchers report to it, one line per message on standard output.
//
// Settings (environment), mostly for trying launchers against a monitor
// that misbehaves:
//   PELTO_MONITOR_REGISTER_DELAY  seconds to wait before registering
//   PELTO_MONITOR_NEVER_REGISTER  when set, finish launching without registering
//   PELTO_MONITOR_NO_ROOT         when set, offer no root object
//   PELTO_MONITOR_DIE_AFTER       die at once on receiving the n-th message
//   PELTO_MONITOR_IDLE_EXIT       seconds to wait for a first client (default 30)
// It quits when its last client goes away.

#include "applet/platform/Connection.h"
#include "applet/platform/LocalSocket.h"
#include "applet/platform/RuntimeDirectory.h"
#include "applet/platform/SystemLog.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Applet;

namespace {

constexpr const char* kName = "AMAutomatorLauncher";
// A client that stops reading its answers is given up, not waited for: the
// other clients are served by the same loop.
constexpr double kAnswerSeconds = 5.0;

double setting(const char* name, double fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atof(value) : fallback;
}

bool flag(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::string(value) != "0";
}

void say(const std::string& text) {
    std::string line = "ScriptMonitor: " + SystemLog::oneLine(text) + "\n";
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

// Tells whoever launched us that launching is over.
void finishLaunching() {
    const char* fd = std::getenv("PELTO_LAUNCH_NOTIFY_FD");
    if (!fd || !*fd)
        return;
    int n = std::atoi(fd);
    ssize_t ignored = write(n, "1", 1);
    (void)ignored;
    close(n);
    unsetenv("PELTO_LAUNCH_NOTIFY_FD");
}

} // namespace

int main() {
    say("launched");
    double delay = setting("PELTO_MONITOR_REGISTER_DELAY", 0);
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));

    LocalSocket listener;
    std::string socketPath;
    if (!flag("PELTO_MONITOR_NEVER_REGISTER")) {
        Error error;
        listener = Connection::registerName(kName, &error);
        if (!listener.valid()) {
            say("cannot register " + std::string(kName) + ": " + error.localizedDescription());
            finishLaunching();
            return 1;
        }
        RuntimeDirectory::socketPath(kName, socketPath, nullptr);
        say("registered " + std::string(kName));
    }
    finishLaunching();

    const bool offerRoot = !flag("PELTO_MONITOR_NO_ROOT");
    const long dieAfter = static_cast<long>(setting("PELTO_MONITOR_DIE_AFTER", 0));
    const auto idleUntil = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(setting("PELTO_MONITOR_IDLE_EXIT", 30)));
    std::map<int, LocalSocket> clients;
    bool hadClient = false;
    long received = 0;

    for (;;) {
        if (clients.empty() && (hadClient || std::chrono::steady_clock::now() >= idleUntil))
            break;
        std::vector<pollfd> polled;
        if (listener.valid())
            polled.push_back({listener.fd(), POLLIN, 0});
        for (auto& [fd, socket] : clients)
            polled.push_back({fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), 100) <= 0)
            continue;
        for (const pollfd& p : polled) {
            if (!p.revents)
                continue;
            if (listener.valid() && p.fd == listener.fd()) {
                for (LocalSocket peer = listener.accept(); peer.valid(); peer = listener.accept()) {
                    hadClient = true;
                    int fd = peer.fd();
                    clients.emplace(fd, std::move(peer));
                }
                continue;
            }
            LocalSocket& client = clients.at(p.fd);
            std::string line;
            bool alive = true;
            // Serve every complete request that has arrived.
            while (alive && client.readLine(line, 0.01)) {
                std::vector<std::string> fields = Connection::decode(line);
                if (fields[0] == "root") {
                    alive = client.sendAll(offerRoot ? Connection::encode({"root", "AMWorkflowRunnerDelegate"}) + "\n"
                                                     : "none\n",
                                           kAnswerSeconds);
                } else if (fields[0] == "msg" && fields.size() > 1) {
                    std::string shown = fields[1];
                    for (size_t i = 2; i < fields.size(); ++i)
                        shown += " " + fields[i];
                    say(shown);
                    if (dieAfter > 0 && ++received >= dieAfter)
                        _exit(0); // as if it crashed: no answer, socket left behind
                    alive = client.sendAll("ok\n", kAnswerSeconds);
                } else {
                    alive = client.sendAll("error\n", kAnswerSeconds);
                }
            }
            char probe;
            if (alive && recv(p.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                alive = false;
            if (!alive || (p.revents & (POLLHUP | POLLERR)))
                clients.erase(p.fd);
        }
    }
    if (!socketPath.empty())
        unlink(socketPath.c_str());
    say("quit");
    return 0;
}
