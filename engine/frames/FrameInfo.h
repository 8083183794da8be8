#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/frames/PixelFormatInfo.h"
#include "engine/interface/IFrameInfo.h"
#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// The colour matrix of a picture, as frames report it through colorSpaceType().
enum ColorSpaceType : int32_t {
    CstUnknown = -1,
    CstUnspecified = 0,
    CstRGB = 1,
    CstBT709 = 2,
    CstFCC = 3,
    CstBT470BG = 4,
    CstSMPTE170M = 5,
    CstSMPTE240M = 6,
    CstBT2020NC = 7,
    CstBT2020C = 8,
    CstSMPTE2085 = 9,
    CstChromaDerivedNC = 10,
    CstChromaDerivedC = 11,
    CstICtCp = 12,
};

// Description of one picture or block of sound: a small value that frames and
// streams carry by value (no heap use), copied freely.
class PELTO_API FrameInfo : public virtual IFrameInfo {
public:
    // Capacity of the per-plane bit list; FFmpeg never uses more than 4 planes.
    static constexpr int zBitStorageLimit = 32;

    // The void description (see fromVoid).
    FrameInfo();
    // Every field given; bitsPerPlane holds planeCount entries (may be null
    // when planeCount is 0).
    FrameInfo(int width, int height, int variant, PixelFormat pixelFormat, ColorSpace colorSpace,
              int colorSpaceType, double aspect, int channelCount, int planeCount, const uint8_t* bitsPerPlane);
    // A description supplied by anyone (a host, another frame) becomes an
    // engine value: all queries are read once.
    explicit FrameInfo(const IFrameInfo& other);
    FrameInfo(const FrameInfo& other);
    FrameInfo& operator=(const FrameInfo& other);
    ~FrameInfo() override;

    static FrameInfo fromAVPixelFormat(AVPixelFormat format, int width, int height, double aspect, AVColorSpace cs);
    // The packed layout with `channels` components of `bitsPerChannel` bits
    // each in the given colour space; used for images.
    static FrameInfo fromColorspace(ColorSpace cs, int channels, int planes, int bitsPerChannel, int width,
                                    int height, double aspect);
    static FrameInfo fromVoid();
    // The FFmpeg format of any description; errNotSupported when no table row
    // has that layout.
    static AVPixelFormat avPixelFormat(const IFrameInfo& info);

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    ColorSpace colorSpace() const override { return m_colorSpace; }
    double aspect() const override { return m_aspect; }
    int variant() const override { return m_variant; }
    int colorSpaceType() const override { return m_colorSpaceType; }
    PixelFormat pixelFormat() const override { return m_pixelFormat; }
    bool isPlanar() const override { return m_planeCount > 1; }
    int planeCount() const override { return m_planeCount; }
    int channelCount() const override { return m_channelCount; }
    int planeBitsPerSample(int plane) const override;
    Kolm::Ref<IFrameInfo> resizedWithAspect(int width, int height, bool fit) const override;

    virtual AVPixelFormat avPixelFormat() const;

    // Changes this description to the new size: fit = true keeps the whole
    // picture inside width x height, false makes it cover that box.
    void resizeWithAspect(int width, int height, bool fit);

    void setSize(int width, int height) {
        m_width = width;
        m_height = height;
    }
    void setAspect(double aspect) { m_aspect = aspect; }
    void setChannelCount(int channels) { m_channelCount = channels; }

    // Field by field equality (bits of unused planes ignored).
    bool sameAs(const IFrameInfo& other) const;

private:
    void xSetPlanes(int planeCount, const uint8_t* bits);

    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_variant = -1;
    PixelFormat m_pixelFormat = NoPixelFormat;
    ColorSpace m_colorSpace = NoColorSpace;
    int32_t m_colorSpaceType = CstUnknown;
    double m_aspect = 0.0;
    int32_t m_channelCount = 0;
    int32_t m_planeCount = 0;
    uint8_t m_bitsPerPlane[zBitStorageLimit] = {};
};

}  // namespace Pelto
