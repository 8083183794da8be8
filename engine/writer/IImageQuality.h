#pragma once

#include "foundation/base/Export.h"

namespace Pelto {

// A second view of the lossy image writers (JPEG, WebP): the compression
// quality. A host reaches it from a writer handle with a checked cast; the
// PNG writer, being lossless, has no such view.
class PELTO_API IImageQuality {
public:
    virtual ~IImageQuality();

    // 1 (smallest file) to 100 (best picture); values outside are clamped.
    virtual void setQuality(int quality) = 0;
    virtual int quality() const = 0;
};

}  // namespace Pelto
