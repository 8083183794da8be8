#include "cli/Report.h"

#include <cstdio>
#include <exception>
#include <new>

#include "cli/CommandLine.h"

namespace PeltoCli {

int Report::run(const std::function<int()>& command) {
    try {
        return command();
    } catch (const UsageError& error) {
        usage(error.what());
        return ExitUsage;
    } catch (const Kolm::Error& error) {
        failure(error);
    } catch (const std::bad_alloc&) {
        failureLine(Kolm::Error::defaultMessage(Kolm::Error::MemAllocFailed), Kolm::Error::MemAllocFailed);
    } catch (const std::exception& error) {
        failureLine(error.what(), Kolm::Error::Default);
    } catch (...) {
        failureLine(Kolm::Error::defaultMessage(Kolm::Error::Default), Kolm::Error::Default);
    }
    return ExitFailure;
}

void Report::failure(const Kolm::Error& error) { failureLine(error.what(), error.code()); }

void Report::failureLine(const char* message, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelto: %s (code %d)\n", message, code);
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
        "  frame MOVIE OUT --index N[,N...] | --time T[,T...] [--size WxH]\n"
        "                                          write frames as images (.jpg, .png, .webp, or .rgba for\n"
        "                                          bare RGBA pixels); --index counts frames from 0, --time\n"
        "                                          takes the frame showing at stream time T (seconds or\n"
        "                                          [hh:]mm:ss.fff); with several, OUT holds %d\n"
        "  decode MOVIE [--format rgba|rgb24|native] [--from T] [--count N] [-o OUT|-]\n"
        "                                          decode frames in order and write them raw, with no\n"
        "                                          header; a summary goes to standard error\n"
        "  sheet MOVIE OUT [--grid CxR] [--width W]\n"
        "                                          a contact sheet of C x R evenly spaced frames with\n"
        "                                          their time codes (default 4x4, 1024 pixels wide)\n"
        "  play FILE... [--rate R] [--from T] [--for D] [--volume V] [--device NAME] [--log FILE]\n"
        "       [--window|--no-window] [--paused] [--format yuv|rgba]\n"
        "                                          play a movie or sound file on the clock: sound through\n"
        "                                          OpenAL, pictures in a window when a display is there\n"
        "                                          (else taken as a display would); several files play\n"
        "                                          side by side on one clock; --from T starts at stream\n"
        "                                          time T, --for D stops after D seconds, --volume is a\n"
        "                                          linear gain, --log writes one line per shown frame\n"
        "                                          (wall and clock seconds); --paused opens the window\n"
        "                                          paused; keys: space pause, left/right seek 5 s,\n"
        "                                          up/down volume, [ ] halve/double the rate, f full\n"
        "                                          screen, q or Esc quit; Ctrl-C exits 130\n"
        "  transcode IN OUT [--size WxH] [--fps F] [--bitrate B] [--from T] [--count N]\n"
        "                                          write a movie's pictures into OUT (container and codecs\n"
        "                                          by OUT's extension); size and rate default to IN's\n"
        "  demo [DIR]                              write a test picture in the three formats and a test\n"
        "                                          movie with a tone, and read them back\n"
        "options:\n"
        "  --verbose                               show FFmpeg's messages and the engine's warnings\n",
        toStdout ? stdout : stderr);
}

}  // namespace PeltoCli
