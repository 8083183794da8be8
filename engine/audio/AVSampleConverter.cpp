/*
 * Converts one decoded FFmpeg sound frame into interleaved samples for the sound library, only
 * reading the frame. convert checks the frame, maps planar and packed sample formats onto one
 * packed format, and picks the channel count through outputChannels and the sample size from float
 * mode. A frame whose layout already fits is returned as its own memory. Any other frame is
 * written into the caller's scratch buffer by convertSamples, which reads each sample through
 * sampleAt.
 */
#include "engine/audio/AVSampleConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

// Float samples are nominally within [-1, 1] but decoders overshoot; beyond
// the range the product would leave int16 and wrap to the opposite sign, a
// loud click. NaN becomes silence.
int16_t floatTo16(double sample) {
    // Worked: 1.5 is clamped to 1.0 and gives 32767, and -1.0 gives -32767, so -32768 never comes
    // out.
    if (!(sample >= -1.0)) sample = sample < -1.0 ? -1.0 : 0.0;
    if (sample > 1.0) sample = 1.0;
    return static_cast<int16_t>(sample * 32767.0);
}

// Channel c of sample s, whether the frame is planar or packed.
template <class In>
In sampleAt(const AVFrame* frame, bool planar, int channels, int s, int c) {
    // Planar frames keep one plane per channel in extended_data[c]. Packed frames interleave all
    // channels in plane 0, so channel c of sample s sits at s * channels + c, computed in 64 bits.
    if (planar) return reinterpret_cast<const In*>(frame->extended_data[c])[s];
    return reinterpret_cast<const In*>(frame->extended_data[0])[int64_t(s) * channels + c];
}

template <class In, class Out, class F>
void convertSamples(const AVFrame* frame, bool planar, int inChannels, int outChannels, uint8_t* target, F convert) {
    // Writes nb_samples times outChannels values, so target must hold that many. Reading only
    // channels below outChannels is what drops the rest.
    Out* out = reinterpret_cast<Out*>(target);
    for (int s = 0; s < frame->nb_samples; ++s)
        for (int c = 0; c < outChannels; ++c) *out++ = convert(sampleAt<In>(frame, planar, inChannels, s, c));
}

}  // namespace

int AVSampleConverter::outputChannels(int channels, bool floatMode) {
    // Worked: 6 channels stay 6 in float mode and become 2 outside it; 5 channels become 2 in
    // either mode; mono stays mono.
    if (channels <= 2) return channels;
    if (floatMode && (channels == 4 || channels == 6 || channels == 7 || channels == 8)) return channels;
    return 2;
}

AVSampleConverter::Block AVSampleConverter::convert(const AVFrame* frame, bool floatMode,
                                                    std::vector<uint8_t>& scratch) {
    if (!frame) throw Kolm::errInvalidArgument("AVSampleConverter::convert: no frame");
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->nb_samples < 0 || !frame->extended_data)
        throw Kolm::errInvalidArgument("AVSampleConverter::convert: frame without sound");
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // FLTP maps to FLT, S16P to S16 and so on, so one switch on the packed format covers both
    // layouts, while planar tells sampleAt where to read.
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);

    Block block;
    block.samples = frame->nb_samples;
    block.channels = outputChannels(channels, floatMode);
    switch (packed) {
        case AV_SAMPLE_FMT_U8: block.bytesPerSample = 1; break;
        case AV_SAMPLE_FMT_S16: block.bytesPerSample = 2; break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL: block.bytesPerSample = floatMode ? 4 : 2; break;
        default:
            throw Kolm::errNotSupported(Kolm::String("Sound format is not supported : %1").a(int(format)));
    }
    // A frame with no samples stops here; bytes() is zero for it.
    if (block.samples == 0) {
        block.data = scratch.data();
        return block;
    }

    // Samples already laid out as the output wants them are played from
    // the frame itself: nothing is written, so no copy is needed.
    const bool kept = packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 ||
                      (packed == AV_SAMPLE_FMT_FLT && floatMode);
    // Mono planar has a single plane laid out as packed, so it is kept. Stereo S16P is not kept
    // and is interleaved into scratch.
    if (kept && (!planar || channels == 1) && block.channels == channels) {
        block.data = frame->extended_data[0];
        return block;
    }

    // Worked: 1024 samples of stereo 16-bit need 1024 * 2 * 2 = 4096 bytes. Resizing may move the
    // buffer, so a block taken earlier from the same scratch no longer holds valid data.
    scratch.resize(size_t(block.bytes()));
    uint8_t* out = scratch.data();
    const int outCh = block.channels;
    switch (packed) {
        case AV_SAMPLE_FMT_U8:
            convertSamples<uint8_t, uint8_t>(frame, planar, channels, outCh, out, [](uint8_t v) { return v; });
            break;
        case AV_SAMPLE_FMT_S16:
            convertSamples<int16_t, int16_t>(frame, planar, channels, outCh, out, [](int16_t v) { return v; });
            break;
        // Integer to float divides by 2^31, so INT32_MIN becomes exactly -1.0. Integer to 16 bits
        // keeps the top 16 bits, so 0x7FFF0000 becomes 32767.
        case AV_SAMPLE_FMT_S32:
            if (floatMode)
                convertSamples<int32_t, float>(frame, planar, channels, outCh, out,
                                               [](int32_t v) { return float(double(v) * (1.0 / 2147483648.0)); });
            else
                convertSamples<int32_t, int16_t>(frame, planar, channels, outCh, out,
                                                 [](int32_t v) { return int16_t(v >> 16); });
            break;
        case AV_SAMPLE_FMT_FLT:
            if (floatMode)
                convertSamples<float, float>(frame, planar, channels, outCh, out, [](float v) { return v; });
            else
                convertSamples<float, int16_t>(frame, planar, channels, outCh, out,
                                               [](float v) { return floatTo16(v); });
            break;
        case AV_SAMPLE_FMT_DBL:
            if (floatMode)
                convertSamples<double, float>(frame, planar, channels, outCh, out, [](double v) { return float(v); });
            else
                convertSamples<double, int16_t>(frame, planar, channels, outCh, out,
                                                [](double v) { return floatTo16(v); });
            break;
        default: break;  // refused above
    }
    block.data = scratch.data();
    return block;
}

}  // namespace Pelto
