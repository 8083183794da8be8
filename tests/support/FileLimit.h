#pragma once

// A full disk without root: a child process whose files may not grow past a
// limit.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "foundation/base/Error.h"

namespace TestSupport {

// Runs `call` in a child process whose files may grow to `limit` bytes at
// most. SIGXFSZ is ignored there, so a write past the limit fails with EFBIG
// as it would on a full disk, instead of ending the process. Returns the
// code and text of the Kolm::Error the call threw, {0, "no error"} when it
// threw nothing, and -1 when the child could not be set up or did not report.
inline std::pair<int, std::string> failureWithFileLimit(rlim_t limit, const std::function<void()>& call) {
    int channel[2];
    if (pipe(channel) != 0) return {-1, "pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{limit, limit};
        std::string report = "-1 setrlimit failed";
        if (setrlimit(RLIMIT_FSIZE, &small) == 0) {
            report = "0 no error";
            try {
                call();
            } catch (const Kolm::Error& error) {
                report = std::to_string(error.code()) + " " + error.text().toStdString();
            }
        }
        const ssize_t ignored = write(channel[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(channel[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || report.empty()) return {-1, "the child did not report"};
    const size_t space = report.find(' ');
    return {std::stoi(report.substr(0, space)), report.substr(space + 1)};
}

}  // namespace TestSupport
