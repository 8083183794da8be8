#pragma once

#include <atomic>
#include <vector>

#include "engine/core/AbstractMediaFile.h"
#include "engine/interface/IMediaWriter.h"
#include "engine/interface/IMediaWriterFinish.h"
#include "engine/moviewriter/AVWriter.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

class AVCodecContextFilter;
class AVEncoderVideo;
class AVEncoderAudio;

// A movie being written: the host appends pictures (and sound, where the
// container has it), and the file is complete once the host releases the
// writer.
//
// Options (';'-separated key=value): "run_async" (default 1: appendFrame
// queues the frame and returns; 0: it returns once the frame is encoded),
// "image_width", "image_height", "image_fps", "image_bitrate",
// "audio_bitrate", "audio_samplerate", and "finish_on_release" (default 1).
//
// Release: with finish_on_release the writer encodes every frame the host
// appended, drains the encoders and writes the trailer before it returns.
// finish_on_release=0 is the abort a host asks for when it throws the movie
// away: the writer thread stops at once, queued frames are dropped and the
// trailer is written for what was encoded. Failures on release are logged;
// release never throws.
//
// Failures: the first encoding or muxing failure is kept and thrown by every
// later appendFrame, and by finishWriting() (IMediaWriterFinish), so a host
// learns that the file is broken.
class PELTO_API AVMediaWriter : public AbstractMediaFile,
                                public virtual IMediaWriter,
                                public virtual IMediaWriterFinish {
public:
    AVMediaWriter(const Kolm::Path& path, const Kolm::String& options);
    ~AVMediaWriter() override;

    // IMediaFile
    Provider provider() override { return MediaProvider; }
    int64_t frameCount() const override;
    MediaType mediaType() override { return MediaMovie; }
    std::vector<Kolm::Ref<IVideoStreamInfo>> videoStreamInfo() override;
    std::vector<Kolm::Ref<IAudioStreamInfo>> audioStreamInfo() override;

    // IMediaWriter
    // Packed rgb24: what a host most likely has at hand.
    Kolm::Ref<IFrameInfo> defaultWriteFormat() const override;
    // The frame must be a picture or sound of this engine (from a movie,
    // fillVideoFrame or fillAudioFrame); anything else is refused.
    void appendFrame(Kolm::Ref<IFrame> frame) override;
    void clearFrameList() override {}
    void writeToFile(const Kolm::Path&) override {}

    // IMediaWriterFinish
    void finishWriting() override;
    bool hasFailed() override;

    // Writes the rest and closes the file now; the first failure of the
    // whole writing (code 0 when none). Release calls it when the host did
    // not; later appends are refused.
    Kolm::Error finish();

private:
    void xCheckFailure() const;

    bool m_runAsync = true;
    bool m_finishOnRelease = true;
    // Read by appends while a host thread may be finishing.
    std::atomic<bool> m_finished{false};
    // The host finished through finishWriting() and so heard any failure:
    // release does not log it a second time.
    std::atomic<bool> m_hostFinished{false};
    Kolm::Ref<Controller> m_controller;
    Kolm::Ref<AVWriter> m_writer;
    Kolm::Ref<AVMediaContextWriter> m_context;
    AVCodecContextFilter* m_videoFilter = nullptr;
    AVCodecContextFilter* m_audioFilter = nullptr;
    AVEncoderVideo* m_videoEncoder = nullptr;
    AVEncoderAudio* m_audioEncoder = nullptr;
};

}  // namespace Pelto
