#pragma once

#include "foundation/base/Export.h"
#include "foundation/time/Timer.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Kolm {
class syncMutexData;
}

namespace Pelto {

// The playback clock shared by one or more media files. Slot order is part of
// the host interface.
class PELTO_API IController {
public:
    virtual ~IController();

    virtual void startPrepare() = 0;
    virtual void waitForReady(const Kolm::Timer& timer) = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual void seek(double time) = 0;
    virtual int state() = 0;
    virtual double now() = 0;
    virtual bool isPlaying() = 0;
    virtual void setTraceBits(int bits) = 0;
    virtual void seek(double time, const Kolm::String& mode) = 0;
    virtual void setPlaybackRate(double rate) = 0;
    virtual double playbackRate() = 0;
    // The process-wide mutex that serialises every use of the sound context.
    virtual Kolm::Ref<Kolm::syncMutexData> audioContextLock() = 0;
};

}  // namespace Pelto
