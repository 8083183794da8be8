/*
 * Turns NumPy arrays into engine pictures and engine pictures back into arrays for still images.
 * readImage opens a file through the engine, loads frame 0 (a shrunk proxy when a size is given),
 * converts it to the requested array format and hands it to frameArray. writeImage picks a JPEG,
 * PNG or WebP writer from the name's extension, builds the picture with pictureOf, and converts it
 * only when its layout differs from the writer's default format. Both read every Python object
 * first and then release the GIL for the engine work. pictureOf checks dtype, rank, channel count
 * and size before the engine copies the pixels.
 */
#include "python/src/Stills.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>

#include "engine/interface/IMediaWriter.h"
#include "engine/interface/IPelto.h"
#include "engine/writer/IImageAlphaDrop.h"
#include "engine/writer/IImageQuality.h"
#include "foundation/base/Error.h"
#include "python/src/Engine.h"
#include "python/src/FrameArray.h"
#include "python/src/HostFormat.h"

namespace PeltoPy {

namespace {

enum class Kind { Jpeg, Png, Webp };

// Takes the text after the last dot, but only when that dot comes after the last slash, so
// "dir.v2/photo" has an empty extension. The extension is lowercased before comparing, so "X.JPG"
// is Jpeg; any other extension throws.
Kind kindOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg") return Kind::Jpeg;
    if (ext == "png") return Kind::Png;
    if (ext == "webp") return Kind::Webp;
    throw Kolm::errInvalidArgument(
        Kolm::String(("write_image: the name must end in .jpg, .jpeg, .png or .webp: '" + name + "'").c_str()));
}

bool hasTransparency(const Pelto::IFrame& frame) {
    // Only a single-plane, four-channel frame with 32 bits per pixel can carry alpha here; any
    // other layout counts as opaque without a scan.
    if (frame.channelCount() != 4 || frame.planeCount() != 1 || frame.planeBitsPerSample(0) != 32) return false;
    const uint8_t* plane = frame.constData(0);
    const int stride = frame.lineStripe(0);
    for (int y = 0; y < frame.height(); ++y) {
        // Rows are stepped by the plane's stride, which may be wider than width*4, while pixels in
        // a row are 4 bytes apart with alpha at offset 3; the first alpha byte below 255 ends the
        // scan.
        const uint8_t* row = plane + size_t(y) * size_t(stride);
        for (int x = 0; x < frame.width(); ++x)
            if (row[x * 4 + 3] != 255) return true;
    }
    return false;
}

std::string describeArray(const py::array& array) {
    std::string shape = "(";
    // Spells the shape the way Python prints a tuple, so a 1-D array of 5 values gives "(5,)" and
    // the message reads like "float64 array of shape (5,)".
    for (py::ssize_t i = 0; i < array.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(array.shape(i));
    if (array.ndim() == 1) shape += ",";
    return std::string(py::str(array.dtype())) + " array of shape " + shape + ")";
}

}  // namespace

Kolm::Ref<Pelto::IFrame> pictureOf(const py::array& array, int64_t pts, const char* what) {
    // Channels come from the third axis for a 3-D array and are 1 for a 2-D one; any other rank
    // gives 0, which the check below rejects, so (H, W, 1) passes as gray.
    const int channels = array.ndim() == 3 ? int(array.shape(2)) : array.ndim() == 2 ? 1 : 0;
    // Each side must be from 1 to 65535, and only 1, 3 or 4 channels are accepted.
    if (!array.dtype().is(py::dtype::of<uint8_t>()) || channels == 0 || (channels != 1 && channels != 3 && channels != 4) ||
        array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > 65535 || array.shape(1) > 65535)
        throw Kolm::errInvalidArgument(Kolm::String((std::string(what) +
                                                     ": a picture is a uint8 array of shape (H, W, 3), (H, W, 4) or "
                                                     "(H, W), not a " + describeArray(array))
                                                        .c_str()));
    // The engine copies tightly packed rows; any other layout is packed first.
    const py::array_t<uint8_t, py::array::c_style> packed = py::array_t<uint8_t, py::array::c_style>::ensure(array);
    // ensure gives a null handle when NumPy could not make the packed copy, with the Python error
    // already set, so rethrowing it surfaces that error.
    if (!packed) throw py::error_already_set();
    const Pelto::PixelFormat format = channels == 4 ? Pelto::RGBA : channels == 3 ? Pelto::RGB24 : Pelto::Gray;
    // Axis 0 is the height and axis 1 the width, as in NumPy's row-major pictures.
    const int width = int(array.shape(1)), height = int(array.shape(0));
    Pelto::IPelto& pelto = engine();
    const uint8_t* data = packed.data();
    // The GIL is released only after every Python object has been read; packed lives until the
    // return, so data stays valid while the engine copies it.
    py::gil_scoped_release released;
    return pelto.fillVideoFrame(pts, data, width, height, format);
}

py::array readImage(const py::object& path, std::optional<std::pair<int, int>> size, const std::string& formatText) {
    const ArrayFormat format = arrayFormat(formatText);
    if (size && (size->first < 1 || size->second < 1))
        throw Kolm::errInvalidArgument(
            Kolm::String("read_image: size is (width, height), both at least 1, not (%1, %2)").a(size->first).a(size->second));
    const Kolm::Path where = toPath(path);
    Pelto::IPelto& pelto = engine();
    Kolm::Ref<Pelto::IFrame> frame;
    {
        py::gil_scoped_release released;
        Kolm::Ref<Pelto::IImageFile> image = pelto.castToImageFile(pelto.openMediaFile(where, Kolm::String()));
        // With a size, the reader loads a proxy of that width and height instead of the full
        // picture; only frame 0 is ever read.
        frame = size ? image->loadProxyFrame(0, size->first, size->second) : image->loadFrame(0);
        if (!frame) throw Kolm::errLogicAlgorithm("the image gave no picture");
        bool converted = false;
        // The frame is converted to the requested array format while the file is still open.
        frame = toArrayFormat(frame, format, &converted);
    }
    // The file is closed: the picture is the array's alone, converted or not.
    return frameArray(frame, format, true);
}

void writeImage(const py::object& path, const py::array& array, std::optional<int> quality) {
    const std::string name = pathText(path);
    // The extension is checked before anything else, so a bad name fails before the quality check
    // or any array work.
    const Kind kind = kindOf(name);
    if (quality && (*quality < 1 || *quality > 100))
        throw Kolm::errInvalidArgument(Kolm::String("write_image: quality is 1 to 100, not %1").a(*quality));
    if (quality && kind == Kind::Png) throw Kolm::errInvalidArgument("write_image: quality does not apply to PNG files");
    const Kolm::Path where = toPath(path);
    // pictureOf needs the GIL, so it must run before the release below.
    Kolm::Ref<Pelto::IFrame> frame = pictureOf(array, 0, "write_image");
    Pelto::IPelto& pelto = engine();
    py::gil_scoped_release released;
    // An opaque picture is written without an alpha channel: the files are
    // smaller and read the same.
    const bool alpha = kind != Kind::Jpeg && hasTransparency(*frame);
    // The JPEG writer is never asked for alpha; the PNG and WebP writers get it only when some
    // pixel is not fully opaque.
    Kolm::Ref<Pelto::IMediaWriter> writer = kind == Kind::Jpeg  ? pelto.createJpegWriter()
                                            : kind == Kind::Png ? pelto.createPngWriter(alpha)
                                                                : pelto.createWebpWriter(alpha);
    if (quality) {
        // Quality reaches the writer only through IImageQuality; a writer without that interface
        // turns the option into an error instead of ignoring it.
        Kolm::Ref<Pelto::IImageQuality> lossy = writer.cast<Pelto::IImageQuality>();
        if (!lossy) throw Kolm::errInvalidArgument("write_image: this writer takes no quality");
        lossy->setQuality(*quality);
    }
    Kolm::Ref<Pelto::IFrameInfo> target = writer->defaultWriteFormat();
    // same holds when the picture already has the writer's pixel format, channel count and sample
    // width in one plane, so it is appended as it is.
    const bool same = frame->pixelFormat() == target->pixelFormat() && frame->channelCount() == target->channelCount() &&
                      frame->planeCount() == 1 && frame->planeBitsPerSample(0) == target->planeBitsPerSample(0);
    Kolm::Ref<Pelto::IImageAlphaDrop> drop = writer.cast<Pelto::IImageAlphaDrop>();
    if (!same && !alpha && frame->pixelFormat() == Pelto::RGBA && drop) {
        // The writer leaves the alpha out itself: no RGB copy of the picture.
        drop->setDropAlpha(true);
    } else if (!same) {
        // Otherwise the picture is converted to packed RGBA when the target has four channels and
        // to RGB24 in every other case, so a gray picture bound for a three-channel writer becomes
        // RGB24.
        const ArrayFormat packed = target->channelCount() == 4 ? ArrayFormat::Rgba : ArrayFormat::Rgb24;
        frame = frame->convert(Kolm::Ref<Pelto::IFrameInfo>(new HostFormat(packed, frame->width(), frame->height())));
    }
    // The picture must be appended before writeToFile, which writes whatever the writer holds.
    writer->appendFrame(frame);
    // The writers replace the file in one step: a reader sees the old file
    // or the whole new one.
    writer->writeToFile(where);
}

}  // namespace PeltoPy
