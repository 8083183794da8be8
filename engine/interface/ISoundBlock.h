#pragma once

#include <cstdint>

#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"

namespace Pelto {

// The samples of a block of sound that ISoundReader::readSound hands out,
// for hosts that use them themselves (analysis, their own output) rather
// than pass them to a movie writer: block.cast<ISoundBlock>(). The block's
// IFrameInfo describes no picture. Slot order is part of the host interface.
class PELTO_API ISoundBlock {
public:
    virtual ~ISoundBlock();

    virtual int sampleCount() const = 0;    // per channel
    virtual int soundChannels() const = 0;
    virtual int sampleRate() const = 0;     // samples per second
    virtual SampleFormat sampleFormat() const = 0;
    // Packed formats keep every channel interleaved in plane 0; planar
    // ones (U8P .. DBLP, S64P) have one plane per channel. Null for a plane
    // the block does not have.
    virtual const uint8_t* samplePlane(int plane) const = 0;
};

}  // namespace Pelto
