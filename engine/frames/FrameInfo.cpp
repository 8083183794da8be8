#include "engine/frames/FrameInfo.h"

#include <algorithm>

#include "engine/frames/StreamInfo.h"
#include "foundation/base/Error.h"

namespace Pelto {

namespace {

// The size that keeps the picture's proportions (a square stays a square)
// either inside (fit) or around the w x h box. Single precision on purpose:
// sizes hosts already computed from earlier results must keep coming out
// the same.
void sizeWithAspect(int curWidth, int curHeight, int w, int h, bool fit, int& outWidth, int& outHeight) {
    if (w <= 0 || h <= 0) throw Kolm::errInvalidArgument("FrameInfo::resizeWithAspect() width and height must be positive");
    const float r = curWidth == curHeight ? 1.0f : float(curHeight) / float(curWidth);
    const float q = float(h) / float(w);
    double newWidth, newHeight;
    if ((q <= r) != fit) {
        const float rw = r * float(w);
        newWidth = w;
        newHeight = double(rw) + 0.5;
    } else {
        const float hr = float(h) / r;
        newWidth = double(hr) + 0.5;
        newHeight = h;
    }
    // A degenerate source (one side 0) has no proportions to keep; refuse it
    // instead of converting an infinite value to int.
    if (!(newWidth >= 0 && newWidth < 2147483648.0 && newHeight >= 0 && newHeight < 2147483648.0))
        throw Kolm::errInvalidArgument("FrameInfo::resizeWithAspect() the picture has no usable proportions");
    // A long thin picture rounds its short side below one pixel; it still
    // keeps one row or column, since an empty picture cannot be made at all.
    outWidth = std::max(1, int(newWidth));
    outHeight = std::max(1, int(newHeight));
}

}  // namespace

FrameInfo::FrameInfo() = default;

FrameInfo::FrameInfo(int width, int height, int variant, PixelFormat pixelFormat, ColorSpace colorSpace,
                     int colorSpaceType, double aspect, int channelCount, int planeCount, const uint8_t* bitsPerPlane)
    : m_width(width),
      m_height(height),
      m_variant(variant),
      m_pixelFormat(pixelFormat),
      m_colorSpace(colorSpace),
      m_colorSpaceType(colorSpaceType),
      m_aspect(aspect),
      m_channelCount(channelCount) {
    xSetPlanes(planeCount, bitsPerPlane);
}

FrameInfo::FrameInfo(const IFrameInfo& other)
    : m_width(other.width()),
      m_height(other.height()),
      m_variant(other.variant()),
      m_pixelFormat(other.pixelFormat()),
      m_colorSpace(other.colorSpace()),
      m_colorSpaceType(other.colorSpaceType()),
      m_aspect(other.aspect()),
      m_channelCount(other.channelCount()) {
    const int planes = other.planeCount();
    if (planes < 0) throw Kolm::errInvalidArgument("FrameInfo: negative plane count");
    if (planes > zBitStorageLimit) throw Kolm::errBufferTooSmall("zPlaneCount > zBitStorageLimit");
    uint8_t bits[zBitStorageLimit] = {};
    for (int j = 0; j < planes; ++j) {
        const int value = other.planeBitsPerSample(j);
        // Bits are kept in bytes; a larger value would silently wrap.
        if (value < 0 || value > 255) throw Kolm::errInvalidArgument("FrameInfo: plane bits out of range");
        bits[j] = uint8_t(value);
    }
    xSetPlanes(planes, bits);
}

FrameInfo::FrameInfo(const FrameInfo& other) = default;
FrameInfo& FrameInfo::operator=(const FrameInfo& other) = default;
FrameInfo::~FrameInfo() = default;

void FrameInfo::xSetPlanes(int planeCount, const uint8_t* bits) {
    if (planeCount < 0) throw Kolm::errInvalidArgument("FrameInfo: negative plane count");
    if (planeCount > zBitStorageLimit) throw Kolm::errBufferTooSmall("zPlaneCount > zBitStorageLimit");
    m_planeCount = planeCount;
    for (int j = 0; j < zBitStorageLimit; ++j) m_bitsPerPlane[j] = j < planeCount && bits ? bits[j] : 0;
}

FrameInfo FrameInfo::fromAVPixelFormat(AVPixelFormat format, int width, int height, double aspect, AVColorSpace cs) {
    PixelFormatInfo row = PixelFormatInfo::fromAVPixelFormat(format);
    // Decoders deliver some formats the table has no row for; those the
    // scaler reads are described from FFmpeg's record, to be converted.
    if (row.isEmpty() && format != AV_PIX_FMT_NONE) row = PixelFormatInfo::describeUnlisted(format);
    if (row.isEmpty() && format != AV_PIX_FMT_NONE)
        throw Kolm::Error(Kolm::Error::NotSupported, "AVPictureHolder::factoryFrame() unknown Pixel format");
    // Untagged high-definition YUV is BT.709 in practice; standard-definition
    // material keeps the scaler's default.
    const int cst = height > 576 && cs == AVCOL_SPC_UNSPECIFIED && row.colorSpace == YUV
                        ? int(CstBT709)
                        : int(VideoStreamInfo::colorSpaceType(cs));
    return FrameInfo(width, height, 0, row.pixelFormat, row.colorSpace, cst, aspect, row.channelCount, row.planeCount,
                     row.bitsPerPlane);
}

FrameInfo FrameInfo::fromColorspace(ColorSpace cs, int channels, int planes, int bitsPerChannel, int width, int height,
                                    double aspect) {
    const int wanted = channels * bitsPerChannel;
    for (const PixelFormatInfo& row : PixelFormatInfo::gl_arrPixelFormatInfo) {
        if (row.colorSpace != cs || row.channelCount != channels || row.planeCount != planes || planes <= 0) continue;
        bool bitsMatch = false;
        for (int j = 0; j < planes && !bitsMatch; ++j) bitsMatch = row.bitsPerPlane[j] == wanted;
        if (!bitsMatch) continue;
        // Only the native byte order of a format pair is offered.
        if (PixelFormatInfo::preferredPixelFormat(row.avFormat) != row.avFormat) continue;
        return FrameInfo(width, height, 0, row.pixelFormat, cs, CstUnknown, aspect, channels, planes,
                         row.bitsPerPlane);
    }
    throw Kolm::errNotSupported("FrameInfo::fromColorspace");
}

FrameInfo FrameInfo::fromVoid() { return FrameInfo(); }

AVPixelFormat FrameInfo::avPixelFormat(const IFrameInfo& info) {
    const PixelFormat format = info.pixelFormat();
    const ColorSpace cs = info.colorSpace();
    const int channels = info.channelCount();
    const int planes = info.planeCount();
    for (const PixelFormatInfo& row : PixelFormatInfo::gl_arrPixelFormatInfo) {
        if (row.planeCount <= 0 || row.pixelFormat != format || row.colorSpace != cs ||
            row.channelCount != channels || row.planeCount != planes)
            continue;
        // Every plane must agree: a description whose planes only partly
        // match a row would be read with the wrong sample sizes.
        bool bitsMatch = true;
        for (int j = 0; j < planes && bitsMatch; ++j) bitsMatch = info.planeBitsPerSample(j) == row.bitsPerPlane[j];
        if (bitsMatch) return row.avFormat;
    }
    throw Kolm::errNotSupported("FrameInfo::avPixelFormat");
}

AVPixelFormat FrameInfo::avPixelFormat() const { return avPixelFormat(*this); }

int FrameInfo::planeBitsPerSample(int plane) const {
    if (plane >= 0 && plane < m_planeCount) return m_bitsPerPlane[plane];
    Kolm::errInvalidArgument error;
    error.appendText(Kolm::String(Kolm::LatinConst("bitsPerPlane(int plane)")), 2);
    throw error;
}

Kolm::Ref<IFrameInfo> FrameInfo::resizedWithAspect(int width, int height, bool fit) const {
    int newWidth = 0, newHeight = 0;
    sizeWithAspect(m_width, m_height, width, height, fit, newWidth, newHeight);
    auto copy = new FrameInfo(*this);
    copy->setSize(newWidth, newHeight);
    return Kolm::Ref<IFrameInfo>(copy);
}

void FrameInfo::resizeWithAspect(int width, int height, bool fit) {
    int newWidth = 0, newHeight = 0;
    // Through the virtual queries, so a derived description answers for itself.
    sizeWithAspect(this->width(), this->height(), width, height, fit, newWidth, newHeight);
    setSize(newWidth, newHeight);
}

bool FrameInfo::sameAs(const IFrameInfo& other) const {
    if (other.width() != m_width || other.height() != m_height || other.variant() != m_variant ||
        other.pixelFormat() != m_pixelFormat || other.colorSpace() != m_colorSpace ||
        other.colorSpaceType() != m_colorSpaceType || other.aspect() != m_aspect ||
        other.channelCount() != m_channelCount || other.planeCount() != m_planeCount)
        return false;
    for (int j = 0; j < m_planeCount; ++j)
        if (other.planeBitsPerSample(j) != m_bitsPerPlane[j]) return false;
    return true;
}

}  // namespace Pelto
