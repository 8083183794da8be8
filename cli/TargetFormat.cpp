/*
 * Provides sized frame descriptions for conversions. TargetFormat forwards every property except
 * the size to a wrapped description, and PackedRgbFormat describes one-plane 8-bit RGB24 or RGBA.
 * Both resize with the same aspect-keeping scale; PackedRgbFormat gets it by wrapping a copy of
 * itself in a TargetFormat.
 */
#include "cli/TargetFormat.h"

#include <algorithm>
#include <cmath>

#include "foundation/base/Error.h"

namespace PeltoCli {

TargetFormat::TargetFormat(Kolm::Ref<Pelto::IFrameInfo> format, int width, int height)
    : m_format(std::move(format)), m_width(width), m_height(height) {}

Kolm::Ref<Pelto::IFrameInfo> TargetFormat::resizedWithAspect(int width, int height, bool fit) const {
    // When any size is non-positive there is no ratio to keep, so the requested size is used as
    // given.
    if (m_width <= 0 || m_height <= 0 || width <= 0 || height <= 0)
        return Kolm::Ref<Pelto::IFrameInfo>(new TargetFormat(m_format, width, height));
    const double sx = double(width) / m_width, sy = double(height) / m_height;
    // fit takes the smaller scale so the result lies inside the box, and otherwise the larger so
    // it covers it. For example, 1920 x 1080 into 640 x 640 gives 640 x 360 with fit and 1138 x
    // 640 without.
    const double s = fit ? std::min(sx, sy) : std::max(sx, sy);
    return Kolm::Ref<Pelto::IFrameInfo>(new TargetFormat(m_format, std::max(1, int(std::lround(m_width * s))),
                                                         std::max(1, int(std::lround(m_height * s)))));
}

int PackedRgbFormat::planeBitsPerSample(int plane) const {
    // Only plane 0 exists, and its sample is the whole packed pixel.
    if (plane != 0) throw Kolm::errInvalidArgument("bitsPerPlane(int plane)");
    return m_alpha ? 32 : 24;
}

Kolm::Ref<Pelto::IFrameInfo> PackedRgbFormat::resizedWithAspect(int width, int height, bool fit) const {
    TargetFormat sized(Kolm::Ref<Pelto::IFrameInfo>(new PackedRgbFormat(m_alpha, m_width, m_height)), m_width, m_height);
    Kolm::Ref<Pelto::IFrameInfo> box = sized.resizedWithAspect(width, height, fit);
    return Kolm::Ref<Pelto::IFrameInfo>(new PackedRgbFormat(m_alpha, box->width(), box->height()));
}

bool PackedRgbFormat::sameLayout(const Pelto::IFrameInfo& frame) const {
    return frame.pixelFormat() == pixelFormat() && frame.colorSpace() == RGB && frame.planeCount() == 1 &&
           frame.channelCount() == channelCount() && frame.planeBitsPerSample(0) == planeBitsPerSample(0);
}

}  // namespace PeltoCli
