#pragma once

#include <cstdint>

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Pelto {

// Description of one stream of a sound or movie file. Slot order is part of
// the host interface.
class PELTO_API IStreamInfo {
public:
    enum StreamType : int32_t { Video = 0, Audio = 1 };

    virtual ~IStreamInfo();

    virtual int streamType() const = 0;
    virtual Kolm::String codecName() const = 0;
    virtual double bitRate() const = 0;
    virtual double rate() const = 0;       // frames or samples per second
    virtual double startTime() const = 0;  // seconds
    virtual double duration() const = 0;   // seconds, -1 when unknown
    virtual int64_t sampleCount() const = 0;
    virtual int streamIndex() const = 0;
};

class PELTO_API IVideoStreamInfo : public virtual IStreamInfo, public virtual IFrameInfo {
public:
    ~IVideoStreamInfo() override;

    virtual int pictureWidth() const = 0;
    virtual int pictureHeight() const = 0;
};

class PELTO_API IAudioStreamInfo : public virtual IStreamInfo {
public:
    ~IAudioStreamInfo() override;

    virtual int channels() const = 0;
    virtual int sampleSize() const = 0;  // bytes per sample
};

}  // namespace Pelto
