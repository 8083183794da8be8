/*
 * Brings engine frames into one of four array layouts and hands them to NumPy. arrayFormat and
 * formatName map the names host code uses to the ArrayFormat values. toArrayFormat comes first: it
 * returns the frame unchanged when it already matches the HostFormat for the asked format, or is
 * packed RGBA when rgb24 is asked, and otherwise converts it. frameArray and copyFrame then rely
 * on that result. Packed formats become a strided view over the frame's own memory, kept alive by
 * a capsule. yuv420p is always copied by copyFrame, plane after plane, into the shape that
 * pictureShape gives.
 */
#include "python/src/FrameArray.h"

#include <cstring>

#include "foundation/base/Error.h"
#include "python/src/HostFormat.h"

namespace PeltoPy {

// Names must match exactly, case included; any other raises InvalidArgument, which reaches Python
// as pelto.ValueError.
ArrayFormat arrayFormat(const std::string& name) {
    if (name == "rgb24") return ArrayFormat::Rgb24;
    if (name == "rgba") return ArrayFormat::Rgba;
    if (name == "gray") return ArrayFormat::Gray;
    if (name == "yuv420p") return ArrayFormat::Yuv420p;
    throw Kolm::errInvalidArgument(
        Kolm::String(("format is \"rgb24\", \"rgba\", \"gray\" or \"yuv420p\", not \"" + name + "\"").c_str()));
}

const char* formatName(ArrayFormat format) {
    switch (format) {
        case ArrayFormat::Rgb24: return "rgb24";
        case ArrayFormat::Rgba: return "rgba";
        case ArrayFormat::Gray: return "gray";
        case ArrayFormat::Yuv420p: return "yuv420p";
    }
    // Reached only for a value outside the enum.
    return "?";
}

int arrayChannels(ArrayFormat format) {
    switch (format) {
        case ArrayFormat::Rgb24: return 3;
        case ArrayFormat::Rgba: return 4;
        // Gray and Yuv420p both give 1.
        default: return 1;
    }
}

bool isPackedRgba(const Pelto::IFrameInfo& frame) {
    return HostFormat(ArrayFormat::Rgba, frame.width(), frame.height()).sameLayout(frame);
}

Kolm::Ref<Pelto::IFrame> toArrayFormat(const Kolm::Ref<Pelto::IFrame>& frame, ArrayFormat format, bool* converted) {
    const HostFormat wanted(format, frame->width(), frame->height());
    // RGB24 is shown as a view of an RGBA picture that leaves the alpha
    // out: no conversion, no copy.
    *converted = !wanted.sameLayout(*frame) && !(format == ArrayFormat::Rgb24 && isPackedRgba(*frame));
    if (!*converted) return frame;
    // pictureShape and copyFrame take each chroma plane as width / 2 by height / 2, which
    // truncates for odd sizes (a width of 5 gives 2), so such frames are refused before any
    // conversion.
    if (format == ArrayFormat::Yuv420p && (frame->width() % 2 != 0 || frame->height() % 2 != 0))
        throw Kolm::errInvalidArgument(Kolm::String("yuv420p needs an even picture size, not %1 x %2")
                                           .a(frame->width())
                                           .a(frame->height()));
    Kolm::Ref<Pelto::IFrame> ready =
        frame->convert(Kolm::Ref<Pelto::IFrameInfo>(new HostFormat(format, frame->width(), frame->height())));
    // The converted frame is checked against the wanted layout, so a null result or some other
    // layout raises instead of being read with the wrong plane count or stride.
    if (!ready || !wanted.sameLayout(*ready))
        throw Kolm::errNotSupported(Kolm::String("the engine cannot convert a picture of pixel format %1 to %2")
                                        .a(int(frame->pixelFormat()))
                                        .a(formatName(format)));
    return ready;
}

std::vector<py::ssize_t> pictureShape(ArrayFormat format, int width, int height) {
    // For example, 640 x 480 gives (720, 640): 480 luma rows, then 240 rows that hold both 320 x
    // 240 chroma planes (2 * 320 * 240 = 240 * 640).
    if (format == ArrayFormat::Yuv420p) return {py::ssize_t(height) * 3 / 2, width};
    return {height, width, arrayChannels(format)};
}

namespace {

// The stride must be at least rowBytes. When it is equal the rows are contiguous and one memcpy
// moves them all; otherwise each row is copied alone and the padding is dropped.
void copyRows(const uint8_t* from, int stride, size_t rowBytes, int rows, uint8_t* out) {
    if (size_t(stride) == rowBytes) {
        std::memcpy(out, from, rowBytes * size_t(rows));
        return;
    }
    for (int y = 0; y < rows; ++y) std::memcpy(out + size_t(y) * rowBytes, from + size_t(y) * size_t(stride), rowBytes);
}

}  // namespace

void copyFrame(const Pelto::IFrame& frame, ArrayFormat format, uint8_t* out) {
    const int width = frame.width(), height = frame.height();
    if (format == ArrayFormat::Yuv420p) {
        // The luma plane goes first, then U and V at a quarter of its size each; `out` advances by
        // each plane's bytes, which gives the I420 order.
        copyRows(frame.constData(0), frame.lineStripe(0), size_t(width), height, out);
        out += size_t(width) * size_t(height);
        for (int p = 1; p < 3; ++p) {
            copyRows(frame.constData(p), frame.lineStripe(p), size_t(width / 2), height / 2, out);
            out += size_t(width / 2) * size_t(height / 2);
        }
        return;
    }
    // Packed RGBA shown as rgb24: the first three bytes of each 4-byte pixel are copied and alpha
    // is skipped.
    if (format == ArrayFormat::Rgb24 && isPackedRgba(frame)) {
        const uint8_t* plane = frame.constData(0);
        for (int y = 0; y < height; ++y) {
            const uint8_t* from = plane + size_t(y) * size_t(frame.lineStripe(0));
            for (int x = 0; x < width; ++x, from += 4, out += 3) {
                out[0] = from[0];
                out[1] = from[1];
                out[2] = from[2];
            }
        }
        return;
    }
    // One packed plane: a row is width times channels bytes, for example 640 rgba pixels give
    // 2560.
    copyRows(frame.constData(0), frame.lineStripe(0), size_t(width) * size_t(arrayChannels(format)), height, out);
}

py::array frameArray(const Kolm::Ref<Pelto::IFrame>& frame, ArrayFormat format, bool writable) {
    const int width = frame->width(), height = frame->height();
    if (format == ArrayFormat::Yuv420p) {
        // Three planes in one array cannot share the frame's memory.
        py::array_t<uint8_t> out(pictureShape(format, width, height));
        uint8_t* target = out.mutable_data();
        {
            py::gil_scoped_release released;
            copyFrame(*frame, format, target);
        }
        return out;
    }
    const int channels = arrayChannels(format);
    // The pixel step is 4 for an RGBA frame shown as rgb24, so NumPy skips the alpha byte; rows
    // step by lineStripe(0), which leaves any row padding outside the view.
    const int pixelBytes = format == ArrayFormat::Rgb24 && isPackedRgba(*frame) ? 4 : channels;
    // The capsule owns one reference to the frame: the frame lives as long
    // as any array (or view of one) over its memory.
    auto* held = new Kolm::Ref<Pelto::IFrame>(frame);
    // The deleter drops this reference once the array and every view of it have let go of their
    // base.
    py::capsule owner(held, [](void* p) { delete static_cast<Kolm::Ref<Pelto::IFrame>*>(p); });
    py::array out(py::dtype::of<uint8_t>(), std::vector<py::ssize_t>{height, width, channels},
                  std::vector<py::ssize_t>{frame->lineStripe(0), pixelBytes, 1}, frame->constData(0), owner);
    // Clears NumPy's writeable flag, so an assignment from Python raises instead of changing a
    // frame that may be handed out again.
    if (!writable) py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

}  // namespace PeltoPy
