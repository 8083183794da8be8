// A file of arbitrary bytes opened as users open files: as a still image
// (ImageMagick and the direct JPEG, PNG and WebP decoders) and as a movie or
// sound file (the FFmpeg pipeline), each described and its first frames
// loaded. Either comes back with frames whose pixels can all be read, or
// refuses with a Kolm::Error; neither may crash, read out of bounds, leak,
// wait without end or take memory the file cannot describe.
//
// The first byte of an input chooses the file's extension, since the
// engine, like users, goes by it; the rest is the file. fuzz/seeds-MediaFile
// writes seeds in that form from small real files made with ffmpeg and
// ImageMagick.
// fuzz-layer: engine
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/interface/IMediaFile.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace {

// Kept in step with the seeds' first byte (fuzz/seeds-MediaFile).
constexpr const char* Extensions[] = {"jpg", "png", "webp", "tiff", "gif", "mp4", "mkv", "ts",
                                      "mpg", "webm", "avi", "wav", "flac", "mp3", "ogg", "aac"};
constexpr size_t ExtensionCount = sizeof Extensions / sizeof Extensions[0];

// Frames are read right to their last byte: a picture shorter than its
// stated size shows up here under the address sanitizer.
void touch(const Kolm::Ref<Pelto::IFrame>& frame) {
    if (!frame) return;
    volatile uint8_t sink = 0;
    for (int plane = 0; plane < frame->planeCount(); ++plane) {
        const uint8_t* data = frame->constData(plane);
        const int stripe = frame->lineStripe(plane);
        if (!data || stripe <= 0 || frame->height() <= 0) continue;
        // Chroma planes of sub-sampled formats have fewer rows; the first
        // row and the last row of the luma plane bound every layout here.
        const size_t rows = plane == 0 ? size_t(frame->height()) : 1;
        sink = sink + data[0] + data[(rows - 1) * size_t(stripe) + size_t(stripe) - 1];
    }
    (void)sink;
}

void describe(Pelto::IMediaFile& media) {
    (void)media.frameCount();
    (void)media.mediaType();
    for (const auto& video : media.videoStreamInfo()) (void)video->pictureWidth();
    for (const auto& audio : media.audioStreamInfo()) (void)audio->rate();
}

void asStill(Pelto::IPelto& engine, const std::string& path) {
    try {
        Kolm::Ref<Pelto::IImageFile> image = engine.openMagickImage(path.c_str(), Kolm::String());
        describe(*image);
        (void)image->frameInfo(0);
        touch(image->loadFrame(0));
    } catch (const Kolm::Error&) {
    }
}

void asMovie(Pelto::IPelto& engine, const std::string& path) {
    try {
        Kolm::Ref<Pelto::IMovieFile> movie = engine.openAVMedia(path.c_str(), Kolm::String());
        describe(*movie);
        if (movie->videoStreamInfo().empty()) return;
        // The first frame, the few after it, and one a jump ahead, which
        // takes the seeking path rather than the decoder's next picture.
        for (int index : {0, 1, 2, 3, 12}) {
            if (movie->frameCount() >= 0 && index >= movie->frameCount()) break;
            touch(movie->loadFrame(index));
        }
    } catch (const Kolm::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No sound card in a fuzzing run; nothing is played anyway.
    setenv("ALSOFT_DRIVERS", "null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
    static const std::string folder = [] {
        std::string pattern = "/tmp/pelto-media-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    const std::string path = folder + "/input." + Extensions[data[0] % ExtensionCount];
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
    asStill(*engine, path);
    asMovie(*engine, path);
    unlink(path.c_str());
    return 0;
}
