#pragma once

#include "foundation/base/Export.h"

namespace Pelto {

// A view of the still-image writers for a picture decoded with an alpha
// channel it turns out not to need (every pixel opaque, or a JPEG target):
// the writer takes the rgba frame as it is and leaves the alpha out while
// encoding, so the host does not hold a second, three-channel copy of the
// whole picture. The file is the one the same pixels as rgb24 would give.
// A host reaches it from a writer handle with a checked cast.
class PELTO_API IImageAlphaDrop {
public:
    virtual ~IImageAlphaDrop();

    // Off by default: an rgba frame keeps its alpha where the format has one.
    virtual void setDropAlpha(bool drop) = 0;
    virtual bool dropsAlpha() const = 0;
};

}  // namespace Pelto
