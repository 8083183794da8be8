#pragma once

#include "foundation/Export.h"

namespace Pelto {

// Still images read through ImageMagick. The image library is started by the
// first live engine and released by the last one.
class PELTO_API picMagickImage {
public:
    static void initImageMagick();
    static void releaseImageMagick();
    // Whether the image library is started in this process (for diagnostics).
    static bool isImageMagickStarted();
};

}  // namespace Pelto
