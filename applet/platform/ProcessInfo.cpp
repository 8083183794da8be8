/*
 * Reads what the process was started with from /proc/self, so every caller sees the same arguments
 * and executable path.
 */
#include "applet/platform/ProcessInfo.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace Applet {

const std::vector<std::string>& ProcessInfo::arguments() {
    // Read once on first use and cached for the process's lifetime. Arguments are NUL-separated:
    // "a\0\0b\0" gives "a", "" and "b", with no empty entry for the final terminator.
    static const std::vector<std::string> args = [] {
        std::vector<std::string> list;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos)
                end = all.size();
            list.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return list;
    }();
    return args;
}

std::string ProcessInfo::executablePath() {
    char buffer[PATH_MAX];
    // readlink does not terminate the buffer, so one byte is held back for the NUL. Failure gives
    // an empty path, and processName then returns an empty name.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    buffer[n] = 0;
    return buffer;
}

std::string ProcessInfo::processName() {
    std::string path = executablePath();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProcessInfo::environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace Applet
