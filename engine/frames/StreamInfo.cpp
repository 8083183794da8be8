#include "engine/frames/StreamInfo.h"

#include <cmath>

#include "foundation/base/Error.h"

namespace Pelto {

namespace {

[[noreturn]] void unsupportedSoundFormat(int format) {
    throw Kolm::Error(Kolm::Error::Default,
                      Kolm::String(Kolm::LatinConst("Sound format (code %1) is not supported")).a(format, "d"));
}

}  // namespace

StreamInfo::StreamInfo(int streamType, int streamIndex, const Kolm::String& codecName, double bitRate,
                       double startTime, double duration, double rate, int64_t storedFrameCount)
    : m_streamType(streamType),
      m_streamIndex(streamIndex),
      m_codecName(codecName),
      m_bitRate(bitRate),
      m_startTime(startTime),
      m_duration(duration),
      m_rate(rate),
      m_storedFrameCount(storedFrameCount) {}

StreamInfo::StreamInfo(const StreamInfo& other) = default;
StreamInfo& StreamInfo::operator=(const StreamInfo& other) = default;
StreamInfo::~StreamInfo() = default;

int64_t StreamInfo::sampleCount() const {
    const double x = m_rate * m_duration + 0.5;
    // An unknown duration (-1), or a rate that gives no number, must not turn
    // into a negative or undefined count; nor may a stream without a rate
    // (0) claim to hold no frames.
    const bool computable = std::isfinite(x) && x >= 0.0 && x < 9.2e18 && m_duration >= 0.0 && m_rate > 0.0 &&
                            !m_facts.durationEstimated;
    if (m_storedFrameCount < 0) return computable ? int64_t(x) : -1;
    if (!computable) return m_storedFrameCount;
    const int64_t computed = int64_t(x);
    const int64_t difference = computed > m_storedFrameCount ? computed - m_storedFrameCount
                                                             : m_storedFrameCount - computed;
    // Containers often store a count that is off by one; trust it only then.
    return difference > 1 ? computed : m_storedFrameCount;
}

VideoStreamInfo::VideoStreamInfo(const StreamInfo& stream, const FrameInfo& frame)
    : StreamInfo(stream), FrameInfo(frame) {}

VideoStreamInfo::~VideoStreamInfo() = default;

ColorSpaceType VideoStreamInfo::colorSpaceType(const AVColorSpace& cs) {
    switch (int(cs)) {
        case 0: return CstRGB;              // rgb
        case 1: return CstBT709;            // bt709
        case 2: return CstUnspecified;      // unspecified
        case 3: return CstUnknown;          // reserved
        case 4: return CstFCC;              // fcc
        case 5: return CstBT470BG;          // bt470bg
        case 6: return CstSMPTE170M;        // smpte170m
        case 7: return CstSMPTE240M;        // smpte240m
        case 8: return CstUnknown;          // ycgco: no matrix of ours
        case 9: return CstBT2020NC;         // bt2020nc
        case 10: return CstBT2020C;         // bt2020c
        case 11: return CstSMPTE2085;       // smpte2085
        case 12: return CstChromaDerivedNC; // chroma-derived-nc
        case 13: return CstChromaDerivedC;  // chroma-derived-c
        case 14: return CstICtCp;           // ictcp
        default: return CstUnknown;
    }
}

AudioStreamInfo::AudioStreamInfo(const StreamInfo& stream, int channels, int sampleSize)
    : StreamInfo(stream), m_channels(channels), m_sampleSize(sampleSize) {}

AudioStreamInfo::~AudioStreamInfo() = default;

int AudioStreamInfo::audioSampleSize(const AVCodecParameters* parameters) {
    if (!parameters) throw Kolm::errInvalidArgument("AudioStreamInfo::audioSampleSize() !parameters");
    static const int kBytes[] = {1, 2, 4, 4, 8, 1, 2, 4, 4, 8};  // U8 .. DBLP
    const int format = parameters->format;
    if (format < 0 || format > 9) unsupportedSoundFormat(format);
    return kBytes[format];
}

AVSampleFormat AudioStreamInfo::fromSampleFormat(SampleFormat format) {
    if (int(format) < 0 || int(format) > 11) unsupportedSoundFormat(int(format));
    return AVSampleFormat(int(format));
}

}  // namespace Pelto
