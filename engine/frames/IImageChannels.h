#pragma once

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// A second view of still images: the picture delivered straight in the
// packed 8-bit layout the caller is about to use (rgb24 or rgba), so that
// it is not converted again afterwards. A host reaches it from an image
// file handle with a checked cast.
class PELTO_API IImageChannels {
public:
    virtual ~IImageChannels();

    // Whether the picture has an alpha channel, as its header says.
    virtual bool hasAlpha(int index) = 0;
    // loadFrame and loadProxyFrame with 3 channels (rgb24; an alpha channel
    // is dropped, not blended) or 4 (rgba, the same as the plain calls).
    virtual Kolm::Ref<IFrame> loadFrameChannels(int index, int channels) = 0;
    virtual Kolm::Ref<IFrame> loadProxyFrameChannels(int index, int width, int height, int channels) = 0;
};

}  // namespace Pelto
