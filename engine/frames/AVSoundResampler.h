#pragma once

#include <cstdint>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Pelto {

// Holds a sound branch to one format (channel layout, sample rate, sample
// format) whatever the decoder hands it. A file's sound may change its rate
// or channels in the middle (chained Ogg, a broadcast going from stereo to
// 5.1), while everything that takes sound wants one format for good: a sound
// source plays only buffers of the format it started with, a host reading
// blocks expects the same format throughout, and an encoder was opened for
// one. The audio player, the sound tap and the movie writer's filter each
// run their blocks through one of these.
//
// Blocks already in the format pass untouched (no copy). Others go through
// libswresample, whose filter keeps a few samples back: they come out at the
// start of the next block, or from flush(). Its state belongs to one run of
// consecutive blocks: a block that starts after a hole, or reset() (the
// reader jumped), starts afresh. Within a run the blocks' times never step
// back: a block stamped before the end of the one before continues it.
//
// Not thread-safe: one node's thread uses it.
class PELTO_API AVSoundResampler {
public:
    // A block in the output format and where it sounds (stream seconds).
    struct Block {
        Kolm::Ref<AVPictureHolder> frame;  // null: nothing came out
        double time = 0.0;
        double duration = 0.0;
    };

    AVSoundResampler();
    ~AVSoundResampler();
    AVSoundResampler(const AVSoundResampler&) = delete;
    AVSoundResampler& operator=(const AVSoundResampler&) = delete;

    // Fixes the output format. A layout without a channel order (a count
    // only) gets the usual layout of that count. errInvalidArgument for a
    // format that describes no sound.
    void setTarget(const AVChannelLayout& layout, int sampleRate, AVSampleFormat format);
    // The format of a decoder's stream as it was opened, when that names
    // one; false (no target set) when the stream did not tell.
    bool setTargetFromCodec(const AVCodecContext* codec);
    // Without a target the first block converted sets it.
    bool hasTarget() const { return m_targetRate > 0; }
    const AVChannelLayout& targetLayout() const { return m_targetLayout; }
    int targetRate() const { return m_targetRate; }
    AVSampleFormat targetFormat() const { return m_targetFormat; }
    // "44100 Hz stereo fltp"
    Kolm::String targetText() const;

    // The block `frame`, stamped `time`, in the output format. A NaN time
    // (a caller whose blocks carry no stamps, such as a writer's host)
    // continues the running conversion whatever came before. Kolm::Error
    // when the block cannot be converted (a layout or rate libswresample
    // refuses, no memory); the run is dropped then, so the next block starts
    // afresh.
    Block convert(const Kolm::Ref<AVPictureHolder>& frame, double time);
    // What the filter still holds of the running conversion; an empty block
    // when none runs.
    Block flush();
    // Forgets the running conversion.
    void reset();

    // Whether `frame` is sound in the output format.
    bool isTargetFormat(const AVFrame* frame) const;

private:
    bool xContinues(double time) const;
    void xDropFilter();
    void xStart(const AVFrame* frame);
    // Converts `samples` of `data` (null: drain) and appends them to m_out.
    void xRun(const uint8_t* const* data, int samples);
    Block xTakeOut(double time);

    AVChannelLayout m_targetLayout{};
    int m_targetRate = 0;
    AVSampleFormat m_targetFormat = AV_SAMPLE_FMT_NONE;

    // The running conversion and the input format it was made for.
    SwrContext* m_swr = nullptr;
    AVChannelLayout m_inLayout{};
    int m_inRate = 0;
    AVSampleFormat m_inFormat = AV_SAMPLE_FMT_NONE;
    // Where the next input block of the run would start, in stream seconds;
    // NaN before the first block and after a reset.
    double m_inNext = std::numeric_limits<double>::quiet_NaN();

    // Output gathered for the block being made.
    AVFrame* m_out = nullptr;
};

}  // namespace Pelto
