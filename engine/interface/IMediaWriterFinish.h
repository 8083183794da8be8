#pragma once

#include "foundation/base/Export.h"

namespace Pelto {

// Ending a movie write and learning whether the file is whole. A movie
// writer (openAVMediaWriter) offers it beside IMediaWriter; hosts reach it
// with writer.cast<IMediaWriterFinish>(). Image writers have nothing to
// finish and do not offer it.
//
// A write can fail after the header: the disk fills, a packet or the trailer
// cannot be written. Appends after such a failure throw it (appending queues
// frames, so the failure may surface one or more appends late). Releasing a
// writer finishes it too, but release cannot throw and only logs; a host
// that must know calls finishWriting() first.
//
// Threads and ownership: the calls of one writer (appendFrame, finishWriting,
// failure) come from one host thread at a time; the writer does its encoding
// on a thread of its own. finishWriting() returns once every frame appended
// before it is encoded, the encoders are drained, the trailer is written and
// the file closed. After it, appends throw errObjectIsClosed and the host
// still owns its reference: releasing it frees the writer and writes nothing
// more. Frames handed to appendFrame stay the host's; the writer holds its
// own reference to them until they are encoded. Slot order is part of the
// host interface.
class PELTO_API IMediaWriterFinish {
public:
    virtual ~IMediaWriterFinish();

    // Writes the rest and closes the file; throws the first failure of the
    // whole write (the same one again if called twice), returns normally
    // when the file is whole.
    virtual void finishWriting() = 0;
    // Whether the write has failed so far (before or after finishing): a
    // host may check it between appends without finishing.
    virtual bool hasFailed() = 0;
};

}  // namespace Pelto
