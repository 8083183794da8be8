// pelto: the command-line host. It sees the engine only as any host does,
// through queryPeltoInterface and the engine's interfaces.
//   pelto info FILE... [--json]
//   pelto convert IN OUT [--size WxH] [--quality Q]
//   pelto demo [DIR]
// Every failure prints "pelto: <message> (code N)" and exits 1, whatever
// was thrown (memory running out is code 6003); a usage error exits 2.
#include <cstdio>
#include <string>

#include "cli/CommandLine.h"
#include "cli/ConvertCommand.h"
#include "cli/DemoCommand.h"
#include "cli/InfoCommand.h"
#include "cli/Report.h"

int main(int argc, char** argv) {
    using namespace PeltoCli;
    if (argc < 2) {
        Report::usage(nullptr);
        return Report::ExitUsage;
    }
    const std::string command = argv[1];
    return Report::run([&] {
        CommandLine args(argc, argv, 2);
        if (command == "info") return InfoCommand::run(args);
        if (command == "convert") return ConvertCommand::run(args);
        if (command == "demo") return DemoCommand::run(args);
        if (command == "--help" || command == "-h" || command == "help") {
            Report::help(true);
            return 0;
        }
        Report::usage(("unknown command '" + command + "'").c_str());
        return Report::ExitUsage;
    });
}
