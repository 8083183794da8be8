/*
 * Writes ImageMagick's floating-point pixel rows into one packed 8- or 16-bit plane of an engine
 * picture, placing each stored pixel at its upright position so the picture is never rotated
 * afterwards. The constructor reads the plane, stride and depth once and checks the picture
 * against the stored size. putRows hands each stored row to xPutRow, which picks a start offset
 * and step for the orientation and converts pixels along that path. 8-bit RGB output has its own
 * loop, while 16-bit and CMYK output share a slower loop with per-channel scaling.
 */
#include "engine/frames/MagickPixels.h"

#include <cstring>

#include "foundation/base/Error.h"

namespace Pelto {

namespace {

constexpr float kQuantumMax = 65535.0f;  // the floating-point build's quantum range

// HDRI values may lie outside the quantum range or be NaN; NaN becomes 0.
inline float clampQuantum(float value) { return value > 0.0f ? (value < kQuantumMax ? value : kQuantumMax) : 0.0f; }

// 8-bit targets take the value rounded. Kept in single precision, as every
// picture the engine delivered before was made this way.
inline uint8_t toByte(float quantum) { return uint8_t(unsigned(quantum * 255.0f / kQuantumMax + 0.5f)); }

}  // namespace

bool MagickPixels::isTransposing(OrientationType orientation) {
    return orientation == LeftTopOrientation || orientation == RightTopOrientation ||
           orientation == RightBottomOrientation || orientation == LeftBottomOrientation;
}

MagickPixels::MagickPixels(AVPictureHolder& picture, OrientationType orientation, size_t columns, size_t rows,
                           bool cmyk, bool hasAlpha)
    : m_orientation(orientation), m_columns(columns), m_rows(rows), m_cmyk(cmyk), m_hasAlpha(hasAlpha) {
    m_channels = picture.channelCount();
    // The plane's bits per sample cover a whole packed pixel: 32 bits over 4 channels gives 8, and
    // 48 over 3 gives 16.
    const int bitsPerChannel = picture.planeBitsPerSample(0) / m_channels;
    if (bitsPerChannel != 8 && bitsPerChannel != 16) {
        Kolm::errNotSupported error;
        error << "Unsupported bitsPerChannel";
        throw error;
    }
    m_wide = bitsPerChannel == 16;
    m_pixelBytes = picture.planeBitsPerSample(0) / 8;
    m_plane = picture.data(0);
    m_stride = picture.lineStripe(0);
    const bool swap = isTransposing(orientation);
    // A stored 400x300 picture in a transposing orientation needs a 300x400 picture, since every
    // write below trusts these bounds.
    if (size_t(picture.width()) != (swap ? rows : columns) || size_t(picture.height()) != (swap ? columns : rows))
        throw Kolm::errInvalidArgument("MagickPixels: the picture does not have the upright size");
}

// pixels holds count consecutive rows of m_columns each; black, when given, runs parallel to it.
void MagickPixels::putRows(size_t y, size_t count, const PixelPacket* pixels, const IndexPacket* black) {
    for (size_t i = 0; i < count; ++i)
        xPutRow(y + i, pixels + i * m_columns, black ? black + i * m_columns : nullptr);
}

void MagickPixels::xPutRow(size_t y, const PixelPacket* pixels, const IndexPacket* black) {
    // Where stored pixel (0, y) lands in the upright picture and how far the
    // next one of the row is from it.
    const ptrdiff_t px = m_pixelBytes, stride = m_stride;
    // With 4 columns and 3 rows in RightTopOrientation, stored row 0 starts at column lastY = 2 of
    // the 3-wide picture and walks down one stride per pixel.
    const ptrdiff_t lastX = ptrdiff_t(m_columns) - 1, lastY = ptrdiff_t(m_rows) - 1, row = ptrdiff_t(y);
    ptrdiff_t start = 0, step = 0;
    switch (m_orientation) {
        case TopRightOrientation: start = row * stride + lastX * px; step = -px; break;           // mirrored
        case BottomRightOrientation: start = (lastY - row) * stride + lastX * px; step = -px; break;  // turned half
        case BottomLeftOrientation: start = (lastY - row) * stride; step = px; break;               // flipped
        case LeftTopOrientation: start = row * px; step = stride; break;                            // transposed
        case RightTopOrientation: start = (lastY - row) * px; step = stride; break;                 // turned right
        case RightBottomOrientation: start = (lastY - row) * px + lastX * stride; step = -stride; break;
        case LeftBottomOrientation: start = row * px + lastX * stride; step = -stride; break;       // turned left
        // TopLeft and any other value store the row as it is.
        default: start = row * stride; step = px; break;
    }
    uint8_t* at = m_plane + start;

    if (!m_cmyk && !m_wide) {
        // The common case: 8-bit RGB(A) out of RGB or grey pixels.
        const bool four = m_channels == 4;
        for (size_t c = 0; c < m_columns; ++c, at += step) {
            const PixelPacket& p = pixels[c];
            at[0] = toByte(clampQuantum(float(GetPixelRed(&p))));
            at[1] = toByte(clampQuantum(float(GetPixelGreen(&p))));
            at[2] = toByte(clampQuantum(float(GetPixelBlue(&p))));
            // Without alpha, a fourth channel is filled opaque.
            if (four) at[3] = m_hasAlpha ? toByte(clampQuantum(float(GetPixelAlpha(&p)))) : 255;
        }
        return;
    }

    const float max = m_wide ? 65535.0f : 255.0f;
    auto scale = [&](float quantum) -> unsigned {
        // In 16 bits the quantum range already matches, so the value is truncated; in 8 bits it is
        // rounded.
        return m_wide ? unsigned(quantum) : unsigned(quantum * max / kQuantumMax + 0.5f);
    };
    auto store = [&](uint8_t* to, int channel, unsigned value) {
        if (m_wide) {
            const uint16_t word = uint16_t(value);
            // memcpy stores the word in host byte order without needing an aligned address.
            std::memcpy(to + channel * 2, &word, 2);
        } else {
            to[channel] = uint8_t(value);
        }
    };
    for (size_t c = 0; c < m_columns; ++c, at += step) {
        const PixelPacket& p = pixels[c];
        unsigned r, g, b, a;
        if (m_cmyk) {
            const float k = black ? float(GetPixelIndex(black + c)) / kQuantumMax : 0.0f;
            auto colour = [&](float component) -> unsigned {
                // Cyan 32767.5 with k 0.2 gives 1 - (0.5 x 0.8 + 0.2) = 0.4, so 102 in 8 bits.
                const float value = (1.0f - (component / kQuantumMax * (1.0f - k) + k)) * max;
                // Clamping here catches HDRI values outside the range; NaN fails both tests and
                // becomes 0.
                const float clamped = value > 0.0f ? (value < max ? value : max) : 0.0f;
                return m_wide ? unsigned(clamped) : unsigned(clamped + 0.5f);
            };
            r = colour(float(GetPixelCyan(&p)));
            g = colour(float(GetPixelMagenta(&p)));
            b = colour(float(GetPixelYellow(&p)));
            a = unsigned(max);
        } else {
            r = scale(clampQuantum(float(GetPixelRed(&p))));
            g = scale(clampQuantum(float(GetPixelGreen(&p))));
            b = scale(clampQuantum(float(GetPixelBlue(&p))));
            a = m_hasAlpha ? scale(clampQuantum(float(GetPixelAlpha(&p)))) : unsigned(max);
        }
        store(at, 0, r);
        store(at, 1, g);
        store(at, 2, b);
        // A three-channel picture drops alpha.
        if (m_channels == 4) store(at, 3, a);
    }
}

}  // namespace Pelto
