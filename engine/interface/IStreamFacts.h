#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Pelto {

// A second view of a stream description, with the facts that the main view
// gives only approximately or not at all: the frame rate as a fraction, and
// FFmpeg's own short names of the codec and of the sample layouts (the names
// ffprobe and the ffmpeg command line use). A host reaches it from any stream
// description with a checked cast: info.cast<IStreamFacts>(). Slot order is
// part of the host interface: never reorder, only append.
class PELTO_API IStreamFacts {
public:
    virtual ~IStreamFacts();

    // Video: the average frame rate when the container gives one (so a
    // variable-rate stream shows its mean), else the base rate; 0/1 when the
    // stream has neither. Audio: the sample rate over 1.
    virtual int frameRateNum() const = 0;
    virtual int frameRateDen() const = 0;
    // FFmpeg's short codec name ("h264", "aac"); "unknown" when it has none.
    virtual Kolm::String codecShortName() const = 0;
    // FFmpeg's name of the coded picture layout ("yuv420p"); empty for sound
    // and when the container does not say.
    virtual Kolm::String pixelFormatName() const = 0;
    // FFmpeg's name of the sample format ("fltp"); empty for video.
    virtual Kolm::String sampleFormatName() const = 0;
    // FFmpeg's name of the channel layout ("stereo", "5.1"); empty for video.
    virtual Kolm::String channelLayoutName() const = 0;
    // The sample (pixel) aspect ratio as a fraction; 0/1 when unknown.
    virtual int sampleAspectNum() const = 0;
    virtual int sampleAspectDen() const = 0;
    // True when the duration is only FFmpeg's estimate from the bit rate (an
    // elementary stream without time stamps): the count of frames or samples
    // is then unknown (-1), not computed from the estimate.
    virtual bool durationEstimated() const = 0;
};

}  // namespace Pelto
