#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/frames/AVPictureHolder.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Reads an 8-bit PNG file (RGB, RGBA, grey with or without alpha, palette,
// transparency chunk; interlaced or not) at full size with libpng straight
// into an 8-bit picture of 3 or 4 channels, the rows as they are stored
// (the caller only sends upright files here).
//
// ImageMagick would first reserve its floating-point copy of the whole
// picture (16 bytes a pixel), which its resource limits refuse beyond about
// 60 megapixels. The samples it would deliver are the file's own 8-bit
// values, grey repeated into red, green and blue, palette entries looked
// up, transparency entries turned into alpha, low-depth grey scaled to the
// full range; libpng's expansions give the same values (the suite compares
// them with ImageMagick's decode). Files whose pixels ImageMagick changes
// (16-bit samples, an embedded colour profile, a gamma other than sRGB's)
// are not read here.
class PngRowReader {
public:
    // columns x rows is what the ping found. Null when the file does not
    // match it or is not such a plain PNG: the caller reads it through
    // ImageMagick. Failures of the file itself (damaged, cut short) throw,
    // naming it.
    static Kolm::Ref<AVPictureHolder> read(const std::string& fileName, int channels, size_t columns, size_t rows);
    // What libpng finds wrong with a file that starts like a PNG, reading it
    // to the end one row at a time ("IHDR: CRC error", "the file ends before
    // the picture does"); empty when it reads whole or is no PNG at all.
    // ImageMagick often gives no reason for such a file.
    static std::string problem(const std::string& fileName);
    // Why a file of fileSize bytes cannot hold a columns x rows PNG, or empty
    // when it can. PNG pixels are deflated, which packs at most 1032 bytes
    // into one: a header declaring more rows of pixels than the file could
    // unpack to, even at one bit a pixel, belongs to a damaged file.
    static std::string sizeProblem(size_t columns, size_t rows, uint64_t fileSize);
};

}  // namespace Pelto
