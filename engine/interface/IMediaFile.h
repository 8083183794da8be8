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

// Frames: a frame loadFrame, loadProxyFrame or transferFrame hands out is
// the host's. It may keep it, read it and write into it (data()); a write
// changes that frame only, never what the file hands out next, even for the
// same index (a frame still shared with the file's cache is copied on the
// first data() call, so reading costs no copy).
//
// Threads: on a movie, loadFrame, loadProxyFrame, the transfer calls
// (nextFrameTime, transferBegin, transferFrame, transferEnd), setController
// and the sound reader's calls may come from any host thread; the file runs
// them one at a time, so each call's answer is its own (two threads asking
// for frames get each their frame, not the other's seek's). The descriptions
// (path, frameCount, stream infos, the frame index) may be read from any
// thread at any time. The clock's commands (IController) move every file on
// that controller: a thread loading frames while another plays the same
// controller gets "Media file must be stopped".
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
