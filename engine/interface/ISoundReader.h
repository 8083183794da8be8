#pragma once

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// The decoded sound of a movie or sound file, in order, for hosts that copy
// it (a transcoder) instead of playing it. A file opened with the option
// "a_read=1" sends its decoded sound here instead of to a sound device;
// hosts reach it with movie.cast<ISoundReader>(). Without the option (or
// without sound) soundReadable() is false and reading is refused.
//
// Reading is a sequential pull. The engine keeps the sound its reader has
// decoded in a window that starts at the read position; loading pictures
// with loadFrame decodes the sound stored beside them into that window, and
// readSound hands it out and drops it. A read for sound not decoded yet
// makes the reader decode on (only the sound: the pictures passed over are
// decoded again, after a jump, by the next loadFrame). So a host that
// alternates -- a picture, then the sound up to soundReadyUntil() -- never
// makes the reader read anything twice, and at the end reads the rest.
//
// The window is bounded ("a_readWindow", seconds, default 10): sound decoded
// further ahead of the read position is not kept, and a later read fetches
// it again with a jump. Memory stays bounded whatever the host does, and no
// call waits for another one: the reader never blocks on the window.
//
// Every block is an IFrame with sound that a movie writer accepts. Blocks
// follow each other sample for sample; where the file has no sound inside
// the span read (sound that starts after the pictures, a hole) the block is
// silence of the neighbouring sound's format. Slot order is part of the host
// interface.
class PELTO_API ISoundReader {
public:
    virtual ~ISoundReader();

    virtual bool soundReadable() = 0;
    // Sets the read position (stream seconds): the next block starts there.
    // Without a call, reading starts with the first sound of the file.
    virtual void soundSeek(double time) = 0;
    // The read position: where the last block handed out ends; -infinity
    // before the first one when no position was set.
    virtual double soundPosition() = 0;
    // Up to where sound is held from the read position on: reading up to
    // there reads nothing from the file. Infinity once the end is known.
    virtual double soundReadyUntil() = 0;
    // The next block from the read position, ending at `until` at the
    // latest; null once the position reaches `until` or the end of the sound.
    virtual Kolm::Ref<IFrame> readSound(double until) = 0;
};

}  // namespace Pelto
