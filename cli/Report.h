#pragma once

#include <functional>
#include <string>

#include "foundation/base/Error.h"

namespace PeltoCli {

// How the host tells a person about a failure: one "pelto: <message>
// (code N)" on standard error.
class Report {
public:
    static constexpr int ExitFailure = 1;
    static constexpr int ExitUsage = 2;

    // Runs a command and turns whatever escapes it into the host's answer:
    // a usage error prints its message and the usage and gives ExitUsage;
    // an Error, memory running out (code 6003) and any other exception
    // (code 1) print the one failure line and give ExitFailure.
    static int run(const std::function<int()>& command);

    static void failure(const Kolm::Error& error);
    // Sends what the command printed on standard output on its way; throws
    // when it could not be written (a full disk, a closed pipe), so that a
    // command whose output was lost never exits 0. run() calls it after
    // every command; a command that prints as it goes calls it itself.
    static void flushOutput();
    static void usage(const char* problem);
    // One "pelto: warning: <message>" line on standard error: the command
    // goes on (a damaged picture that still came through, say).
    static void warning(const Kolm::String& message);
    // The text as a terminal shows it: bytes of a file name that are not
    // UTF-8 (kept as U+DC80..U+DCFF by the foundation) written as \xNN.
    static std::string shown(const char* text);
    // The list of commands (pelto --help), and one command's usage and
    // options on standard output (pelto COMMAND --help); false for a name
    // that is no command.
    static void help(bool toStdout);
    static bool commandHelp(const std::string& name);

private:
    // Prints without building any text of its own: it may run when memory
    // has run out.
    static void failureLine(const char* message, int code);
};

}  // namespace PeltoCli
