#include "cli/Report.h"

#include <cstdio>

namespace PeltoCli {

void Report::failure(const Kolm::Error& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelto: %s (code %d)\n", error.text().c_str(), error.code());
}

void Report::usage(const char* problem) {
    std::fflush(stdout);
    if (problem) std::fprintf(stderr, "pelto: %s\n", problem);
    help(false);
}

void Report::help(bool toStdout) {
    std::fputs(
        "usage: pelto <command> [arguments]\n"
        "commands:\n"
        "  info FILE... [--json]                   describe media files (one JSON object per line with --json)\n"
        "  convert IN OUT [--size WxH] [--quality Q]\n"
        "                                          write a still image as JPEG, PNG or WebP (by OUT's\n"
        "                                          extension); --size writes a proxy fitting the box,\n"
        "                                          --quality (1-100) sets JPEG or WebP quality\n"
        "  demo [DIR]                              write a test picture in the three formats and read it back\n",
        toStdout ? stdout : stderr);
}

}  // namespace PeltoCli
