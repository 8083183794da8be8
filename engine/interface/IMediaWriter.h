#pragma once

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Writes appended frames to a file: single images or movies. Slot order is
// part of the host interface.
class PELTO_API IMediaWriter {
public:
    virtual ~IMediaWriter();

    virtual Kolm::Ref<IFrameInfo> defaultWriteFormat() const = 0;
    virtual void appendFrame(Kolm::Ref<IFrame> frame) = 0;
    virtual int64_t frameCount() const = 0;
    virtual void clearFrameList() = 0;
    virtual void writeToFile(const Kolm::Path& path) = 0;
};

}  // namespace Pelto
