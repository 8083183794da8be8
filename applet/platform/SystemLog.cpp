/*
 * Formats timestamped, single-line messages and writes each one to standard error with a single
 * write call.
 */
#include "applet/platform/SystemLog.h"

#include "applet/platform/ProcessInfo.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace Applet {

std::string SystemLog::oneLine(const std::string& text) {
    std::string out = text;
    // The unsigned cast leaves bytes of 0x80 and above, such as UTF-8 sequences, untouched; tabs
    // and newlines become spaces.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return out;
}

void SystemLog::write(const std::string& message) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[48];
    // tv_usec / 1000 gives milliseconds: 123456 µs prints as .123.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    std::string line = std::string(stamp) + " " + ProcessInfo::processName() + "[" +
                       std::to_string(getpid()) + "] " + oneLine(message) + "\n";
    // A log line that cannot be written is lost; there is nowhere to report it.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace Applet
