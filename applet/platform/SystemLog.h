#pragma once

#include <string>

namespace Applet {

// The system log of this platform is standard error: each message is one line
// "<date time> <process>[<pid>] <message>", written in one call so lines of
// different threads do not mix.
class SystemLog {
public:
    static void write(const std::string& message);
    // Control characters would split a message over several lines.
    static std::string oneLine(const std::string& text);
};

} // namespace Applet
