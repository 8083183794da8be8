/*
 * Appends one tab-separated usage record per call to a log file. It silently does nothing when no
 * path can be found or the file cannot be opened.
 */
#include "applet/platform/MessageTracer.h"

#include "applet/platform/ProcessInfo.h"
#include "applet/platform/RuntimeDirectory.h"
#include "applet/platform/SystemLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace Applet {

void MessageTracer::logWithKeys(const std::vector<std::pair<std::string, std::string>>& keys) {
    // The environment variable wins. Only without it does the runtime directory matter, and when
    // that cannot be found the record is dropped.
    std::string path = ProcessInfo::environment("PELTO_MSGTRACER_LOG");
    if (path.empty()) {
        std::string dir;
        if (!RuntimeDirectory::path(dir, nullptr))
            return;
        path = dir + "/msgtracer.log";
    }
    std::string line = "time=" + std::to_string(std::time(nullptr)) + "\tpid=" + std::to_string(getpid());
    for (const auto& [key, value] : keys)
        line += "\t" + SystemLog::oneLine(key) + "=" + SystemLog::oneLine(value);
    line += "\n";
    // A file created here is readable and writable by its owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per record keeps records of concurrent processes whole.
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

} // namespace Applet
