/*
 * Exposes a decoded sound block's AVFrame through ISoundBlock: wrap rejects a block without a
 * record, and each accessor reads the shared frame's fields, which frame() fetches from the
 * wrapped block.
 */
#include "engine/pipeline/SoundBlock.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "foundation/base/Error.h"

namespace Pelto {

SoundBlock::SoundBlock(const Kolm::Ref<AVPictureHolder>& block)
    : AVPictureHolder(FrameInfo::fromVoid(), AV_PIX_FMT_NONE), m_block(block) {}

Kolm::Ref<IFrame> SoundBlock::wrap(const Kolm::Ref<AVPictureHolder>& block) {
    if (!block || !block->frame()) throw Kolm::errLogicAlgorithm("SoundBlock: a block of sound without its record");
    return Kolm::Ref<IFrame>(new SoundBlock(block));
}

int SoundBlock::sampleCount() const { return frame()->nb_samples; }

int SoundBlock::soundChannels() const { return frame()->ch_layout.nb_channels; }

int SoundBlock::sampleRate() const { return frame()->sample_rate; }

// The engine's sample formats are FFmpeg's, number for number.
SampleFormat SoundBlock::sampleFormat() const { return SampleFormat(frame()->format); }

const uint8_t* SoundBlock::samplePlane(int plane) const {
    const AVFrame* record = frame();
    // Planar formats keep one plane per channel, packed ones all channels interleaved in plane 0:
    // stereo planar float has planes 0 and 1, stereo s16 only plane 0.
    const int planes = av_sample_fmt_is_planar(AVSampleFormat(record->format)) ? record->ch_layout.nb_channels : 1;
    if (plane < 0 || plane >= planes) return nullptr;
    return record->extended_data[plane];
}

}  // namespace Pelto
