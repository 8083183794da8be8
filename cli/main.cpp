// pelto: the command-line host. It sees the engine only as any host does,
// through queryPeltoInterface and the engine's interfaces.
//   pelto info FILE... [--json]
//   pelto convert IN OUT [--size WxH] [--quality Q]
//   pelto demo [DIR]
// Every failure prints "pelto: <message> (code N)" and exits 1; a usage
// error exits 2.
#include <cstdio>
#include <string>

#include "cli/CommandLine.h"
#include "cli/ConvertCommand.h"
#include "cli/DemoCommand.h"
#include "cli/InfoCommand.h"
#include "cli/Report.h"
#include "foundation/base/Error.h"

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace PeltoCli;
    if (argc < 2) {
        Report::usage(nullptr);
        return ExitUsage;
    }
    const std::string command = argv[1];
    try {
        CommandLine args(argc, argv, 2);
        if (command == "info") return InfoCommand::run(args);
        if (command == "convert") return ConvertCommand::run(args);
        if (command == "demo") return DemoCommand::run(args);
        if (command == "--help" || command == "-h" || command == "help") {
            Report::help(true);
            return 0;
        }
        Report::usage(("unknown command '" + command + "'").c_str());
        return ExitUsage;
    } catch (const UsageError& error) {
        Report::usage(error.what());
        return ExitUsage;
    } catch (const Kolm::Error& error) {
        Report::failure(error);
        return ExitFailure;
    }
}
