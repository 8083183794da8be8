#include "engine/writer/WrtImageBase.h"

#include <cerrno>

#include "engine/frames/FrameInfo.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

WrtImageBase::WrtImageBase(bool alpha, const char* formatName, bool acceptsAlpha)
    : m_alpha(alpha), m_formatName(formatName), m_acceptsAlpha(acceptsAlpha) {}

WrtImageBase::~WrtImageBase() = default;

Kolm::Ref<IFrameInfo> WrtImageBase::defaultWriteFormat() const {
    // With alpha the description names the rgba row, so a host can convert
    // any frame to exactly this description.
    const bool alpha = m_alpha && m_acceptsAlpha;
    const uint8_t bits = alpha ? 32 : 24;
    return Kolm::Ref<IFrameInfo>(new FrameInfo(0, 0, 0, alpha ? RGBA : RGB24, IFrameInfo::RGB, -1, 1.0,
                                               alpha ? 4 : 3, 1, &bits));
}

void WrtImageBase::appendFrame(Kolm::Ref<IFrame> frame) {
    if (m_frame)
        throw Kolm::Error(Kolm::String("Attempt to append extra frame to %1 writer").a(m_formatName));
    m_frame = frame;
}

void WrtImageBase::xCheckFormat(const IFrame& frame) const {
    bool ok = frame.variant() == 0 && frame.planeCount() == 1;
    if (ok) {
        const int channels = frame.channelCount();
        const int bits = frame.planeBitsPerSample(0);
        ok = (channels == 3 && bits == 24) || (m_acceptsAlpha && channels == 4 && bits == 32);
    }
    if (ok) return;
    if (m_acceptsAlpha)
        throw Kolm::Error(
            Kolm::String("Wrong image format, %1-writer supports only packed 24/32-bit RGB").a(m_formatName));
    throw Kolm::Error(Kolm::String("Wrong image format, %1-writer supports only packed 24-bit RGB").a(m_formatName));
}

Kolm::Error WrtImageBase::xWriteFailure(const Kolm::String& what, int sysError) {
    Kolm::Error system;
    system.lastSysErr(Kolm::String(), sysError != 0 ? sysError : EIO);
    Kolm::Error error(system.code(), what);
    error << system.text();
    return error;
}

void WrtImageBase::writeToFile(const Kolm::Path& path) {
    if (!m_frame) return;
    const IFrame& frame = *m_frame;
    xCheckFormat(frame);
    Picture picture{frame.constData(0), frame.width(), frame.height(), frame.channelCount(), frame.lineStripe(0)};
    // Rows are read at the frame's own line size; one shorter than a packed
    // row would make the encoder read past the row.
    if (picture.width <= 0 || picture.height <= 0)
        throw Kolm::errInvalidArgument(Kolm::String("%1 writer: the frame is empty (%2 x %3)")
                                           .a(m_formatName)
                                           .a(picture.width, "d")
                                           .a(picture.height, "d"));
    if (int64_t(picture.lineSize) < int64_t(picture.width) * picture.channels)
        throw Kolm::errInvalidArgument(Kolm::String("%1 writer: the frame's rows are shorter than its width")
                                           .a(m_formatName));
    xEncode(path.localName(), picture);
}

}  // namespace Pelto
