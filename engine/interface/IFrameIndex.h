#pragma once

#include <cstdint>

#include "foundation/base/Export.h"

namespace Pelto {

// Frame-exact numbering of a movie's video stream, for hosts that walk a file
// frame by frame. A movie opened with the option "v_index=1" builds a table of
// its frames' presentation times at open; hosts reach it with
// movie.cast<IFrameIndex>(). Without the option every answer says "not
// indexed" (-1 or NaN). Slot order is part of the host interface.
class PELTO_API IFrameIndex {
public:
    virtual ~IFrameIndex();

    virtual int64_t indexedFrameCount() = 0;          // -1 when not indexed
    virtual double indexedFrameTime(int64_t n) = 0;   // stream seconds; NaN out of range
    virtual double indexedFrameDuration(int64_t n) = 0;
    virtual int64_t indexedFrameAt(double t) = 0;     // frame holding t, -1 none
};

}  // namespace Pelto
