#pragma once

#include "engine/interface/IFrameInfo.h"
#include "python/src/FrameArray.h"

namespace PeltoPy {

// A picture layout of the package's choosing (packed RGB24 or RGBA, 8-bit
// gray, planar YUV 4:2:0) at a given size: what a frame is converted to
// before Python sees it, and how a host picture is described to a writer.
class HostFormat : public virtual Pelto::IFrameInfo {
public:
    HostFormat(ArrayFormat format, int width, int height) : m_format(format), m_width(width), m_height(height) {}

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    ColorSpace colorSpace() const override;
    double aspect() const override { return 1.0; }
    int variant() const override { return 0; }
    int colorSpaceType() const override { return -1; }
    Pelto::PixelFormat pixelFormat() const override;
    bool isPlanar() const override { return m_format == ArrayFormat::Yuv420p; }
    int planeCount() const override { return m_format == ArrayFormat::Yuv420p ? 3 : 1; }
    int channelCount() const override;
    int planeBitsPerSample(int plane) const override;
    Kolm::Ref<Pelto::IFrameInfo> resizedWithAspect(int width, int height, bool fit) const override;

    // True when `frame` already has this layout (any size).
    bool sameLayout(const Pelto::IFrameInfo& frame) const;

private:
    ArrayFormat m_format;
    int m_width;
    int m_height;
};

}  // namespace PeltoPy
