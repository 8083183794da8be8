#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "engine/frames/FrameInfo.h"
#include "engine/interface/IStreamFacts.h"
#include "engine/interface/IStreamInfo.h"
#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Pelto {

// The exact facts of a stream that the main description rounds or leaves
// out; see IStreamFacts.
struct PELTO_API StreamFacts {
    int frameRateNum = 0;
    int frameRateDen = 1;
    Kolm::String codecShortName;
    Kolm::String pixelFormatName;
    Kolm::String sampleFormatName;
    Kolm::String channelLayoutName;
    int sampleAspectNum = 0;
    int sampleAspectDen = 1;
    bool durationEstimated = false;
};

// Description of one stream of a container, filled once when the file is
// opened and then only read.
class PELTO_API StreamInfo : public virtual IStreamInfo, public virtual IStreamFacts {
public:
    StreamInfo() = default;
    StreamInfo(int streamType, int streamIndex, const Kolm::String& codecName, double bitRate, double startTime,
               double duration, double rate, int64_t storedFrameCount);
    StreamInfo(const StreamInfo& other);
    StreamInfo& operator=(const StreamInfo& other);
    ~StreamInfo() override;

    int streamType() const override { return m_streamType; }
    Kolm::String codecName() const override { return m_codecName; }
    double bitRate() const override { return m_bitRate; }
    double rate() const override { return m_rate; }
    double startTime() const override { return m_startTime; }
    double duration() const override { return m_duration; }
    // Frames (or samples) from rate x duration; the container's stored count
    // when it agrees within one. -1 when neither is known, and when the
    // duration is only an estimate.
    int64_t sampleCount() const override;
    int streamIndex() const override { return m_streamIndex; }

    int64_t storedFrameCount() const { return m_storedFrameCount; }

    int frameRateNum() const override { return m_facts.frameRateNum; }
    int frameRateDen() const override { return m_facts.frameRateDen; }
    Kolm::String codecShortName() const override { return m_facts.codecShortName; }
    Kolm::String pixelFormatName() const override { return m_facts.pixelFormatName; }
    Kolm::String sampleFormatName() const override { return m_facts.sampleFormatName; }
    Kolm::String channelLayoutName() const override { return m_facts.channelLayoutName; }
    int sampleAspectNum() const override { return m_facts.sampleAspectNum; }
    int sampleAspectDen() const override { return m_facts.sampleAspectDen; }
    bool durationEstimated() const override { return m_facts.durationEstimated; }

    const StreamFacts& facts() const { return m_facts; }
    void setFacts(const StreamFacts& facts) { m_facts = facts; }

private:
    int32_t m_streamType = Video;
    int32_t m_streamIndex = -1;
    Kolm::String m_codecName;
    double m_bitRate = 0.0;
    double m_startTime = 0.0;
    double m_duration = -1.0;
    double m_rate = 0.0;
    int64_t m_storedFrameCount = -1;
    StreamFacts m_facts;
};

// A video stream: the stream plus the description of its decoded pictures.
class PELTO_API VideoStreamInfo : public StreamInfo, public FrameInfo, public virtual IVideoStreamInfo {
public:
    VideoStreamInfo(const StreamInfo& stream, const FrameInfo& frame);
    ~VideoStreamInfo() override;

    int pictureWidth() const override { return FrameInfo::width(); }
    int pictureHeight() const override { return FrameInfo::height(); }

    // FFmpeg's colour-space tag as the engine's colour matrix.
    static ColorSpaceType colorSpaceType(const AVColorSpace& cs);
};

// An audio stream: the stream plus the codec's channel count and sample size.
class PELTO_API AudioStreamInfo : public StreamInfo, public virtual IAudioStreamInfo {
public:
    AudioStreamInfo(const StreamInfo& stream, int channels, int sampleSize);
    ~AudioStreamInfo() override;

    int channels() const override { return m_channels; }
    int sampleSize() const override { return m_sampleSize; }

    // Bytes per sample of the codec parameters' sample format; the 64-bit
    // formats are refused because nothing downstream can play them.
    static int audioSampleSize(const AVCodecParameters* parameters);
    static AVSampleFormat fromSampleFormat(SampleFormat format);

private:
    int32_t m_channels = 0;
    int32_t m_sampleSize = 0;
};

}  // namespace Pelto
