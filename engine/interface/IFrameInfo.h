#pragma once

#include <cstdint>

#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Description of one picture or block of sound. The order of the virtual
// operations is part of the host interface: never reorder, only append.
class PELTO_API IFrameInfo {
public:
    enum ColorSpace : int32_t { NoColorSpace = -1, RGB = 0, CMYK = 1, YUV = 2 };

    virtual ~IFrameInfo();

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual ColorSpace colorSpace() const = 0;
    virtual double aspect() const = 0;
    virtual int variant() const = 0;
    virtual int colorSpaceType() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
    virtual bool isPlanar() const = 0;
    virtual int planeCount() const = 0;
    virtual int channelCount() const = 0;
    virtual int planeBitsPerSample(int plane) const = 0;
    virtual Kolm::Ref<IFrameInfo> resizedWithAspect(int width, int height, bool fit) const = 0;
};

// A frame: its description plus access to the sample memory.
class PELTO_API IFrame : public virtual IFrameInfo {
public:
    ~IFrame() override;

    virtual int lineStripe(int plane) const = 0;
    virtual const uint8_t* constData(int plane) const = 0;
    virtual uint8_t* data(int plane) = 0;
    virtual Kolm::Ref<IFrame> resize(int width, int height, bool keepAspect) const = 0;
    virtual Kolm::Ref<IFrame> convert(Kolm::Ref<IFrameInfo> info) const = 0;
};

}  // namespace Pelto
