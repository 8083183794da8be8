#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/interface/IFrameInfo.h"
#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"

namespace Pelto {

// One row of the bridge between FFmpeg's pixel formats and the engine's own.
// Hosts only ever see PixelFormat; decoders, scalers and encoders only FFmpeg's
// formats. Every conversion between the two goes through this table.
struct PELTO_API PixelFormatInfo {
    AVPixelFormat avFormat;
    PixelFormat pixelFormat;
    IFrameInfo::ColorSpace colorSpace;
    int32_t channelCount;  // components per pixel as the engine counts them, alpha included
    int32_t planeCount;
    const uint8_t* bitsPerPlane;  // planeCount entries: bits of one sample, or of a whole packed pixel

    // The table: an empty row first, then the formats. The order decides which
    // row wins when an engine value stands on several rows, so it never changes.
    static constexpr int gl_nRowCount = 143;
    static const PixelFormatInfo gl_arrPixelFormatInfo[gl_nRowCount];

    // For formats that exist in both byte orders: the little-endian member.
    // Every other format maps to itself.
    static AVPixelFormat preferredPixelFormat(AVPixelFormat format);
    // The first row of the format or the engine value; the empty row when
    // there is none.
    static const PixelFormatInfo& fromAVPixelFormat(AVPixelFormat format);
    static const PixelFormatInfo& fromPixelFormat(PixelFormat format);
    static const PixelFormatInfo& emptyRow() { return gl_arrPixelFormatInfo[0]; }

    int planeBits(int plane) const { return bitsPerPlane[plane]; }

    bool isEmpty() const { return planeCount == 0; }
};

}  // namespace Pelto
