#pragma once

#include <cstddef>
#include <string>

#include <magick/MagickCore.h>

#include "engine/frames/AVPictureHolder.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Pelto {

// Reads a plain JPEG file (colour or grey; a colour picture may carry an RGB
// colour profile, applied row by row as ImageMagick applies it, see
// IccTransform) at full size with libjpeg, row by row, straight into an
// upright 8-bit picture of 3 or 4 channels.
//
// ImageMagick would first reserve its floating-point copy of the whole
// picture (16 bytes a pixel) even when asked to stream the rows, which
// spills to disk at a few tens of megapixels and exceeds its resource limits
// beyond about 60. Decoded here, the picture exists once, in its final
// layout. The decoder is set up as ImageMagick sets it up (the accurate
// integer DCT, the library's default upsampling), so the pixels are the
// same; the suite compares them with ImageMagick's own decode.
class JpegRowReader {
public:
    // columns x rows and the orientation are what the ping found. Null when
    // the file no longer matches them or turns out not to be a plain JPEG:
    // then the caller reads it through ImageMagick. Failures of the file
    // itself throw, naming it; what libjpeg only warns about (a file cut
    // short, whose missing rows come out grey) is logged the same way and
    // handed back in `damage`.
    //
    // A header can declare any size; the data decides. When the data ends
    // before kLeastDecodedShare of the rows, the file describes far less
    // than it declares and the request is refused instead of handing out a
    // picture that is almost all grey. A file so small for its declared size
    // that it may be such a case (less than a byte per kSuspectPixelsPerByte
    // pixels: real photographs take far more, a flat colour can take less)
    // is decoded once into a single row first, so a 2 KB file declaring
    // 30000 x 30000 pixels is refused before the picture is allocated.
    static constexpr double kLeastDecodedShare = 1.0 / 8;
    static constexpr double kSuspectPixelsPerByte = 16;
    static Kolm::Ref<AVPictureHolder> read(const std::string& fileName, int channels, OrientationType orientation,
                                           size_t columns, size_t rows, Kolm::String& damage);
};

}  // namespace Pelto
