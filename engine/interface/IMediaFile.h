#pragma once

#include <cstdint>
#include <vector>

#include "engine/interface/IController.h"
#include "engine/interface/IFrameInfo.h"
#include "engine/interface/IStreamInfo.h"
#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/time/Timer.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// An opened still image, sound or movie file. Interfaces that share a base
// inherit it virtually, so one object is viewed as several interfaces with one
// use count. Slot order is part of the host interface.
class PELTO_API IMediaFile {
public:
    // Also called the media format code.
    enum Provider : int32_t { UnknownProvider = 0, ImageProvider = 100, MediaProvider = 200 };
    enum MediaType : int32_t { MediaImage = 0, MediaSound = 1, MediaMovie = 2 };

    virtual ~IMediaFile();

    virtual const Kolm::Path& path() = 0;
    virtual Provider provider() = 0;
    virtual int64_t frameCount() const = 0;
    virtual MediaType mediaType() = 0;
    virtual std::vector<Kolm::Ref<IVideoStreamInfo>> videoStreamInfo() = 0;
    virtual std::vector<Kolm::Ref<IAudioStreamInfo>> audioStreamInfo() = 0;
};

class PELTO_API IImageFile : public virtual IMediaFile {
public:
    ~IImageFile() override;

    virtual Kolm::Ref<IFrameInfo> frameInfo(int index) = 0;
    virtual Kolm::Ref<IFrame> loadFrame(int index) = 0;
    virtual Kolm::Ref<IFrame> loadProxyFrame(int index, int width, int height) = 0;
    virtual int formatCode() = 0;
};

class PELTO_API ISoundFile : public virtual IMediaFile {
public:
    ~ISoundFile() override;

    virtual void setController(Kolm::Ref<IController> controller) = 0;
    virtual Kolm::Ref<IController> controller() = 0;
    virtual void setSoundVolume(double volume) = 0;
    virtual double soundVolume() = 0;
};

class PELTO_API IMovieFile : public virtual IImageFile, public virtual ISoundFile {
public:
    ~IMovieFile() override;

    virtual Kolm::Timer nextFrameTime() = 0;
    virtual bool transferBegin() = 0;
    virtual Kolm::Ref<IFrame> transferFrame() = 0;
    virtual void transferEnd() = 0;
};

}  // namespace Pelto
