#pragma once

// Frames for the image writer tests: engine pictures filled with a pattern,
// and a host frame whose rows are padded, as a host's own memory may be.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/FrameInfo.h"
#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Ref.h"
#include "tests/engine/frames/MediaTools.h"

namespace WriterTools {

// A picture of any FFmpeg format with every byte set to `value`; engine
// pictures keep all planes in one buffer.
inline Kolm::Ref<Pelto::IFrame> filledFrame(AVPixelFormat format, int width, int height, uint8_t value) {
    Kolm::Ref<Pelto::AVPictureHolder> picture = Pelto::AVPictureHolder::factoryFrame(format, width, height, 1.0);
    std::memset(picture->data(0), value, size_t(av_image_get_buffer_size(format, width, height, 1)));
    return picture;
}

// A picture of a packed FFmpeg format whose bytes are `bytes`.
inline Kolm::Ref<Pelto::IFrame> frameOf(AVPixelFormat format, int width, int height, const std::vector<uint8_t>& bytes) {
    Kolm::Ref<Pelto::AVPictureHolder> picture = Pelto::AVPictureHolder::factoryFrame(format, width, height, 1.0);
    const size_t rowBytes = bytes.size() / size_t(height);
    for (int y = 0; y < height; ++y)
        std::memcpy(picture->data(0) + size_t(y) * size_t(picture->lineStripe(0)), bytes.data() + size_t(y) * rowBytes,
                    rowBytes);
    return picture;
}

// Smooth ramps with a little noise: something a lossy coder can keep close.
inline std::vector<uint8_t> ramp(int width, int height, int channels) {
    std::vector<uint8_t> bytes(size_t(width) * height * channels);
    uint32_t state = 7;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(size_t(y) * width + x) * channels];
            state = state * 1664525u + 1013904223u;
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 255 / (height - 1));
            p[2] = uint8_t(128 + (state >> 29));
            if (channels == 4) p[3] = uint8_t(x < width / 2 ? 255 : 64 + y);
        }
    return bytes;
}

// A frame in host memory whose rows are `padding` bytes longer than the
// pixels they hold; the padding is filled with a value no pixel has.
class PaddedFrame : public Pelto::FrameInfo, public virtual Pelto::IFrame {
public:
    PaddedFrame(const Pelto::FrameInfo& info, const std::vector<uint8_t>& packed, int padding)
        : Pelto::FrameInfo(info), m_stride(info.width() * info.channelCount() + padding) {
        m_bytes.assign(size_t(m_stride) * size_t(info.height()), 0xEE);
        const size_t rowBytes = size_t(info.width()) * size_t(info.channelCount());
        for (int y = 0; y < info.height(); ++y)
            std::memcpy(&m_bytes[size_t(y) * size_t(m_stride)], &packed[size_t(y) * rowBytes], rowBytes);
    }
    int lineStripe(int) const override { return m_stride; }
    const uint8_t* constData(int) const override { return m_bytes.data(); }
    uint8_t* data(int) override { return m_bytes.data(); }
    Kolm::Ref<Pelto::IFrame> resize(int, int, bool) const override { return {}; }
    Kolm::Ref<Pelto::IFrame> convert(Kolm::Ref<Pelto::IFrameInfo>) const override { return {}; }

private:
    int m_stride;
    std::vector<uint8_t> m_bytes;
};

// What ImageMagick's command line decodes from a written file, as packed
// 8-bit samples of the given map ("rgb" or "rgba").
inline std::vector<uint8_t> decoded(const MediaTools& tools, const std::string& name, const char* map) {
    const std::string out = name + ".decoded";
    if (tools.run("convert-im6.q16hdri '" + name + "' -depth 8 " + map + ":'" + out + "'") != 0) return {};
    return tools.read(out);
}

inline int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1 << 20;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

inline double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

}  // namespace WriterTools
