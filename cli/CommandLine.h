#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files/Path.h"

namespace PeltoCli {

// A wrong command line: the host prints the message and the usage and exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The words after the command name, with the helpers the commands share.
class CommandLine {
public:
    CommandLine(int argc, char** argv, int first);

    // Removes a flag (e.g. "--json") wherever it stands; true when present.
    bool takeFlag(const std::string& name);
    // Removes "--name VALUE" or "--name=VALUE"; empty when absent. A flag
    // without its value is a usage error.
    std::string takeOption(const std::string& name);
    // What remains; anything else starting with "--" is a usage error.
    std::vector<std::string> operands() const;

    // A message text from the command line's (local) encoding.
    static Kolm::String toText(const std::string& text);
    // A path from the command line, in the local encoding.
    static Kolm::Path toPath(const std::string& text);
    // "WxH" with two positive numbers.
    static void parseSize(const std::string& text, int& width, int& height);
    // A whole number within [low, high].
    static int parseInt(const std::string& text, int low, int high, const char* what);
    // A non-negative whole number of up to 18 digits.
    static long long parseIndex(const std::string& text, const char* what);
    // A time in seconds: "12.5", or "[hh:]mm:ss[.fff]" as time codes are
    // written. Negative times are allowed (some streams start before 0).
    static double parseTime(const std::string& text, const char* what);
    // A plain decimal number ("2", "0.75"); no sign, exponent or time code.
    static double parseNumber(const std::string& text, const char* what);
    // "a,b,c" into its items; an empty item is a usage error.
    static std::vector<std::string> splitList(const std::string& text, const char* what);

private:
    std::vector<std::string> m_words;
};

}  // namespace PeltoCli
