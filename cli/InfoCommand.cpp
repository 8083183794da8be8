/*
 * Prints what the engine finds in each named file, as indented text or as one JSON line per file.
 * run opens the engine once and calls describe for each file, and describe gathers a
 * MediaDescription and formats it with appendf. A Kolm::Error for one file is reported and sets
 * the exit status to 1, and the loop goes on to the next file.
 */
#include "cli/InfoCommand.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/MediaDescription.h"
#include "cli/Report.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

// printf onto the end of a text.
__attribute__((format(printf, 2, 3))) void appendf(std::string& text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The measuring vsnprintf uses up its list, so a copy is kept for the second call that writes.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // A length of 0 (nothing to add) or below (a formatting error) leaves text unchanged.
    if (length > 0) {
        const size_t at = text.size();
        // The extra byte holds the terminating null that vsnprintf writes; the next resize drops
        // it.
        text.resize(at + size_t(length) + 1);
        std::vsnprintf(text.data() + at, size_t(length) + 1, format, again);
        text.resize(at + size_t(length));
    }
    va_end(again);
}

// The description of one file, as the lines to print.
std::string describe(Pelto::IPelto& engine, const std::string& name, bool json) {
    const MediaDescription d = MediaDescription::of(engine, CommandLine::toPath(name), name);
    // JSON output is the single line from MediaDescription::json plus a newline, with no separate
    // name line.
    if (json) return d.json() + "\n";
    std::string text = name + "\n";
    appendf(text, "  provider:    %d (%s)\n", int(d.provider), d.providerName.c_str());
    appendf(text, "  format code: %d\n", d.formatCode);
    appendf(text, "  media type:  %s\n", mediaTypeName(d.type));
    appendf(text, "  frames:      %lld\n", d.frameCount);
    // Only stills have entries in d.frames, so movies print no frame lines.
    for (size_t i = 0; i < d.frames.size(); ++i)
        appendf(text, "  frame %zu:     %d x %d, pixel format %d, %d channels\n", i, d.frames[i].width,
                d.frames[i].height, d.frames[i].pixelFormat, d.frames[i].channels);
    // One line per video stream, then one per audio stream, each with its own stream index.
    for (const MediaDescription::Stream& v : d.video)
        appendf(text,
                "  stream %d:    video %s (%s), %d x %d %s, %d/%d = %.6g fps, pixel aspect %.6g, start %.6g s, "
                "duration %.6g s, %lld frames, %.0f bit/s\n",
                v.index, v.codec.c_str(), v.codecName.c_str(), v.width, v.height, v.pixelFormat.c_str(), v.rateNum,
                v.rateDen, v.fps(), v.pixelAspect, v.startTime, v.duration, v.count, v.bitRate);
    for (const MediaDescription::Stream& a : d.audio)
        appendf(text,
                "  stream %d:    audio %s (%s), %d Hz, %d channels (%s) %s, start %.6g s, duration %.6g s, "
                "%lld samples, %.0f bit/s\n",
                a.index, a.codec.c_str(), a.codecName.c_str(), a.sampleRate, a.channels, a.channelLayout.c_str(),
                a.sampleFormat.c_str(), a.startTime, a.duration, a.count, a.bitRate);
    return text;
}

}  // namespace

int InfoCommand::run(CommandLine& args) {
    const bool json = args.takeFlag("--json");
    const std::vector<std::string> files = args.operands();
    if (files.empty()) throw UsageError("info needs at least one file");
    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    int status = 0;
    for (const std::string& file : files) {
        std::string text;
        try {
            text = describe(*engine, file, json);
        } catch (const Kolm::Error& error) {
            // The failure is reported and counted, not rethrown, so later files are still
            // described.
            Report::failure(error);
            status = 1;
            continue;
        }
        // A file that cannot be described does not stop the others, but
        // output that cannot be written stops everything: nothing more
        // would reach the reader.
        std::fputs(text.c_str(), stdout);
        Report::flushOutput();
    }
    return status;
}

}  // namespace PeltoCli
