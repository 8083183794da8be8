/*
 * Turns whatever a command throws into one line on standard error and an exit status, checks that
 * standard output was fully written, and prints help from one table of commands. run() is the
 * entry point: it calls the command, then flushOutput(), and sends each kind of exception to
 * usage() or failureLine(). Every reporting path flushes standard output before writing to
 * standard error, so lines on a shared terminal keep their order. shown() rewrites name bytes kept
 * as U+DC80..U+DCFF as \xNN.
 */
#include "cli/Report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "cli/CommandLine.h"

namespace PeltoCli {

int Report::run(const std::function<int()>& command) {
    try {
        const int status = command();
        // The flush is inside the try, so output lost to a full disk or a closed pipe turns a zero
        // status into the failure line and ExitFailure.
        flushOutput();
        return status;
    } catch (const UsageError& error) {
        usage(error.what());
        return ExitUsage;
    } catch (const Kolm::Error& error) {
        failure(error);
    } catch (const std::bad_alloc&) {
        failureLine(Kolm::Error::defaultMessage(Kolm::Error::MemAllocFailed), Kolm::Error::MemAllocFailed);
    } catch (const std::exception& error) {
        // Any other standard exception shows its own what() text with the generic code.
        failureLine(error.what(), Kolm::Error::Default);
    } catch (...) {
        failureLine(Kolm::Error::defaultMessage(Kolm::Error::Default), Kolm::Error::Default);
    }
    // Every caught failure except a usage error ends here.
    return ExitFailure;
}

void Report::failure(const Kolm::Error& error) { failureLine(error.what(), error.code()); }

void Report::warning(const Kolm::String& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelto: warning: %s\n", shown(message.c_str()).c_str());
}

std::string Report::shown(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        // Matches the three-byte UTF-8 form of U+DC80..U+DCFF: lead byte 0xED, then 0xB2 or 0xB3,
        // then a continuation byte. A NUL at p[1] fails the second test, so p[2] is never read
        // past the end of the string.
        if (byte == 0xED && (static_cast<unsigned char>(p[1]) == 0xB2 || static_cast<unsigned char>(p[1]) == 0xB3) &&
            (static_cast<unsigned char>(p[2]) & 0xC0) == 0x80) {
            // The low eight bits of the code point are the kept byte: 0xED 0xB2 0x80 gives (0x32
            // << 6 | 0) & 0xFF = 0x80, written as \x80.
            const unsigned value = ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 6 | (static_cast<unsigned char>(p[2]) & 0x3Fu)) & 0xFFu;
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", value);
            out += escape;
            // Together with the loop's ++p, this steps over all three bytes.
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

void Report::flushOutput() {
    // errno is cleared so that a value left by an earlier call is never reported as the reason for
    // this flush.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    // Success needs both a successful flush and no error mark left by earlier writes into the
    // stream's buffer.
    if (flushed && !std::ferror(stdout)) return;
    // The system's reason is known when this flush failed; a write that
    // failed earlier, inside printf, has left only the stream's error mark.
    const int reason = flushed ? 0 : errno;
    std::string message = "cannot write standard output";
    if (reason != 0) message += std::string(": ") + std::strerror(reason);
    // Without a known reason the code is EIO, so the thrown Error always carries a nonzero system
    // code.
    throw Kolm::Error(reason != 0 ? reason : EIO, Kolm::String(message.c_str()));
}

void Report::failureLine(const char* message, int code) {
    std::fflush(stdout);
    // A message with an escaped name is reworded; memory running out never
    // comes with a name, so the plain line needs nothing built.
    if (code != Kolm::Error::MemAllocFailed && std::strstr(message, "\xED")) {
        std::fprintf(stderr, "pelto: %s (code %d)\n", shown(message).c_str(), code);
        return;
    }
    std::fprintf(stderr, "pelto: %s (code %d)\n", message, code);
}

void Report::usage(const char* problem) {
    std::fflush(stdout);
    // A null problem prints only the usage.
    if (problem) std::fprintf(stderr, "pelto: %s\n", problem);
    // The usage goes to standard error, leaving standard output to the command's own results.
    help(false);
}

namespace {

// What each command takes, in the words `pelto --help`, `pelto COMMAND
// --help` and the manual page use. Option lines are "  OPTION  text" with
// the text in column 30, so the manual and the help can be held side by side.
struct CommandHelp {
    // Compared exactly with the requested name by commandHelp().
    const char* name;
    const char* synopsis;
    // Lines that each end in a newline; help() indents every line, while commandHelp() prints them
    // as they are.
    const char* summary;
    // Empty for a command without options of its own, such as demo; commandHelp() then leaves out
    // its options heading.
    const char* options;
};

// The order here is the order of the command list that help() prints.
const CommandHelp g_commands[] = {
    {"info", "info FILE... [--json]",
     "describe media files: kind, streams, sizes, rates, frame counts and\n"
     "durations. Every file is described even when an earlier one fails;\n"
     "the exit status is then 1.\n",
     "  --json                      one JSON object per file and line\n"},
    {"convert", "convert IN OUT [--size WxH] [--quality Q]",
     "write a still image (camera raw included) as JPEG, PNG or WebP, chosen\n"
     "by OUT's extension (.jpg, .jpeg, .png, .webp). A damaged picture that\n"
     "still comes through is written, with one warning line naming the file.\n",
     "  --size WxH                  write the reduced picture that fits the box\n"
     "  --quality Q                 JPEG or WebP quality, 1 (smallest) to 100\n"
     "                              (best); PNG takes none\n"},
    {"frame", "frame MOVIE OUT --index N[,N...] | --time T[,T...] [--size WxH]",
     "write single frames of a movie as images (.jpg, .jpeg, .png, .webp, or\n"
     ".rgba for bare RGBA pixels). With several frames OUT holds %d (or\n"
     "%0Nd): the frame number for --index, the place in the list for --time.\n",
     "  --index N[,N...]            frames counted from 0 in presentation order\n"
     "  --time T[,T...]             the frame showing at stream time T (seconds\n"
     "                              or [hh:]mm:ss.fff)\n"
     "  --size WxH                  write the reduced picture that fits the box\n"},
    {"decode", "decode MOVIE [--format rgba|rgb24|native] [--from T] [--count N] [-o OUT|-]",
     "decode frames in presentation order and write them raw, one after\n"
     "another, with no header; a summary goes to standard error.\n",
     "  --format rgba|rgb24|native  pixel layout (default rgba); native writes\n"
     "                              the decoder's own planes, rows unpadded\n"
     "  --from T                    start at the frame that holds stream time T\n"
     "  --count N                   stop after N frames (default: all)\n"
     "  -o OUT|-                    the file to write, or - for standard\n"
     "                              output (which must not be a terminal)\n"},
    {"sheet", "sheet MOVIE OUT [--grid CxR] [--width W]",
     "a contact sheet: C x R evenly spaced frames with their time codes, as\n"
     "one JPEG, PNG or WebP image; each cell's frame is listed on standard\n"
     "output.\n",
     "  --grid CxR                  columns and rows (default 4x4)\n"
     "  --width W                   width of the sheet in pixels (default 1024)\n"},
    {"play",
     "play FILE... [--rate R] [--from T] [--for D] [--volume V] [--device NAME] [--log FILE] "
     "[--window|--no-window] [--paused] [--format yuv|rgba]",
     "play a movie or sound file on the engine's clock: sound through\n"
     "OpenAL, pictures in a window when a display is present (otherwise\n"
     "each frame is taken and counted as a display would). Several files\n"
     "play side by side on one clock. In the window:\n"
     "space pauses and resumes, left/right seek 5 seconds, up/down change\n"
     "the volume, [ and ] slow down and speed up, f toggles full screen,\n"
     "q or Esc quits. Ctrl-C stops the sound and exits 130.\n",
     "  --rate R                    playback rate, above 0.1 and below 10.1\n"
     "                              (default 1)\n"
     "  --from T                    start at stream time T\n"
     "  --for D                     stop after D wall-clock seconds\n"
     "  --volume V                  linear gain (default 1)\n"
     "  --device NAME               the OpenAL output device\n"
     "  --log FILE                  one line per shown frame: wall and clock\n"
     "                              seconds, tab-separated (and the file's\n"
     "                              number when several play)\n"
     "  --window                    show the pictures in a window (the default\n"
     "                              when a display is present)\n"
     "  --no-window                 take the frames without showing them\n"
     "  --paused                    open the window paused at --from\n"
     "  --format yuv|rgba           the pictures' layout for the window\n"
     "                              (default yuv; rgba is cheaper on a\n"
     "                              software renderer)\n"},
    {"transcode", "transcode IN OUT [--size WxH] [--fps F] [--bitrate B] [--from T] [--count N]",
     "write a movie's pictures into OUT through the engine's movie writer\n"
     "(container and codecs by OUT's extension); the written file is read\n"
     "back and its frames counted. A summary goes to standard error.\n",
     "  --size WxH                  picture size (default: IN's)\n"
     "  --fps F                     frames per second, 1 to 1000 (default: IN's)\n"
     "  --bitrate B                 video bit rate in bits per second\n"
     "  --from T                    start at the frame that holds stream time T\n"
     "  --count N                   take N frames of IN (default: all)\n"},
    {"demo", "demo [DIR]",
     "write a test picture as JPEG, PNG and WebP and a test movie with a\n"
     "tone into DIR (a new temporary directory when none is given), and\n"
     "read them back.\n",
     ""},
};

// Appended to the full list and to every single command's help.
const char g_commonOptions[] =
    "  --verbose                   show FFmpeg's messages and the engine's\n"
    "                              warnings\n"
    "  --help                      this text\n";

}  // namespace

void Report::help(bool toStdout) {
    // pelto --help writes to standard output; usage() after a command-line error passes false, so
    // that text goes to standard error.
    std::FILE* out = toStdout ? stdout : stderr;
    std::fputs("usage: pelto <command> [arguments]\n"
               "       pelto <command> --help\n"
               "commands:\n", out);
    for (const CommandHelp& command : g_commands) {
        std::fprintf(out, "  %s\n", command.synopsis);
        std::string indented = "      ";
        for (const char* c = command.summary; *c; ++c) {
            indented += *c;
            // A six-space indent follows a newline only when more text comes, so "a\nb\n" becomes
            // "      a\n      b\n" with no trailing blanks.
            if (*c == '\n' && c[1]) indented += "      ";
        }
        std::fputs(indented.c_str(), out);
    }
    std::fputs("options of every command:\n", out);
    std::fputs(g_commonOptions, out);
    std::fputs("exit status: 0 done, 1 failed (\"pelto: <message> (code N)\" on standard\n"
               "error), 2 wrong command line, 130 play interrupted\n", out);
}

bool Report::commandHelp(const std::string& name) {
    for (const CommandHelp& command : g_commands) {
        if (name != command.name) continue;
        // When no entry matches, nothing is printed and the result is false.
        std::printf("usage: pelto %s\n\n%s", command.synopsis, command.summary);
        if (*command.options) std::printf("\noptions:\n%s", command.options);
        std::printf("\noptions of every command:\n%s", g_commonOptions);
        return true;
    }
    return false;
}

}  // namespace PeltoCli
