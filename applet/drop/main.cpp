// Drops files on an applet: pelto-applet-drop [--no-launch] BUNDLE FILE...
// A running applet of BUNDLE takes the files as one drop; when none runs,
// the applet is started with them, as when files are dropped on a closed
// application (unless --no-launch, which fails with status 3 instead).

#include "applet/platform/Application.h"
#include "applet/platform/Bundle.h"
#include "applet/platform/LocalSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Applet;

namespace {

// Long enough for an applet that is busy connecting to its monitor: it
// reads drops only between its other work.
constexpr double kAnswerTimeoutSeconds = 60.0;

int usage() {
    std::fprintf(stderr, "usage: pelto-applet-drop [--no-launch] BUNDLE FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool launch = true;
    if (argc > 1 && std::string(argv[1]) == "--no-launch") {
        launch = false;
        ++first;
    }
    if (argc - first < 2)
        return usage();
    char resolved[PATH_MAX];
    if (!realpath(argv[first], resolved)) {
        std::perror(argv[first]);
        return 2;
    }
    std::string bundle = resolved;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return 2;
    std::vector<std::string> files;
    for (int i = first + 1; i < argc; ++i) {
        std::string file = argv[i];
        files.push_back(!file.empty() && file[0] == '/' ? file : std::string(cwd) + "/" + file);
    }

    Error error;
    std::string socketPath;
    LocalSocket socket;
    if (Application::dropSocketPath(bundle, socketPath, &error))
        socket = LocalSocket::connect(socketPath, nullptr);
    if (!socket.valid()) {
        if (!launch) {
            std::fprintf(stderr, "pelto-applet-drop: %s is not running\n", bundle.c_str());
            return 3;
        }
        std::string executable = Bundle(bundle).executablePath();
        std::vector<char*> args{executable.data(), const_cast<char*>("--")};
        for (auto& f : files)
            args.push_back(f.data());
        args.push_back(nullptr);
        execv(executable.c_str(), args.data());
        std::perror(executable.c_str());
        return 1;
    }

    // Each path ended by a NUL, then an empty one: the applet takes a drop
    // only once it has read that end marker.
    std::string message;
    for (const auto& f : files)
        message += f + '\0';
    message += '\0';
    std::string answer;
    Error failure;
    if (!socket.sendAll(message, kAnswerTimeoutSeconds, &failure)) {
        std::fprintf(stderr, "pelto-applet-drop: %s did not take the files: %s\n", bundle.c_str(),
                     failure.localizedDescription().c_str());
        return 1;
    }
    shutdown(socket.fd(), SHUT_WR);
    if (!socket.readLine(answer, kAnswerTimeoutSeconds) || answer != "ok") {
        std::fprintf(stderr, "pelto-applet-drop: %s did not take the files%s%s\n", bundle.c_str(),
                     answer.empty() ? "" : ": ", answer.c_str());
        return 1;
    }
    return 0;
}
