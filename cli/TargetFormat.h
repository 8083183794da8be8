#pragma once

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Ref.h"

namespace PeltoCli {

// A host's own frame description: a writer's format at a chosen size. The
// writers describe their format with no size, and a conversion needs one.
class TargetFormat : public virtual Pelto::IFrameInfo {
public:
    TargetFormat(Kolm::Ref<Pelto::IFrameInfo> format, int width, int height);

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    ColorSpace colorSpace() const override { return m_format->colorSpace(); }
    double aspect() const override { return m_format->aspect(); }
    int variant() const override { return m_format->variant(); }
    int colorSpaceType() const override { return m_format->colorSpaceType(); }
    Pelto::PixelFormat pixelFormat() const override { return m_format->pixelFormat(); }
    bool isPlanar() const override { return m_format->isPlanar(); }
    int planeCount() const override { return m_format->planeCount(); }
    int channelCount() const override { return m_format->channelCount(); }
    int planeBitsPerSample(int plane) const override { return m_format->planeBitsPerSample(plane); }
    Kolm::Ref<Pelto::IFrameInfo> resizedWithAspect(int width, int height, bool fit) const override;

private:
    Kolm::Ref<Pelto::IFrameInfo> m_format;
    int m_width;
    int m_height;
};

// A packed 8-bit RGB layout of the host's choosing (RGB24 or RGBA) at a
// given size: what a frame is converted to before its bytes are written raw.
class PackedRgbFormat : public virtual Pelto::IFrameInfo {
public:
    PackedRgbFormat(bool alpha, int width, int height) : m_alpha(alpha), m_width(width), m_height(height) {}

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    ColorSpace colorSpace() const override { return RGB; }
    double aspect() const override { return 1.0; }
    int variant() const override { return 0; }
    int colorSpaceType() const override { return -1; }
    Pelto::PixelFormat pixelFormat() const override { return m_alpha ? Pelto::RGBA : Pelto::RGB24; }
    bool isPlanar() const override { return false; }
    int planeCount() const override { return 1; }
    int channelCount() const override { return m_alpha ? 4 : 3; }
    int planeBitsPerSample(int plane) const override;
    Kolm::Ref<Pelto::IFrameInfo> resizedWithAspect(int width, int height, bool fit) const override;

    // True when `frame` already has this layout (any size).
    bool sameLayout(const Pelto::IFrameInfo& frame) const;

private:
    bool m_alpha;
    int m_width;
    int m_height;
};

}  // namespace PeltoCli
