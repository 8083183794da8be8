#pragma once

#include <string>
#include <vector>

namespace Applet {

// What the process was started with, read from the kernel so that every part
// of the layer sees the same arguments without main() handing them around.
class ProcessInfo {
public:
    static const std::vector<std::string>& arguments();
    // The running executable's own path, symbolic links resolved.
    static std::string executablePath();
    // The executable's file name, used to sign log lines.
    static std::string processName();
    static std::string environment(const char* name);
};

} // namespace Applet
