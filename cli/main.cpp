// pelto: the command-line host. It sees the engine only as any host does,
// through queryPeltoInterface and the engine's interfaces.
//   pelto info FILE... [--json]
//   pelto convert IN OUT [--size WxH] [--quality Q]
//   pelto frame MOVIE OUT --index N[,N...] | --time T[,T...] [--size WxH]
//   pelto decode MOVIE [--format rgba|rgb24|native] [--from T] [--count N] [-o OUT|-]
//   pelto sheet MOVIE OUT [--grid CxR] [--width W]
//   pelto play FILE... [--rate R] [--from T] [--for D] [--volume V] [--device NAME] [--log FILE]
//              [--window|--no-window] [--paused] [--format yuv|rgba]
//   pelto transcode IN OUT [--size WxH] [--fps F] [--bitrate B] [--from T] [--count N]
//   pelto demo [DIR]
//   pelto COMMAND --help, pelto help COMMAND: that command's usage and options
// --verbose, anywhere, lets FFmpeg's messages and the engine's log through.
// Every failure prints "pelto: <message> (code N)" and exits 1, whatever
// was thrown (memory running out is code 6003); a usage error exits 2.
#include <langinfo.h>
#include <sys/resource.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/CommandLine.h"
#include "cli/ConvertCommand.h"
#include "cli/DecodeCommand.h"
#include "cli/DemoCommand.h"
#include "cli/Engine.h"
#include "cli/FrameCommand.h"
#include "cli/InfoCommand.h"
#include "cli/PlayCommand.h"
#include "cli/Report.h"
#include "cli/SheetCommand.h"
#include "cli/TranscodeCommand.h"

namespace {

// Process-wide settings are the program's to make, for itself, before any
// thread runs; the library leaves them alone.
void adoptProcessSettings() {
    // A conversion may hold many files and pipes open at once: take up to
    // 10000 descriptors when the hard limit allows, never fewer than now.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 10000);
        if (files.rlim_cur < wanted) {
            files.rlim_cur = wanted;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    // Character handling follows the user's locale when it is a UTF-8 one
    // (file names are UTF-8 throughout); numbers keep the C formatting that
    // the JSON output needs.
    if (!std::setlocale(LC_CTYPE, "") || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace PeltoCli;
    adoptProcessSettings();
    if (argc < 2) {
        Report::usage(nullptr);
        return Report::ExitUsage;
    }
    const std::string command = argv[1];
    return Report::run([&] {
        CommandLine args(argc, argv, 2);
        // "pelto COMMAND --help" and "pelto help COMMAND": that command's
        // usage and options, before anything else is read or checked.
        if ((args.takeFlag("--help") || args.takeFlag("-h")) && Report::commandHelp(command)) return 0;
        if (command == "help" && argc == 3) {
            if (Report::commandHelp(argv[2])) return 0;
            Report::usage(("unknown command '" + std::string(argv[2]) + "'").c_str());
            return Report::ExitUsage;
        }
        // FFmpeg talks on standard error about everything it meets (a
        // damaged packet, a guessed duration) and the engine logs what
        // ImageMagick warns of; the host reports what matters as failures
        // of its own, so the rest is only for someone who asks.
        Engine::setVerbose(args.takeFlag("--verbose"));
        if (command == "info") return InfoCommand::run(args);
        if (command == "convert") return ConvertCommand::run(args);
        if (command == "frame") return FrameCommand::run(args);
        if (command == "decode") return DecodeCommand::run(args);
        if (command == "sheet") return SheetCommand::run(args);
        if (command == "play") return PlayCommand::run(args);
        if (command == "demo") return DemoCommand::run(args);
        if (command == "transcode") return TranscodeCommand::run(args);
        if (command == "--help" || command == "-h" || command == "help") {
            Report::help(true);
            return 0;
        }
        Report::usage(("unknown command '" + command + "'").c_str());
        return Report::ExitUsage;
    });
}
