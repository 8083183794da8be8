/*
 * Implements the engine: it opens files by dispatching on the file-name extension to an AVMedia
 * reader for movies and sound or to a picMagickImage reader for stills, narrows opened media to
 * image, sound or movie views, and creates writers, a synchronizer and frames built from host
 * memory. A process-wide count of live engines, guarded by lifecycleLock, makes the first engine
 * start the image and sound libraries and the last one release them. Format guessing goes through
 * the engine's own overridable lookups, so a derived engine's providers take part.
 */
#include "engine/core/Pelto3.h"

#include "engine/audio/OpenALLib.h"
#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/picMagickImage.h"
#include "engine/core/MediaProviders.h"
#include "engine/moviewriter/AVMediaWriter.h"
#include "engine/pipeline/AVMedia.h"
#include "engine/pipeline/Controller.h"
#include "engine/writer/WrtPngImage.h"
#include "engine/writer/WrtWebpImage.h"
#include "engine/writer/wrtJpegImage.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"

namespace Pelto {

// Changed only while lifecycleLock is held, so the start and release decisions of two engines
// never interleave.
std::atomic<int32_t> Pelto3::gl_nInstanceCount{0};

std::recursive_mutex& Pelto3::lifecycleLock() {
    // A function-local static exists from its first call, whatever order the modules' statics are
    // initialised in; queryPeltoInterface and the IPelto destructor take it as well.
    static std::recursive_mutex lock;
    return lock;
}

Pelto3::Pelto3() {
    std::lock_guard lock(lifecycleLock());
    // fetch_add returns the previous count, so only the engine that moves it from 0 to 1 starts
    // the libraries.
    if (gl_nInstanceCount.fetch_add(1) != 0) return;
    try {
        picMagickImage::initImageMagick();
        AL::initOpenAL_Lib();
    } catch (...) {
        // Undoing the count before rethrowing lets the next engine created try the start again
        // instead of assuming it succeeded.
        gl_nInstanceCount.fetch_sub(1);
        throw;
    }
}

Pelto3::~Pelto3() {
    std::lock_guard lock(lifecycleLock());
    // fetch_sub returns the previous count: 1 means this was the last live engine, so it releases
    // the libraries.
    if (gl_nInstanceCount.fetch_sub(1) != 1) return;
    // An exception escaping here terminates the process: a half-released
    // image library can't be used or released again.
    [&]() noexcept {
        picMagickImage::releaseImageMagick();
        AL::doneOpenAL_Lib();
    }();
}

Kolm::Ref<IMediaFile> Pelto3::openMediaFile(const Kolm::Path& path, const Kolm::String& options) {
    // The default branch is reached only when an override of guessMediaFormat returns some other
    // provider, because the version here throws rather than return UnknownProvider.
    switch (guessMediaFormat(path)) {
        case IMediaFile::MediaProvider:
            return openAVMedia(path, options);
        case IMediaFile::ImageProvider:
            return openMagickImage(path, options);
        default:
            throw Kolm::Error(
                6012, Kolm::String(Kolm::LatinConst(
                          "openMediaFile: file format in not supported or not guessed correctly: %1"))
                          .a(path, 0, Kolm::Char(' ')));
    }
}

Kolm::Ref<ISoundFile> Pelto3::openSoundFile(const Kolm::Path& path, const Kolm::String& options) {
    // No extension check is made: every file is handed to AVMedia, and the reference is narrowed
    // through Ref<AVMedia>.
    return Kolm::Ref<ISoundFile>(Kolm::Ref<AVMedia>(new AVMedia(path, options)));
}

Kolm::Ref<IMovieFile> Pelto3::openMovieFile(const Kolm::Path& path, const Kolm::String& options) {
    return openAVMedia(path, options);
}

// The options string has no meaning for still images.
Kolm::Ref<IImageFile> Pelto3::openMagickImage(const Kolm::Path& path, const Kolm::String&) {
    return Kolm::Ref<IImageFile>(new picMagickImage(path));
}

Kolm::Ref<IMovieFile> Pelto3::openAVMedia(const Kolm::Path& path, const Kolm::String& options) {
    return Kolm::Ref<IMovieFile>(Kolm::Ref<AVMedia>(new AVMedia(path, options)));
}

// Movies pass as images too; checking mediaType before the cast gives a distinct error for the
// wrong kind of media.
Kolm::Ref<IImageFile> Pelto3::castToImageFile(Kolm::Ref<IMediaFile> media) {
    if (!media) throw Kolm::errObjectIsClosed("Pelto3::castToImageFile() !media");
    IMediaFile::MediaType type = media->mediaType();
    if (type != IMediaFile::MediaImage && type != IMediaFile::MediaMovie)
        throw Kolm::errNotSupported("media is not Image file");
    Kolm::Ref<IImageFile> image = media.cast<IImageFile>();
    if (!image) throw Kolm::errNotSupported("cast to Image file failed");
    return image;
}

// Movies are accepted alongside sound files, so a movie's audio can be read through the sound
// view.
Kolm::Ref<ISoundFile> Pelto3::castToSoundFile(Kolm::Ref<IMediaFile> media) {
    if (!media) throw Kolm::errObjectIsClosed("Pelto3::castToSoundFile() !media");
    IMediaFile::MediaType type = media->mediaType();
    if (type != IMediaFile::MediaSound && type != IMediaFile::MediaMovie)
        throw Kolm::errNotSupported("media is not Sound file");
    Kolm::Ref<ISoundFile> sound = media.cast<ISoundFile>();
    if (!sound) throw Kolm::errNotSupported("cast to Sound file failed");
    return sound;
}

Kolm::Ref<IMovieFile> Pelto3::castToMovieFile(Kolm::Ref<IMediaFile> media) {
    if (!media) throw Kolm::errObjectIsClosed("Pelto3::castToMovieFile() !media");
    if (media->mediaType() != IMediaFile::MediaMovie) throw Kolm::errNotSupported("media is not Movie file");
    Kolm::Ref<IMovieFile> movie = media.cast<IMovieFile>();
    if (!movie) throw Kolm::errNotSupported("cast to Movie file failed");
    return movie;
}

Kolm::Ref<IMediaWriter> Pelto3::createJpegWriter() { return Kolm::Ref<IMediaWriter>(new wrtJpegImage()); }

Kolm::Ref<IMediaWriter> Pelto3::createPngWriter(bool alpha) { return Kolm::Ref<IMediaWriter>(new WrtPngImage(alpha)); }

Kolm::Ref<IMediaWriter> Pelto3::createWebpWriter(bool alpha) {
    return Kolm::Ref<IMediaWriter>(new WrtWebpImage(alpha));
}

// Example: an extension read as "MP4 " becomes "mp4", matches the movie list and gives
// MediaProvider; a missing extension throws 6012. The loops never break, so an extension listed by
// two providers goes to the one that comes later in providerList.
IMediaFile::Provider Pelto3::guessMediaFormat(const Kolm::Path& path) {
    // Only the name decides; the file is never opened. The lookups go through
    // the virtual operations so a derived engine can add providers.
    // Blanks belong to a name ("t.png " is a file of its own), but for
    // guessing what the file holds the extension is read without them.
    const Kolm::String ext = path.fileExt().trim().asLower();
    IMediaFile::Provider found = IMediaFile::UnknownProvider;
    if (!ext.isEmpty()) {
        for (IMediaFile::Provider provider : providerList())
            for (const Kolm::String& candidate : formatExtensions(provider))
                if (candidate.asLower() == ext) found = provider;
    }
    if (found != IMediaFile::UnknownProvider) return found;
    throw Kolm::Error(6012, Kolm::String(Kolm::LatinConst("Can't guess file format for: %1")).a(path, 0, Kolm::Char(' ')));
}

// These forwarders are the overridable lookups that guessMediaFormat calls.
std::vector<IMediaFile::Provider> Pelto3::providerList() { return MediaProviders::providerList(); }

Kolm::String Pelto3::providerName(IMediaFile::Provider provider) { return MediaProviders::providerName(provider); }

std::vector<Kolm::String> Pelto3::formatExtensions(IMediaFile::Provider provider) {
    return MediaProviders::formatExtensions(provider);
}
Kolm::Ref<IController> Pelto3::createSynchronizer() { return Kolm::Ref<IController>(new Controller); }

Kolm::Ref<IMediaWriter> Pelto3::openAVMediaWriter(const Kolm::Path& path, const Kolm::String& options) {
    return Kolm::Ref<IMediaWriter>(new AVMediaWriter(path, options));
}

Kolm::Ref<IFrame> Pelto3::fillVideoFrame(int64_t pts, const uint8_t* data, int width, int height,
                                         PixelFormat format) {
    // The frame is built from a copy of the host's pixels, with pts stored in it.
    return AVFrameHolder::fromHostPicture(pts, data, width, height, format);
}

Kolm::Ref<IFrame> Pelto3::fillAudioFrame(const uint8_t* data, int channels, int sampleCount, int sampleRate,
                                         SampleFormat format) {
    // The samples are copied, so the host buffer may be reused once this call returns.
    return AVFrameHolder::fromHostSamples(data, channels, sampleCount, sampleRate, format);
}

}  // namespace Pelto
