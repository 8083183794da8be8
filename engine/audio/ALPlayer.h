#pragma once

#include <cstdint>

#include "engine/audio/ALContext.h"
#include "engine/audio/ALDevice.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/time/Timer.h"

namespace Pelto::AL {

// The sound output of one movie: a context with one source on a device, the
// buffers queued on it and what they add up to. The audio player node
// drives it from the reader's thread; the movie sets its volume from host
// threads, so its state is guarded by the process-wide sound mutex, which
// every call into the library takes anyway.
//
// The operations are virtual so that a test can stand in for the output
// and see exactly what would have been played.
class PELTO_API Player {
public:
    enum State : int32_t {
        NoContext = 0,
        Initial = 1,  // source created, not yet played
        Playing = 2,
        Stopped = 3,
    };

    explicit Player(const Kolm::Ref<Device>& device);
    // Stops as stop() does; errors are dropped.
    virtual ~Player();

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Creates the context and its source; errObjectIsOpened when there is one.
    virtual void setupContext();
    // errObjectIsClosed without a context.
    Kolm::Ref<Context> context();
    virtual State state();
    // Creates the context when there is none; errObjectIsOpened once played.
    virtual void prepare();
    // Starts the source at offsetSeconds into its queue; errObjectIsOpened
    // while it plays.
    virtual void play(double offsetSeconds);
    // Stops, deletes the source with every buffer and zeroes the counters.
    virtual void stop();
    virtual void setSoundVolume(float volume);
    virtual void setSoundRate(float rate);
    // Queues `size` bytes of interleaved samples; frees what was played at
    // most once per sweep period.
    virtual void queueSoundBuffer(const SampleFormat& format, int frequency, const uint8_t* data, int size);
    // Frees the buffers played and returns the seconds queued and not heard
    // yet.
    virtual double sweepPlayedBuffers();
    double queuedTime() { return sweepPlayedBuffers(); }
    // Seconds played of the first buffer still queued; 0 without a context.
    virtual double currentBufferOffset();
    // errObjectIsClosed without a context.
    void releaseContext();

    const Kolm::Ref<Device>& device() const { return m_device; }
    uint32_t source();
    float volume();
    float rate();
    double queuedSeconds();
    double playedSeconds();
    int64_t queuedBytes();
    int64_t queuedCount();
    // Buffers queued and not swept yet.
    size_t bufferCount();

protected:
    // For stand-ins that never reach a device: the counters a real player
    // keeps.
    void xCount(const SampleFormat& format, int frequency, int size, uint32_t buffer);
    void xResetCounters();

private:
    Kolm::Ref<Device> m_device;
    Kolm::Ref<Context> m_context;
    uint32_t m_source = 0;
    float m_volume = 1.0f;
    float m_rate = 1.0f;
    BufferSeconds m_buffers;
    double m_queuedSeconds = 0.0;
    double m_playedSeconds = 0.0;
    int64_t m_queuedBytes = 0;
    int64_t m_queuedCount = 0;
    Kolm::Timer m_sweepTimer;
};

}  // namespace Pelto::AL
