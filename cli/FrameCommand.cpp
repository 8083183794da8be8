/*
 * Saves chosen frames of one movie as image files or as bare pixel dumps. run reads the options
 * and turns each --index or --time item into a request that carries its output name. It then opens
 * the movie and resolves and checks every request before any file is written. Requests are grouped
 * by frame number in an ordered map, so each distinct frame is decoded once, in ascending order,
 * and written to every name that asked for it. numberField is the one parser of the number field,
 * shared by hasNumber and numberedName.
 */
#include "cli/FrameCommand.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/ImageSaver.h"
#include "cli/IndexedMovie.h"
#include "cli/Progress.h"
#include "cli/RawOutput.h"
#include "cli/TargetFormat.h"
#include "engine/interface/IPelto.h"

namespace PeltoCli {

namespace {

// Where the "%d" or "%0Nd" of a name lies: its start and length; npos when
// there is none.
std::pair<size_t, size_t> numberField(const std::string& pattern) {
    // Each '%' is tried in turn; one not followed by a valid field is passed over and the search
    // goes on from the next character.
    for (size_t i = pattern.find('%'); i != std::string::npos; i = pattern.find('%', i + 1)) {
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '0') {
            while (j < pattern.size() && std::isdigit((unsigned char)pattern[j])) ++j;
        }
        // Only a leading '0' lets digits in, and at most three characters may sit between '%' and
        // 'd': "f%04d.png" gives i=1, j=4 and the field {1, 4}, while "%5d" and "%0123d" are not
        // fields.
        if (j < pattern.size() && pattern[j] == 'd' && j - i <= 4) return {i, j + 1 - i};
    }
    return {std::string::npos, 0};
}

bool isRaw(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A dot with a slash after it belongs to a directory, as in "out.d/frame", which is not raw.
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    // Lowercased, so "X.RGBA" is raw too.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == "rgba";
}

void writeRaw(const Kolm::Ref<Pelto::IFrame>& frame, const std::string& name) {
    PackedRgbFormat rgba(true, frame->width(), frame->height());
    Kolm::Ref<Pelto::IFrame> ready = frame;
    // The frame is converted only when its layout differs from the PackedRgbFormat built here;
    // otherwise its own buffer is written.
    if (!rgba.sameLayout(*frame))
        ready = frame->convert(Kolm::Ref<Pelto::IFrameInfo>(new PackedRgbFormat(true, frame->width(), frame->height())));
    RawOutput out(name);
    // Plane 0 is passed with its line stride, width * 4 bytes per row, over height rows.
    out.putPlane(ready->constData(0), ready->lineStripe(0), size_t(ready->width()) * 4, ready->height());
    out.finish();
}

}  // namespace

bool FrameCommand::hasNumber(const std::string& pattern) { return numberField(pattern).first != std::string::npos; }

std::string FrameCommand::numberedName(const std::string& pattern, long long n) {
    const auto [at, length] = numberField(pattern);
    if (at == std::string::npos) return pattern;
    // The field minus its 'd' gets "lld" for the long long: "f%04d.png" with n=7 gives spec
    // "%04lld", number "0007" and "f0007.png".
    const std::string spec = pattern.substr(at, length - 1) + "lld";
    char number[40];
    std::snprintf(number, sizeof number, spec.c_str(), n);
    return pattern.substr(0, at) + number + pattern.substr(at + length);
}

int FrameCommand::run(CommandLine& args) {
    const std::string indexText = args.takeOption("--index");
    const std::string timeText = args.takeOption("--time");
    const std::string size = args.takeOption("--size");
    const std::vector<std::string> files = args.operands();
    if (files.size() != 2) throw UsageError("frame needs a movie and an output file");
    // Exactly one of the two must be given; both missing and both set are rejected alike.
    if (indexText.empty() == timeText.empty()) throw UsageError("frame needs either --index or --time");
    int width = 0, height = 0;
    if (!size.empty()) CommandLine::parseSize(size, width, height);
    const std::string& out = files[1];
    const bool raw = isRaw(out);
    // kindOf rejects ".rgba" with a usage error, so raw output takes Png, which is read only on
    // the non-raw path.
    const ImageSaver::Kind kind = raw ? ImageSaver::Kind::Png : ImageSaver::kindOf(out);

    // What was asked, in the order asked: a frame number or a time, and the
    // number that goes into the output name.
    struct Request {
        long long index = -1;
        double time = 0;
        std::string name;
    };
    std::vector<Request> requests;
    const bool byTime = !timeText.empty();
    const std::vector<std::string> items = CommandLine::splitList(byTime ? timeText : indexText, byTime ? "--time" : "--index");
    // A single item may go to a plain name; several without a field would all land on the same
    // file.
    if (items.size() > 1 && !hasNumber(out))
        throw UsageError("the output name needs %d when several frames are asked for: '" + out + "'");
    for (size_t i = 0; i < items.size(); ++i) {
        Request r;
        if (byTime)
            r.time = CommandLine::parseTime(items[i], "--time");
        else
            r.index = CommandLine::parseIndex(items[i], "--index");
        // With --time the number is the item's position (0, 1, ...); with --index it is the frame
        // number, so "--index 3,10" with "f%d.png" gives f3.png and f10.png.
        r.name = numberedName(out, byTime ? (long long)i : r.index);
        requests.push_back(r);
    }

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    IndexedMovie movie(engine, files[0]);
    // Every request is checked before anything is written, so a bad one
    // leaves no half-done set of files.
    std::map<long long, std::vector<std::string>> byFrame;
    for (Request& r : requests) {
        // Times become frame numbers only here, once the movie is open; frameAt and checkFrame
        // throw on out-of-range values, which ends run before any file exists.
        if (byTime) r.index = movie.frameAt(r.time);
        movie.checkFrame(r.index);
        // Repeated indices, or times within one frame, share a single entry and so a single
        // decode.
        byFrame[r.index].push_back(r.name);
    }
    // Ascending frame numbers: the reader then only ever decodes forward.
    ImageSaver saver(engine);
    // Progress counts distinct frames, not requests.
    Progress progress("frames", (long long)byFrame.size());
    long long done = 0;
    for (const auto& [index, names] : byFrame) {
        Kolm::Ref<Pelto::IFrame> frame;
        try {
            frame = size.empty() ? movie.movie().loadFrame(int(index))
                                 : movie.movie().loadProxyFrame(int(index), width, height);
        } catch (const Kolm::Error& error) {
            // The engine says what went wrong; the user also needs to know
            // with which file and frame, among several requests.
            throw Kolm::Error(error.code(), CommandLine::toText("frame " + std::to_string(index) + " of " + files[0] +
                                                                ": " + error.what()));
        }
        // A null frame with no error thrown ends the command instead of being skipped.
        if (!frame) throw Kolm::errLogicAlgorithm("the movie gave no frame");
        for (const std::string& name : names) {
            if (raw)
                writeRaw(frame, name);
            else
                saver.save(frame, CommandLine::toPath(name), kind);
        }
        progress.step(++done);
    }
    return 0;
}

}  // namespace PeltoCli
