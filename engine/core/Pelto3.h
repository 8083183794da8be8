#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/interface/IPelto.h"
#include "foundation/base/Export.h"

namespace Pelto {

// The engine. It has no state of its own; the first live engine starts the
// image and sound libraries and the last one releases them.
class PELTO_API Pelto3 : public IPelto {
public:
    Pelto3();
    ~Pelto3() override;

    Kolm::Ref<IMediaFile> openMediaFile(const Kolm::Path& path, const Kolm::String& options) override;
    Kolm::Ref<ISoundFile> openSoundFile(const Kolm::Path& path, const Kolm::String& options) override;
    Kolm::Ref<IMovieFile> openMovieFile(const Kolm::Path& path, const Kolm::String& options) override;
    Kolm::Ref<IImageFile> openMagickImage(const Kolm::Path& path, const Kolm::String& options) override;
    Kolm::Ref<IMovieFile> openAVMedia(const Kolm::Path& path, const Kolm::String& options) override;
    Kolm::Ref<IImageFile> castToImageFile(Kolm::Ref<IMediaFile> media) override;
    Kolm::Ref<ISoundFile> castToSoundFile(Kolm::Ref<IMediaFile> media) override;
    Kolm::Ref<IMovieFile> castToMovieFile(Kolm::Ref<IMediaFile> media) override;
    Kolm::Ref<IMediaWriter> createJpegWriter() override;
    Kolm::Ref<IMediaWriter> createPngWriter(bool alpha) override;
    Kolm::Ref<IMediaWriter> createWebpWriter(bool alpha) override;
    IMediaFile::Provider guessMediaFormat(const Kolm::Path& path) override;
    std::vector<IMediaFile::Provider> providerList() override;
    Kolm::String providerName(IMediaFile::Provider provider) override;
    std::vector<Kolm::String> formatExtensions(IMediaFile::Provider provider) override;
    Kolm::Ref<IController> createSynchronizer() override;
    Kolm::Ref<IMediaWriter> openAVMediaWriter(const Kolm::Path& path, const Kolm::String& options) override;
    Kolm::Ref<IFrame> fillVideoFrame(int64_t pts, const uint8_t* data, int width, int height,
                                     PixelFormat format) override;
    Kolm::Ref<IFrame> fillAudioFrame(const uint8_t* data, int channels, int sampleCount, int sampleRate,
                                     SampleFormat format) override;

    // Live engine objects in this module.
    static int32_t instanceCount() { return gl_nInstanceCount.load(); }

    // Serialises engine creation and destruction with the library start and
    // release, so a second thread never uses the image library before the
    // first engine has finished starting it. Recursive: an engine whose
    // construction fails is destroyed while its creator holds the lock.
    static std::recursive_mutex& lifecycleLock();

private:
    static std::atomic<int32_t> gl_nInstanceCount;
};

}  // namespace Pelto
