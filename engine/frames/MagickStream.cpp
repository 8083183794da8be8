#include "engine/frames/MagickStream.h"

#include <cstring>
#include <exception>
#include <memory>

#include "engine/frames/FrameInfo.h"
#include "engine/frames/MagickPixels.h"
#include "foundation/base/Error.h"

namespace Pelto {

namespace {

// What the row handler keeps between calls; ImageMagick hands it back
// through the image's client data.
struct StreamState {
    int channels = 4;
    OrientationType orientation = UndefinedOrientation;
    Kolm::Ref<AVPictureHolder> picture;
    std::unique_ptr<MagickPixels> out;
    size_t rows = 0;  // stored rows converted so far
    bool refused = false;
    // Nothing may unwind through ImageMagick's C code: a failure is kept
    // and thrown once the read is over.
    std::exception_ptr error;
};

bool xStart(StreamState& state, const Image& image) {
    if (!MagickStream::suits(image)) return false;
    const OrientationType orientation = state.orientation;
    int width = int(image.columns), height = int(image.rows);
    if (MagickPixels::isTransposing(orientation)) std::swap(width, height);
    // Every pixel is written below, so the picture is not cleared first.
    state.picture = AVPictureHolder::factoryForOverwrite(
        FrameInfo::fromColorspace(IFrameInfo::RGB, state.channels, 1, 8, width, height, 1.0));
    state.out = std::make_unique<MagickPixels>(*state.picture, orientation, image.columns, image.rows, false,
                                               image.matte != MagickFalse);
    return true;
}

size_t onRow(const Image* image, const void* pixels, const size_t columns) {
    auto* state = static_cast<StreamState*>(image->client_data);
    // A null row only announces the coder's pixel layout.
    if (!state || !pixels) return 0;
    if (state->refused || state->error) return 0;
    try {
        if (!state->out && !xStart(*state, *image)) {
            state->refused = true;
            return 0;
        }
        // A region other than the next whole row means the coder does not
        // deliver the picture the way this route expects.
        if (columns != image->columns || state->rows >= image->rows) {
            state->refused = true;
            return 0;
        }
        state->out->putRows(state->rows, 1, static_cast<const PixelPacket*>(pixels), nullptr);
        ++state->rows;
        return columns;
    } catch (...) {
        state->error = std::current_exception();
        return 0;
    }
}

}  // namespace

bool MagickStream::suits(const Image& header) {
    return std::strcmp(header.magick, "JPEG") == 0 &&
           (header.colorspace == sRGBColorspace || header.colorspace == GRAYColorspace) &&
           !GetImageProfile(&header, "icc");
}

Kolm::Ref<AVPictureHolder> MagickStream::read(MagickRecords& records, int channels, OrientationType orientation) {
    StreamState state;
    state.channels = channels;
    state.orientation = orientation;
    MagickImagePtr image;
    try {
        image = records.stream(&onRow, &state);
    } catch (const Kolm::Error&) {
        // A refused row makes the coder give up with an error of its own.
        if (!state.refused && !state.error) throw;
    }
    if (state.error) std::rethrow_exception(state.error);
    // A file that changed since it was opened is read the ordinary way.
    const OrientationType found = image ? image->orientation : UndefinedOrientation;
    const auto upright = [](OrientationType o) { return o == UndefinedOrientation || o == TopLeftOrientation; };
    if (state.refused || (found != orientation && !(upright(found) && upright(orientation)))) return {};
    if (!state.out || state.rows != image->rows) records.fail(image.get(), "the decoder stopped before the last row");
    return state.picture;
}

}  // namespace Pelto
