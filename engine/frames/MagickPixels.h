#pragma once

#include <cstddef>
#include <cstdint>

#include <magick/MagickCore.h>

#include "engine/frames/AVPictureHolder.h"

namespace Pelto {

// Turns ImageMagick's floating-point pixels, a band of stored rows at a
// time, into an engine picture that is already upright: the orientation is
// applied while storing, so the picture is never turned as a whole.
//
// RGB values (any colour space but CMYK) are clamped to the quantum range
// and rounded to the picture's depth; CMYK is turned into RGB by
// (1 - (c(1 - k) + k)) x max. A missing alpha channel is opaque. The picture
// holds 3 or 4 channels of 8 or 16 bits in one packed plane; 16-bit values
// are truncated, 8-bit ones rounded.
class MagickPixels {
public:
    // columns x rows is the stored size; the picture must have the upright
    // size (columns and rows swapped for the transposing orientations).
    // Throws the not-supported error for other depths than 8 and 16 bits.
    MagickPixels(AVPictureHolder& picture, OrientationType orientation, size_t columns, size_t rows, bool cmyk,
                 bool hasAlpha);

    // Stores `count` stored rows starting at row y; black holds the black
    // channel of CMYK pixels (null: none).
    void putRows(size_t y, size_t count, const PixelPacket* pixels, const IndexPacket* black);
    // Stores stored row y given as 8-bit samples: 1 (grey) or 3 (RGB) a
    // pixel, opaque. For pictures of 8 bits only.
    void putBytes(size_t y, const uint8_t* samples, int components);

    // Whether an orientation swaps width and height.
    static bool isTransposing(OrientationType orientation);

    // A floating-point quantum (0-65535; HDRI values may lie outside, or
    // be NaN, which counts as 0) clamped and rounded to 8 bits, in single
    // precision, as every picture the engine delivered before was made.
    static uint8_t quantumToByte(float quantum) {
        const float clamped = quantum > 0.0f ? (quantum < 65535.0f ? quantum : 65535.0f) : 0.0f;
        return uint8_t(unsigned(clamped * 255.0f / 65535.0f + 0.5f));
    }

private:
    void xPutRow(size_t y, const PixelPacket* pixels, const IndexPacket* black);
    // Where stored pixel (0, y) lands in the picture, and the distance from
    // one stored pixel of the row to the next there.
    void xPlace(size_t y, ptrdiff_t& start, ptrdiff_t& step) const;

    uint8_t* m_plane = nullptr;
    ptrdiff_t m_stride = 0;
    OrientationType m_orientation;
    size_t m_columns, m_rows;
    bool m_cmyk, m_hasAlpha;
    int m_channels = 0;
    int m_pixelBytes = 0;
    bool m_wide = false;
};

}  // namespace Pelto
