#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/audio/ALDevice.h"
#include "engine/audio/ALPlayer.h"
#include "engine/frames/AVSoundResampler.h"
#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVCache.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// The end of a movie's sound branch. It keeps the decoded sound in a time
// cache, hands it to the sound library a little ahead of the controller's
// clock and keeps it in step with that clock: a block that would end before
// the clock is skipped, the start of a block that would sound late is cut,
// and silence goes before a block that would sound early. Everything runs
// in the reader's thread; only the output's volume is set from elsewhere.
//
// Every block is cached in one format: the one the decoder opened the stream
// with (below a decoder), else that of the first block. A source plays only
// buffers of the format it started with, so sound that changes its rate or
// channels mid-stream is resampled to it and plays on at its own pitch; a
// block that cannot be converted is dropped (the sound has a hole), never
// the movie.
class PELTO_API AVAudioPlayer : public AVFrameFilter, public AVCache {
public:
    class PELTO_API Entry : public AVCache::FrameEntry {
    public:
        Entry(double accessTime, double time, double duration, const Kolm::Ref<AVPictureHolder>& frame)
            : FrameEntry(accessTime, time, duration), frame(frame) {}
        Kolm::Ref<AVPictureHolder> frame;
        // Handed to the output (or skipped as too late) since the output
        // last started empty.
        bool queued = false;
    };

    // Which buffer formats the output is given.
    enum class OutputFormats : int32_t {
        // Float and multichannel when the device offers both, else 16-bit.
        DeviceFormats = 0,
        // The library's core formats only: 8 or 16 bits, mono or stereo.
        Stereo16 = 1,
    };

    AVAudioPlayer(AVNode* parent, const Kolm::Ref<AL::Device>& device, double cacheMin, double cacheMax);
    // With an output of the caller's (a stand-in in tests).
    AVAudioPlayer(AVNode* parent, std::unique_ptr<AL::Player> player, double cacheMin, double cacheMax);
    ~AVAudioPlayer() override;

    void onThreadStopping() override;
    void onStopRequest() override;
    void onFlushContext(double time) override;
    void onFinalPrepare() override;
    void onStartPlay() override;
    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;

    void doStartPlaying(bool start);
    void doStopPlaying();
    void doPlayTasks();
    // Hands the cached blocks due within cacheMax of the clock to the
    // output; the number handed over.
    int queueAL();
    void queueALBuffer(AL::Player& player, AVFrame* frame, double pts, double duration);

    AL::Player& player() { return *m_player; }
    bool isPlaying() const { return m_playing.load(std::memory_order_relaxed); }

    void setOutputFormats(OutputFormats formats) { m_formats.store(formats, std::memory_order_relaxed); }
    OutputFormats outputFormats() const { return m_formats.load(std::memory_order_relaxed); }
    // Whether the next block goes out as float (and multichannel).
    bool isFloatMode() const;
    // The format every cached block has (after the first block, or from the
    // decoder's stream).
    const AVSoundResampler& soundFormat() const { return m_format; }

private:
    Kolm::Ref<Controller> xClock() const;
    void xAnswer(FrameMsg& msg, const Kolm::Error& result);
    void xTraceAudio(int bits, const Kolm::String& text) const;
    // The block of msg in the cache's format; no frame when it cannot be
    // converted.
    AVSoundResampler::Block xInCacheFormat(const FrameMsg& msg);

    std::unique_ptr<AL::Player> m_player;
    AVSoundResampler m_format;
    // Set once a block was dropped as unconvertible: told once, not per block.
    bool m_toldDropped = false;
    std::atomic<bool> m_playing{false};
    std::atomic<OutputFormats> m_formats{OutputFormats::DeviceFormats};
    // Converted samples and silence: reused from block to block.
    std::vector<uint8_t> m_scratch;
    std::vector<uint8_t> m_silence;
    // Set while an output that starts empty waits for its first block:
    // that one is fitted to the clock to the sample, since nothing queued
    // before it can absorb a start a block off.
    bool m_fitNextBlock = false;
};

}  // namespace Pelto
