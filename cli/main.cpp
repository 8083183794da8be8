// pelto: shows the engine to a person.
//   pelto demo      starts the engine and tells what it offers
// Every failure prints "pelto: <message> (code N)" and exits 1; a usage
// error exits 2.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/interface/IPelto.h"
#include "foundation/errors/Kolm.h"

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

void usage(FILE* out) {
    std::fputs(
        "usage: pelto <command> [arguments]\n"
        "commands:\n"
        "  demo    start the engine and show its providers and build\n",
        out);
}

int demo() {
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
    std::printf("libpelto foundation: %s\n", Kolm::build());
    for (Pelto::IMediaFile::Provider provider : engine->providerList()) {
        std::printf("provider %d: %s\n", static_cast<int>(provider), engine->providerName(provider).c_str());
        std::string line;
        for (const Kolm::String& ext : engine->formatExtensions(provider)) {
            if (!line.empty()) line += ' ';
            line += ext.c_str();
        }
        std::printf("  extensions: %s\n", line.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return ExitUsage;
    }
    const std::string command = argv[1];
    try {
        if (command == "demo") return demo();
        if (command == "--help" || command == "-h" || command == "help") {
            usage(stdout);
            return 0;
        }
        std::fprintf(stderr, "pelto: unknown command '%s'\n", command.c_str());
        usage(stderr);
        return ExitUsage;
    } catch (const Kolm::Error& error) {
        std::fprintf(stderr, "pelto: %s (code %d)\n", error.text().c_str(), error.code());
        return ExitFailure;
    }
}
