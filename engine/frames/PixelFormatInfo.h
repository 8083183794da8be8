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
    // A format without a row that decoders still deliver (grey deeper than
    // 8 bits, RGB with a padding byte, grey with alpha, ...), described from
    // FFmpeg's own record of it so that its pictures can be held and
    // converted. Such a description carries no engine value: a host never
    // receives these pictures unconverted. The empty row for a format with
    // a row, and for one the scaler cannot read (hardware surfaces and the
    // few layouts it has no reader for): nothing could be done with those.
    static PixelFormatInfo describeUnlisted(AVPixelFormat format);
    // Whether the scaler reads the format; a picture in any other format
    // cannot be converted.
    static bool isConvertible(AVPixelFormat format);
    static const PixelFormatInfo& emptyRow() { return gl_arrPixelFormatInfo[0]; }

    int planeBits(int plane) const { return bitsPerPlane[plane]; }

    bool isEmpty() const { return planeCount == 0; }
};

}  // namespace Pelto
