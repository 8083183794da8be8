#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/core/OpenMode.h"
#include "engine/pipeline/AVMediaContext.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/base/String.h"

namespace Pelto {

// One stream of the output container and the encoder that feeds it.
struct PELTO_API OutputStream {
    AVStream* stream = nullptr;
    AVCodecContext* encoder = nullptr;
    // Next presentation index: video counts frames, audio counts samples.
    // Host threads read it (the writer's frame count) while the writer's
    // thread advances it.
    std::atomic<int64_t> nextPts{0};
    bool present = false;
};

// The output container of a movie writer: the muxer, one video and one audio
// stream with their opened encoders. The container and its codecs follow the
// file name; sizes, rates and bit rates come from the writer's options.
//
// Construction writes the header; finish() writes the trailer and closes the
// file. The writer thread is the only user of the streams once frames flow;
// the failure record is the one thing host threads read, under its mutex.
class PELTO_API AVMediaContextWriter : public AVMediaContext {
public:
    // Opens path for writing; on any failure everything made so far is
    // released before the error leaves, and the error names the container.
    AVMediaContextWriter(const Kolm::Path& path, const Kolm::String& options);
    ~AVMediaContextWriter() override;

    // Writes the trailer (once the header was written), frees the encoders,
    // closes the file and frees the muxer; safe to call again. Failures are
    // recorded (see failure()) rather than thrown, since this runs on
    // release paths that must not throw.
    void done() override;

    OutputStream& video() { return m_video; }
    OutputStream& audio() { return m_audio; }
    // The short name of the container ("mp4", "matroska", ...).
    Kolm::String formatName() const;

    // Keeps the first encoding or muxing failure; later ones are dropped.
    void recordFailure(const Kolm::Error& error);
    // The first recorded failure; code 0 when all went well so far.
    Kolm::Error failure() const;

    static void addStream(OutputStream* ost, AVFormatContext* output, const AVCodec** codec, AVCodecID codecId,
                          const OpenMode& options);
    static void openVideo(AVFormatContext* output, const AVCodec* codec, OutputStream* ost);
    static void openAudio(AVFormatContext* output, const AVCodec* codec, OutputStream* ost);
    static void closeStream(OutputStream* ost);

private:
    void xOpen(const OpenMode& options);
    void xChooseCodecs(AVCodecID* videoCodec, AVCodecID* audioCodec) const;

    OutputStream m_video;
    OutputStream m_audio;
    bool m_headerWritten = false;
    bool m_fileOpen = false;

    mutable std::mutex m_failureMutex;
    Kolm::Error m_failure;
};

// FFmpeg's reason for a negative result code.
PELTO_API Kolm::String avErrorText(int code);

}  // namespace Pelto
