// The host's last word on a failure, whatever the command threw: one line
// "pelto: <message> (code N)" on standard error and exit status 1, or the
// usage and exit status 2 for a wrong command line.
#include "cli/Report.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "cli/CommandLine.h"
#include "foundation/base/Error.h"

namespace {

using PeltoCli::Report;

// Holds what Report::run returned, together with everything written to standard error during that
// call.
struct Outcome {
    int status;
    std::string err;
};

// Standard error is captured only for the span of one Report::run call, so the result holds just
// that call's output.
Outcome runCaptured(const std::function<int()>& command) {
    testing::internal::CaptureStderr();
    const int status = Report::run(command);
    return {status, testing::internal::GetCapturedStderr()};
}

TEST(CliReport, EveryEscapingExceptionBecomesOneFailureLine) {
    // Each case pairs a throw with the exact expected line, trailing newline included; a library
    // error without text gets its code's standard message, as 6004 shows.
    const struct {
        const char* what;
        std::function<int()> command;
        std::string line;
    } cases[] = {
        {"library error", [] () -> int { throw Kolm::errFileNotFound("no such thing"); },
         "pelto: no such thing (code 2)\n"},
        {"library error without text", [] () -> int { throw Kolm::Error(6004); },
         "pelto: Operation timed out (code 6004)\n"},
        {"memory ran out", [] () -> int { throw std::bad_alloc(); }, "pelto: Memory allocation failed (code 6003)\n"},
        {"array size", [] () -> int { throw std::bad_array_new_length(); },
         "pelto: Memory allocation failed (code 6003)\n"},
        {"standard exception", [] () -> int { throw std::out_of_range("index 7 past the end"); },
         "pelto: index 7 past the end (code 1)\n"},
        {"anything else", [] () -> int { throw 42; }, "pelto: unspecified (code 1)\n"},
    };
    for (const auto& c : cases) {
        // The trace names the failing case, since every case runs the same two assertions.
        SCOPED_TRACE(c.what);
        Outcome o = runCaptured(c.command);
        EXPECT_EQ(o.status, Report::ExitFailure);
        EXPECT_EQ(o.err, c.line);
    }
}

TEST(CliReport, UsageErrorsAndNormalEndsAreUntouched) {
    Outcome o = runCaptured([] () -> int { throw PeltoCli::UsageError("convert needs an input and an output file"); });
    EXPECT_EQ(o.status, Report::ExitUsage);
    // rfind at position 0 checks that the output starts with the message and the usage heading;
    // the rest of the usage text is not checked.
    EXPECT_EQ(o.err.rfind("pelto: convert needs an input and an output file\nusage: pelto", 0), 0u) << o.err;

    // A command that returns 1 or 2 itself passes through unchanged with nothing printed, even
    // though these match the failure and usage codes.
    for (int status : {0, 1, 2}) {
        o = runCaptured([status] { return status; });
        EXPECT_EQ(o.status, status);
        EXPECT_EQ(o.err, "");
    }
}

}  // namespace
