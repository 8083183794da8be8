#include "cli/TargetFormat.h"

#include <algorithm>
#include <cmath>

namespace PeltoCli {

TargetFormat::TargetFormat(Kolm::Ref<Pelto::IFrameInfo> format, int width, int height)
    : m_format(std::move(format)), m_width(width), m_height(height) {}

Kolm::Ref<Pelto::IFrameInfo> TargetFormat::resizedWithAspect(int width, int height, bool fit) const {
    if (m_width <= 0 || m_height <= 0 || width <= 0 || height <= 0)
        return Kolm::Ref<Pelto::IFrameInfo>(new TargetFormat(m_format, width, height));
    const double sx = double(width) / m_width, sy = double(height) / m_height;
    const double s = fit ? std::min(sx, sy) : std::max(sx, sy);
    return Kolm::Ref<Pelto::IFrameInfo>(new TargetFormat(m_format, std::max(1, int(std::lround(m_width * s))),
                                                         std::max(1, int(std::lround(m_height * s)))));
}

}  // namespace PeltoCli
