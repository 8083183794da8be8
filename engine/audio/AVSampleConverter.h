#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "foundation/base/Export.h"

namespace Pelto {

// Turns a decoded FFmpeg sound frame into what the sound library plays:
// interleaved samples of unsigned 8-bit, signed 16-bit or 32-bit float.
//
// The decoded frame is never written to. A frame stays in the audio cache
// after it was queued and is queued again after a stop or a seek; changing
// it in place would convert it twice and turn it into noise.
class PELTO_API AVSampleConverter {
public:
    // The interleaved samples ready for output: either the frame's own
    // memory, when its layout already fits, or the scratch buffer.
    struct Block {
        const uint8_t* data = nullptr;
        int channels = 0;
        int bytesPerSample = 0;  // 1, 2 or 4 (float)
        int samples = 0;         // per channel
        int frameBytes() const { return channels * bytesPerSample; }
        int64_t bytes() const { return int64_t(frameBytes()) * samples; }
    };

    // Float mode (the output takes float and multichannel formats) keeps
    // float and converts 32-bit integers and doubles to float; otherwise
    // everything wider than 16 bits becomes 16-bit. Channels the output has
    // no format for are dropped, keeping the first two (front left and
    // right): every channel above two outside float mode, and counts
    // without a layout of their own (3, 5, more than 8) in float mode.
    // errNotSupported "Sound format is not supported : N" for the 64-bit
    // integer formats (N the FFmpeg format number).
    static Block convert(const AVFrame* frame, bool floatMode, std::vector<uint8_t>& scratch);

    // The channel count the output gets for `channels` input channels.
    static int outputChannels(int channels, bool floatMode);
    // One byte of silence for samples of that size: the mid value for
    // unsigned 8-bit, where zero is the loudest negative swing.
    static uint8_t silenceByte(int bytesPerSample) { return bytesPerSample == 1 ? 0x80 : 0x00; }
};

}  // namespace Pelto
