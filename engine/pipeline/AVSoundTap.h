#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "engine/frames/AVSoundResampler.h"
#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// The end of a sound branch whose sound a host reads (see ISoundReader)
// instead of hearing it. It keeps the decoded blocks in a window from the
// host's read position on and hands them out cut to the sample.
//
// The reader's thread adds blocks (filterFrame) and is told of jumps
// (onFlushContext); a host thread takes blocks. Both go through one mutex,
// and neither ever waits for the other: a block beyond the window is not
// kept (the host's read later fetches it again), so the reader never stalls
// behind a host that only loads pictures.
//
// What the window holds is one run of sound that is complete from
// knownFrom on: from the start of the file when the reader never jumped,
// else from the first block after the last jump (or from where a jump for
// the host's own read aimed).
class PELTO_API AVSoundTap : public AVFrameFilter {
public:
    // What it takes for the host's read to get on.
    enum class Need : int32_t {
        Nothing = 0,  // the end of the read (or of the sound) is reached
        ReadOn = 1,   // decode on from where the reader is
        SeekFirst = 2 // jump back to the read position first
    };

    // window: seconds of sound kept ahead of the read position.
    AVSoundTap(AVNode* decoder, double window);
    ~AVSoundTap() override;

    // Reader thread.
    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;
    void onFlushContext(double time) override;
    // The reader met the end of the file while reading for the host.
    void markEnded();
    // After a jump made for the host's read at `time`: the sound is complete
    // from there, even if the first block comes later (a hole in the sound).
    void markCoveredFrom(double time);
    // Whether reading for a host that wants sound up to `time` may stop.
    bool satisfied(double time) const;

    // Host thread.
    void setPosition(double time);
    double position() const;
    double readyUntil() const;
    // The next block from the read position up to `until`, or null with
    // *need telling what reading would bring it.
    Kolm::Ref<AVPictureHolder> take(double until, Need* need);

    // For tests.
    int heldBlocks() const;
    double heldSeconds() const;

private:
    struct Block {
        Kolm::Ref<AVPictureHolder> frame;
        double time;
        int64_t taken;  // samples handed out already
    };

    // Keeps a block of the stream's format (reader thread).
    void xKeep(const AVSoundResampler::Block& converted);
    bool xCovered() const;
    void xDropBefore(double time);

    const double m_window;
    // Reader thread only.
    AVSoundResampler m_format;
    bool m_toldDropped = false;
    mutable std::mutex m_mutex;
    std::deque<Block> m_blocks;
    double m_position;   // -infinity: from the first sound on
    double m_knownFrom;  // -infinity: from the start of the file
    double m_knownUntil; // end of the newest block kept; NaN none
    bool m_fresh = false;     // a jump happened and no block came since
    bool m_overflow = false;  // blocks were left out since the last jump
    bool m_ended = false;
};

}  // namespace Pelto
