#pragma once

#include <cstdint>
#include <map>

#include "engine/audio/ALDevice.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/threads/SyncMutex.h"

typedef struct ALCcontext_struct ALCcontext;

namespace Pelto::AL {

// A buffer format of the sound library, by its enum value.
class PELTO_API SampleFormat {
public:
    explicit SampleFormat(int32_t value = 0) : m_value(value) {}

    int32_t value() const { return m_value; }
    // Bits of one sample of one channel: 8, 16 or 32 (float).
    int sampleBits() const;
    int channelCount() const;

    bool operator==(const SampleFormat& other) const { return m_value == other.m_value; }

private:
    int32_t m_value;
};

// Buffer ids of a source's queue with the seconds of sound each holds.
using BufferSeconds = std::map<uint32_t, double>;

// A context of the sound library on one device, with the format probe. The
// library's current context is process-wide, so every call of every context
// runs under one mutex (zMutex) after making its own context current.
class PELTO_API Context {
public:
    explicit Context(const Kolm::Ref<Device>& device);
    virtual ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    static Kolm::Ref<Context> createALContext(const Kolm::Ref<Device>& device);
    // The process-wide mutex of every call into the sound library.
    static Kolm::syncMutexData& zMutex();

    // Under zMutex only.
    void makeCurrent();

    // Places the listener and creates the one streaming source; its id.
    uint32_t setup();
    // The format for interleaved samples of `channels` channels and `bits`
    // bits each; errNotSupported "Context::sampleFormat" when there is none.
    static SampleFormat sampleFormat(int channels, int bits);
    // The same from the process-wide table alone: 0 when no probe has found
    // that format.
    static int32_t formatValue(int channels, int bits);

    // The library's source state (AL_INITIAL, AL_PLAYING, ...).
    int32_t state(uint32_t source);
    void setSoundVolume(uint32_t source, float gain);
    void setSoundRate(uint32_t source, float pitch);
    // Seconds played of the first buffer still queued on the source.
    double currentBufferOffset(uint32_t source);
    // Unqueues and deletes what the source has finished playing, removes
    // those ids from `buffers` and returns the seconds they held.
    double sweepPlayedBuffers(uint32_t source, BufferSeconds& buffers);
    // A new buffer filled with `size` bytes and queued on the source.
    uint32_t queueSoundBuffer(uint32_t source, const SampleFormat& format, int frequency, const uint8_t* data,
                              int size);
    void play(uint32_t source, double offsetSeconds);
    void stop(uint32_t source);
    // Detaches and deletes the source and every buffer of `buffers`.
    void release(uint32_t source, const BufferSeconds& buffers);

    const Kolm::Ref<Device>& device() const { return m_device; }

private:
    // Locks zMutex and makes this context current for one operation.
    class Current;

    void xProbe();

    ALCcontext* m_context = nullptr;
    Kolm::Ref<Device> m_device;
};

}  // namespace Pelto::AL
