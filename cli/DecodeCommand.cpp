#include "cli/DecodeCommand.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "cli/Engine.h"
#include "cli/IndexedMovie.h"
#include "cli/Progress.h"
#include "cli/RawOutput.h"
#include "cli/Report.h"
#include "cli/TargetFormat.h"
#include "engine/interface/IPelto.h"
#include "engine/interface/IStreamFacts.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

enum class Format { Rgba, Rgb24, Native };

// How one frame's bytes go out: per plane, the bytes of a row and the rows.
struct PlaneLayout {
    int planes = 0;
    size_t rowBytes[4] = {};
    int rows[4] = {};
    size_t frameBytes = 0;
    std::string name;
};

PlaneLayout layoutOf(const char* formatName, int width, int height) {
    PlaneLayout layout;
    layout.name = formatName;
    const AVPixelFormat format = av_get_pix_fmt(formatName);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    int lines[4] = {};
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) || av_image_fill_linesizes(lines, format, width) < 0)
        throw Kolm::errNotSupported(CommandLine::toText(std::string("decode: no raw layout for the pixel format ") + formatName));
    ptrdiff_t strides[4] = {lines[0], lines[1], lines[2], lines[3]};
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, strides) < 0)
        throw Kolm::errNotSupported(CommandLine::toText(std::string("decode: no raw layout for the pixel format ") + formatName));
    for (int p = 0; p < 4 && lines[p] > 0; ++p) {
        layout.rowBytes[p] = size_t(lines[p]);
        layout.rows[p] = int(sizes[p] / size_t(lines[p]));
        layout.frameBytes += sizes[p];
        layout.planes = p + 1;
    }
    return layout;
}

}  // namespace

int DecodeCommand::run(CommandLine& args) {
    const std::string formatText = args.takeOption("--format");
    const std::string fromText = args.takeOption("--from");
    const std::string countText = args.takeOption("--count");
    std::string target = args.takeOption("-o");
    const std::vector<std::string> files = args.operands();
    if (files.size() != 1) throw UsageError("decode needs one movie");
    Format format = Format::Rgba;
    if (formatText == "rgb24")
        format = Format::Rgb24;
    else if (formatText == "native")
        format = Format::Native;
    else if (!formatText.empty() && formatText != "rgba")
        throw UsageError("--format is rgba, rgb24 or native: '" + formatText + "'");
    const double from = fromText.empty() ? 0.0 : CommandLine::parseTime(fromText, "--from");
    const long long count = countText.empty() ? -1 : CommandLine::parseIndex(countText, "--count");
    if (count == 0) throw UsageError("--count must be at least 1");
    if (target.empty()) {
        if (isatty(STDOUT_FILENO)) throw UsageError("decode writes raw frames: give -o FILE, or -o - into a pipe");
        target = "-";
    }

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    // Native frames and RGB24 come from the decoder's own pictures (one
    // conversion for RGB24, none for native); RGBA is what the engine's RGB
    // filter makes anyway.
    // Decoding runs forward only: a frame is written and never asked for
    // again, so the cache need not keep seconds of pictures behind and ahead
    // of it (at 1080p that would be hundreds of megabytes of RGBA).
    // Frames are asked for one after another: the reader decodes ahead into
    // that window between two requests, so decoding never waits for the
    // writing of a frame.
    const std::string window = "cacheMin=0.05;cacheMax=0.25;v_cacheBackward=0;v_decodeAhead=1";
    IndexedMovie movie(engine, files[0], format == Format::Rgba ? window : window + ";v_yuv=1");
    // Decoding from a time before the first frame (from 0 in a stream that
    // starts later, as transport streams do) starts at the first frame.
    const long long first = fromText.empty() || from <= movie.frameTime(0) ? 0 : movie.frameAt(from);
    const long long last = count < 0 ? movie.frameCount() : std::min<long long>(movie.frameCount(), first + count);

    Kolm::Ref<Pelto::IVideoStreamInfo> stream = movie.videoStream();
    Kolm::Ref<Pelto::IStreamFacts> facts = stream.cast<Pelto::IStreamFacts>();

    // A reader that goes away (a pipe into "head") is an error of the write,
    // not a signal that ends the program without its line.
    std::signal(SIGPIPE, SIG_IGN);
    RawOutput out(target);
    PlaneLayout layout;
    int width = 0, height = 0;
    Progress progress("decode", last - first);
    const auto start = std::chrono::steady_clock::now();
    // A damaged stretch of the file: frames the engine numbered but cannot
    // decode are left out and the rest still come; a long run of them means
    // nothing more can be read.
    constexpr long long kGiveUpAfter = 25;
    long long written = 0, lost = 0, lostInARow = 0;
    Kolm::Error firstLoss;
    for (long long n = first; n < last; ++n) {
        Kolm::Ref<Pelto::IFrame> frame;
        try {
            frame = movie.movie().loadFrame(int(n));
            if (!frame) throw Kolm::errLogicAlgorithm("the movie gave no frame");
        } catch (const Kolm::Error& error) {
            if (lost++ == 0) firstLoss = error;
            if (++lostInARow >= kGiveUpAfter) {
                lost += last - n - 1;
                break;
            }
            continue;
        }
        lostInARow = 0;
        if (format == Format::Rgb24) {
            PackedRgbFormat rgb(false, frame->width(), frame->height());
            if (!rgb.sameLayout(*frame))
                frame = frame->convert(Kolm::Ref<Pelto::IFrameInfo>(new PackedRgbFormat(false, frame->width(), frame->height())));
        }
        if (written == 0) {
            width = frame->width();
            height = frame->height();
            // The layout of the first frame is that of every frame: a
            // stream's pictures keep their format and size.
            if (format == Format::Native) {
                std::string name;
                if (frame->pixelFormat() == Pelto::RGBA && frame->planeCount() == 1)
                    name = "rgba";
                else if (facts && frame->pixelFormat() == stream->pixelFormat())
                    name = facts->pixelFormatName().toStdString();
                else
                    throw Kolm::errNotSupported(Kolm::String("decode: the frames' pixel format %1 has no raw layout")
                                                    .a(int(frame->pixelFormat())));
                layout = layoutOf(name.c_str(), frame->width(), frame->height());
            } else {
                layout = layoutOf(format == Format::Rgb24 ? "rgb24" : "rgba", frame->width(), frame->height());
            }
        }
        if (frame->width() != width || frame->height() != height || frame->planeCount() != layout.planes)
            throw Kolm::errFormatError("decode: a frame changed its size or layout in the middle of the movie");
        for (int p = 0; p < layout.planes; ++p)
            out.putPlane(frame->constData(p), frame->lineStripe(p), layout.rowBytes[p], layout.rows[p]);
        ++written;
        progress.step(n + 1 - first);
    }
    out.finish();
    progress.finish();
    if (written == 0 && lost > 0) throw firstLoss;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "decoded %lld frames in %.3f s (%.1f fps), %d x %d %s, %zu bytes per frame\n", written, seconds,
                 seconds > 0 ? double(written) / seconds : 0.0, width, height, layout.name.c_str(), layout.frameBytes);
    if (lost > 0)
        throw Kolm::Error(firstLoss.code(), Kolm::String("%1 of %2 frames could not be decoded; the first: %3")
                                                .a(lost)
                                                .a(last - first)
                                                .a(firstLoss.text()));
    return 0;
}

}  // namespace PeltoCli
