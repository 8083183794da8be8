#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
}

#include "engine/frames/AVSoundResampler.h"
#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/ImageConvert.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Adapts frames to the encoder below it: pictures are scaled to the
// encoder's size and pixel format, sound is resampled to its layout and cut
// into frames of exactly the size the encoder takes. Runs on the writer's
// thread only.
//
// Sound goes through a sample queue: whatever block sizes the host appends,
// an encoder with a fixed frame size (AAC 1024, MP2 1152) gets whole frames,
// stamped with the running sample count so the sound has no gaps. On the Stop
// command the rest comes out, the last frame short where the encoder allows
// it and padded with silence where it does not.
class PELTO_API AVCodecContextFilter : public AVFrameFilter {
public:
    // encoder null: a filter that passes every frame unchanged.
    AVCodecContextFilter(AVNode* parent, AVCodecContext* encoder);
    ~AVCodecContextFilter() override;

    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;
    bool willAcceptMsg(NodeMsg& msg) override;
    void onStopRequest() override;

    static bool isVideoFrame(const Kolm::Ref<AVPictureHolder>& frame);
    static bool isAudioFrame(const Kolm::Ref<AVPictureHolder>& frame);

    // Samples per frame handed to the encoder (10000 where any size goes).
    int outFrameSize() const { return m_outFrameSize; }

private:
    Kolm::Ref<AVPictureHolder> xFilterVideo(const Kolm::Ref<AVPictureHolder>& frame);
    void xFilterAudio(const Kolm::Ref<AVPictureHolder>& frame);
    // A converted block into the sample queue.
    void xQueue(const AVSoundResampler::Block& block);
    // Passes on whole frames from the queue; with `all`, the rest too.
    void xEmitFrames(bool all);

    int m_mediaType = -1;
    AVCodecContext* m_encoder = nullptr;

    SwsContextPtr m_scaler;
    int m_outWidth = 0, m_outHeight = 0;
    AVPixelFormat m_outPixelFormat = AV_PIX_FMT_NONE;
    int m_srcWidth = 0, m_srcHeight = 0;
    AVPixelFormat m_srcPixelFormat = AV_PIX_FMT_NONE;

    // The encoder's format: blocks in another one (the host's sound, or
    // sound whose format changed midway) are resampled to it.
    AVSoundResampler m_format;
    AVAudioFifo* m_fifo = nullptr;
    int m_outChannels = 0, m_outSampleRate = 0;
    AVSampleFormat m_outSampleFormat = AV_SAMPLE_FMT_NONE;
    int m_outFrameSize = 0;
    bool m_fixedFrameSize = false;
    bool m_smallLastFrame = false;
    int64_t m_samplesOut = 0;
};

}  // namespace Pelto
