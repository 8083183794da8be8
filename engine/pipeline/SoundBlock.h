#pragma once

#include "engine/frames/AVPictureHolder.h"
#include "engine/interface/ISoundBlock.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// A block of decoded sound as the host receives it: the engine's frame
// record (what a movie writer takes) plus a view of its samples. The
// record stays the sound tap's block; only its description is added.
class SoundBlock final : public AVPictureHolder, public virtual ISoundBlock {
public:
    static Kolm::Ref<IFrame> wrap(const Kolm::Ref<AVPictureHolder>& block);

    AVFrame* frame() const override { return m_block->frame(); }

    int sampleCount() const override;
    int soundChannels() const override;
    int sampleRate() const override;
    SampleFormat sampleFormat() const override;
    const uint8_t* samplePlane(int plane) const override;

private:
    explicit SoundBlock(const Kolm::Ref<AVPictureHolder>& block);

    Kolm::Ref<AVPictureHolder> m_block;
};

}  // namespace Pelto
