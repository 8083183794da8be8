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

}  // namespace PeltoCli
