/*
 * Describes the four array layouts to the engine as an IFrameInfo. Every answer except the size
 * comes from m_format alone. sameLayout compares pixel format, plane count, channel count and bits
 * per plane, but never size, and FrameArray uses it to decide whether a frame needs converting.
 */
#include "python/src/HostFormat.h"

#include <algorithm>
#include <cmath>

#include "foundation/base/Error.h"

namespace PeltoPy {

Pelto::IFrameInfo::ColorSpace HostFormat::colorSpace() const {
    switch (m_format) {
        case ArrayFormat::Rgb24:
        case ArrayFormat::Rgba: return RGB;
        case ArrayFormat::Gray: return NoColorSpace;
        case ArrayFormat::Yuv420p: return YUV;
    }
    return NoColorSpace;
}

Pelto::PixelFormat HostFormat::pixelFormat() const {
    switch (m_format) {
        case ArrayFormat::Rgb24: return Pelto::RGB24;
        case ArrayFormat::Rgba: return Pelto::RGBA;
        case ArrayFormat::Gray: return Pelto::Gray;
        case ArrayFormat::Yuv420p: return Pelto::YUV420P;
    }
    return Pelto::NoPixelFormat;
}

int HostFormat::channelCount() const {
    switch (m_format) {
        case ArrayFormat::Rgba: return 4;
        case ArrayFormat::Gray: return 1;
        // Rgb24 and Yuv420p both count three channels.
        default: return 3;
    }
}

int HostFormat::planeBitsPerSample(int plane) const {
    // Throws for a plane outside planeCount(); sameLayout asks only planes below it.
    if (plane < 0 || plane >= planeCount()) throw Kolm::errInvalidArgument("HostFormat: no such plane");
    switch (m_format) {
        // A packed format's single plane has one sample spanning the whole pixel, 24 or 32 bits;
        // Gray and each YUV plane have 8.
        case ArrayFormat::Rgb24: return 24;
        case ArrayFormat::Rgba: return 32;
        default: return 8;
    }
}

Kolm::Ref<Pelto::IFrameInfo> HostFormat::resizedWithAspect(int width, int height, bool fit) const {
    // With no positive size on either side there is no aspect to keep, so the box is used as
    // given.
    if (m_width <= 0 || m_height <= 0 || width <= 0 || height <= 0)
        return Kolm::Ref<Pelto::IFrameInfo>(new HostFormat(m_format, width, height));
    const double sx = double(width) / m_width, sy = double(height) / m_height;
    // Fitting 1920 x 1080 into 640 x 640 takes the smaller scale, 0.333, giving 640 x 360; filling
    // takes 0.593, giving 1138 x 640.
    const double s = fit ? std::min(sx, sy) : std::max(sx, sy);
    // Rounding never yields less than one pixel on either side.
    return Kolm::Ref<Pelto::IFrameInfo>(new HostFormat(m_format, std::max(1, int(std::lround(m_width * s))),
                                                       std::max(1, int(std::lround(m_height * s)))));
}

bool HostFormat::sameLayout(const Pelto::IFrameInfo& frame) const {
    if (frame.pixelFormat() != pixelFormat() || frame.planeCount() != planeCount() ||
        frame.channelCount() != channelCount())
        return false;
    for (int p = 0; p < planeCount(); ++p)
        if (frame.planeBitsPerSample(p) != planeBitsPerSample(p)) return false;
    return true;
}

}  // namespace PeltoPy
