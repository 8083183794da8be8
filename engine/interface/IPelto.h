#pragma once

#include <cstdint>
#include <vector>

#include "engine/interface/IController.h"
#include "engine/interface/IFrameInfo.h"
#include "engine/interface/IMediaFile.h"
#include "engine/interface/IMediaWriter.h"
#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Pelto {

// The engine: the one object a host obtains through queryPeltoInterface, and
// from which it opens, creates and describes everything else. Slot order is
// part of the host interface: never reorder, only append.
class PELTO_API IPelto {
public:
    // Each engine object holds one reference on the foundation library,
    // released here, after the engine itself has gone.
    virtual ~IPelto();

    virtual Kolm::Ref<IMediaFile> openMediaFile(const Kolm::Path& path, const Kolm::String& options) = 0;
    virtual Kolm::Ref<ISoundFile> openSoundFile(const Kolm::Path& path, const Kolm::String& options) = 0;
    virtual Kolm::Ref<IMovieFile> openMovieFile(const Kolm::Path& path, const Kolm::String& options) = 0;
    virtual Kolm::Ref<IImageFile> openMagickImage(const Kolm::Path& path, const Kolm::String& options) = 0;
    virtual Kolm::Ref<IMovieFile> openAVMedia(const Kolm::Path& path, const Kolm::String& options) = 0;
    virtual Kolm::Ref<IImageFile> castToImageFile(Kolm::Ref<IMediaFile> media) = 0;
    virtual Kolm::Ref<ISoundFile> castToSoundFile(Kolm::Ref<IMediaFile> media) = 0;
    virtual Kolm::Ref<IMovieFile> castToMovieFile(Kolm::Ref<IMediaFile> media) = 0;
    virtual Kolm::Ref<IMediaWriter> createJpegWriter() = 0;
    virtual Kolm::Ref<IMediaWriter> createPngWriter(bool alpha) = 0;
    virtual Kolm::Ref<IMediaWriter> createWebpWriter(bool alpha) = 0;
    virtual IMediaFile::Provider guessMediaFormat(const Kolm::Path& path) = 0;
    virtual std::vector<IMediaFile::Provider> providerList() = 0;
    virtual Kolm::String providerName(IMediaFile::Provider provider) = 0;
    virtual std::vector<Kolm::String> formatExtensions(IMediaFile::Provider provider) = 0;
    virtual Kolm::Ref<IController> createSynchronizer() = 0;
    virtual Kolm::Ref<IMediaWriter> openAVMediaWriter(const Kolm::Path& path, const Kolm::String& options) = 0;
    virtual Kolm::Ref<IFrame> fillVideoFrame(int64_t pts, const uint8_t* data, int width, int height,
                                             PixelFormat format) = 0;
    virtual Kolm::Ref<IFrame> fillAudioFrame(const uint8_t* data, int channels, int sampleCount, int sampleRate,
                                             SampleFormat format) = 0;
};

// The highest interface version this library serves is 12; every version up
// to it (0 and negative ones included) gets the current engine.
constexpr int PeltoInterfaceVersion = 12;

}  // namespace Pelto

// The engine entry. Throws Kolm::Error; 6005 for an unsupported version.
PELTO_API Kolm::Ref<Pelto::IPelto> queryPeltoInterface(int version);

// The plain form, exported unmangled so a host can bind it by name. It never
// throws a Kolm::Error: on failure *out becomes a null handle and, when err is
// not null, the error's code and message are copied into *err.
extern "C" PELTO_API void queryPeltoInterface(Kolm::Ref<Pelto::IPelto>* out, Kolm::Error* err, int version);

// Signature of the plain entry, for hosts that bind it with dlsym.
using QueryPeltoInterfaceFn = void (*)(Kolm::Ref<Pelto::IPelto>*, Kolm::Error*, int);
