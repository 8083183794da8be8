#pragma once

#include <string>

#include "engine/frames/AVPictureHolder.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Reads a still WebP file (lossy or lossless, with or without alpha) at
// full size with libwebp straight into an 8-bit picture of 3 or 4
// channels, feeding the decoder the file a piece at a time, so only the
// picture itself is held in full.
//
// ImageMagick would first reserve its floating-point copy of the whole
// picture (16 bytes a pixel), which its resource limits refuse beyond about
// 60 megapixels; the samples it would deliver are libwebp's own 8-bit
// output, which this is (the suite compares them with ImageMagick's decode).
// With three channels alpha is left out, not blended, as the engine does for
// every format.
class WebpRowReader {
public:
    // columns x rows is what the ping found. Null when the file does not
    // match it or is no single still picture without a colour profile: the
    // caller reads it through ImageMagick. Failures of the file itself
    // (damaged, cut short) throw, naming it.
    static Kolm::Ref<AVPictureHolder> read(const std::string& fileName, int channels, size_t columns, size_t rows);

    // The header of a file this reader takes, from its first bytes: a
    // single still picture with no colour profile, metadata or animation,
    // as long as the file holds all the bytes its header announces. False
    // for anything else (the caller asks ImageMagick, whose look at a WebP
    // file decodes the whole picture).
    static bool describe(const std::string& fileName, size_t& columns, size_t& rows, bool& alpha);
};

}  // namespace Pelto
