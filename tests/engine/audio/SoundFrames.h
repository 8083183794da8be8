#pragma once

// Small synthetic sound frames for the audio tests: every sample value is
// chosen by the test, in any sample format, packed or planar.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "foundation/base/Ref.h"

namespace SoundFrames {

// A frame holder of `samples` samples per channel, value(s, c) at sample s
// of channel c, stored as the format's own type.
inline Kolm::Ref<Pelto::AVPictureHolder> makeFrame(AVSampleFormat format, int channels, int samples, int rate,
                                                   const std::function<double(int, int)>& value) {
    Kolm::Ref<Pelto::AVPictureHolder> holder = Pelto::AVFrameHolder::factoryBlankFrame();
    AVFrame* frame = holder->frame();
    frame->format = format;
    frame->nb_samples = samples;
    frame->sample_rate = rate;
    av_channel_layout_default(&frame->ch_layout, channels);
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("av_frame_get_buffer");
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    for (int s = 0; s < samples; ++s) {
        for (int c = 0; c < channels; ++c) {
            uint8_t* base = planar ? frame->extended_data[c] : frame->extended_data[0];
            const int64_t i = planar ? s : int64_t(s) * channels + c;
            const double v = value(s, c);
            switch (packed) {
                case AV_SAMPLE_FMT_U8: reinterpret_cast<uint8_t*>(base)[i] = uint8_t(v); break;
                case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(base)[i] = int16_t(v); break;
                case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t*>(base)[i] = int32_t(v); break;
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(base)[i] = float(v); break;
                case AV_SAMPLE_FMT_DBL: reinterpret_cast<double*>(base)[i] = v; break;
                case AV_SAMPLE_FMT_S64: reinterpret_cast<int64_t*>(base)[i] = int64_t(v); break;
                default: throw std::runtime_error("makeFrame: format");
            }
        }
    }
    return holder;
}

// Every byte of a frame's sample planes, to see whether anything wrote to it.
inline std::vector<uint8_t> frameBytes(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    const AVSampleFormat format = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int planes = planar ? channels : 1;
    const size_t planeBytes = size_t(frame->nb_samples) * size_t(av_get_bytes_per_sample(format)) *
                              size_t(planar ? 1 : channels);
    std::vector<uint8_t> out;
    for (int p = 0; p < planes; ++p)
        out.insert(out.end(), frame->extended_data[p], frame->extended_data[p] + planeBytes);
    return out;
}

// Interleaved int16 values from raw bytes.
inline std::vector<int16_t> asInt16(const uint8_t* data, size_t bytes) {
    std::vector<int16_t> out(bytes / 2);
    std::memcpy(out.data(), data, out.size() * 2);
    return out;
}

}  // namespace SoundFrames
