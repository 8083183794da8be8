#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/frames/FrameInfo.h"
#include "engine/frames/StreamInfo.h"
#include "engine/interface/IStreamInfo.h"
#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Pelto {

// The engine's hold on one container opened with FFmpeg: the demuxer (or
// muxer) state and one description per usable stream. The object is the only
// owner of its format context; derived classes say how it is closed.
class PELTO_API AVMediaContext {
public:
    using VideoStreams = std::vector<Kolm::Ref<IVideoStreamInfo>>;
    using AudioStreams = std::vector<Kolm::Ref<IAudioStreamInfo>>;

    AVMediaContext(const AVMediaContext&) = delete;
    AVMediaContext& operator=(const AVMediaContext&) = delete;
    virtual ~AVMediaContext();

    // Closes the FFmpeg context; safe to call again. The base frees a context
    // that was only allocated, never opened.
    virtual void done();

    const Kolm::Path& path() const { return m_path; }
    // Null until opened and after done().
    AVFormatContext* formatContext() const { return m_formatContext; }
    // Accepted streams in container order.
    const VideoStreams& videoStreams() const { return m_videoStreams; }
    const AudioStreams& audioStreams() const { return m_audioStreams; }

    // Stream descriptions from FFmpeg's stream data. The format context only
    // supplies the container's duration as a fallback and may be null.
    static StreamInfo deduceVideoStreamParams(const AVFormatContext* ctx, const AVStream* stream, int index);
    // Throws when neither the stream nor the container knows a duration:
    // nothing downstream can time sound without one.
    static StreamInfo deduceAudioStreamParams(const AVFormatContext* ctx, const AVStream* stream, int index);
    // The description of the decoded pictures; `ctx` is not used.
    static FrameInfo deduceFrameParams(const AVFormatContext* ctx, const AVStream* stream,
                                       const AVCodecParameters* parameters);
    // A sample aspect ratio as a number; FFmpeg's "unknown" (0/1) is square.
    static double convertPixelAspect(const AVRational& ratio);
    // The codec's long name, else its short name, else "UNKNOWN".
    static Kolm::String codecName(const AVCodecParameters* parameters);

protected:
    explicit AVMediaContext(const Kolm::Path& path);

    Kolm::Path m_path;
    AVFormatContext* m_formatContext = nullptr;
    VideoStreams m_videoStreams;
    AudioStreams m_audioStreams;
};

// A container opened for reading, with its streams described. Video streams
// are all kept; an audio stream that cannot be described (no duration
// anywhere, a sample format nothing can play) is skipped with a warning so
// the rest of the file still plays.
class PELTO_API AVMediaContextReader : public AVMediaContext {
public:
    // Opens and describes; on any failure the context is closed before the
    // error leaves.
    explicit AVMediaContextReader(const Kolm::Path& path);
    ~AVMediaContextReader() override;

    void done() override;

private:
    void xDescribeStreams();
};

// Seconds to a time stamp in the stream's time base, rounded half away from
// zero.
PELTO_API int64_t tsByTime(const AVStream* stream, double seconds);
// A time stamp in the stream's time base to seconds.
PELTO_API double timeByTS(const AVStream* stream, int64_t ts);
// The one- or two-letter name of a picture type ("I", "P", "B", ...); "?"
// for values FFmpeg does not define.
PELTO_API Kolm::String avPictType(AVPictureType type);

}  // namespace Pelto
