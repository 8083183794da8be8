/*
 * Drives one Context and its single source for playback, and keeps an account of the buffers
 * queued on it. queueSoundBuffer passes the data to the context and records each buffer's seconds
 * in m_buffers through xCount. sweepPlayedBuffers moves the seconds of finished buffers into
 * m_playedSeconds, and stop with releaseContext tears everything down. Each method takes Hold
 * first, so the bookkeeping and the library calls form one critical section. The source moves from
 * NoContext through Initial and Playing to Stopped, and stop returns it to NoContext.
 */
#include "engine/audio/ALPlayer.h"

#include <AL/al.h>

#include "engine/pipeline/StaticParams.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"
#include "foundation/threads/SyncMutex.h"

namespace Pelto::AL {

namespace {

// Every operation holds the process-wide sound mutex: recursive, and taken
// by each call into the library anyway, so it adds no lock order of its own.
class Hold {
public:
    Hold() : m_hold(Context::zMutex()) {}

private:
    Kolm::MutexLocker m_hold;
};

}  // namespace

Player::Player(const Kolm::Ref<Device>& device)
    : m_device(device), m_sweepTimer(StaticParams::sweepAudioQueueTime) {}

Player::~Player() {
    try {
        // The qualified call runs this class's stop; during destruction an override in a derived
        // class would not be reached anyway.
        Player::stop();
    } catch (const Kolm::Error&) {
        // The source and buffers go with the context in any case.
    }
}

void Player::setupContext() {
    Hold hold;
    if (m_context) throw Kolm::errObjectIsOpened("Player::setupContext");
    if (!m_device) throw Kolm::errObjectIsClosed("Player::setupContext: no device");
    const int64_t started = Kolm::Timer::tick();
    try {
        m_context = Context::createALContext(m_device);
        // Volume and rate set while there was no context are applied to the new source here.
        m_source = m_context->setup();
        m_context->setSoundVolume(m_source, m_volume);
        m_context->setSoundRate(m_source, m_rate);
    } catch (const Kolm::Error&) {
        // Destroying the context takes its source along.
        m_context = Kolm::Ref<Context>();
        m_source = 0;
        throw;
    }
    // The sweep period is counted from context creation.
    m_sweepTimer.mark();
    Kolm::printDebug(2, Kolm::String("OpenAL context created in %1 msec")
                            .a(Kolm::Timer::ticksToSec(Kolm::Timer::tick() - started) * 1000.0, ".6g"));
}

Kolm::Ref<Context> Player::context() {
    Hold hold;
    if (!m_context) throw Kolm::errObjectIsClosed("Player::context() !zContext");
    return m_context;
}

Player::State Player::state() {
    Hold hold;
    if (!m_context) return NoContext;
    // Any state other than the three listed, such as a paused source, throws.
    switch (m_context->state(m_source)) {
        case AL_INITIAL: return Initial;
        case AL_PLAYING: return Playing;
        case AL_STOPPED: return Stopped;
        default: throw Kolm::errInvalidArgument("Player::state");
    }
}

void Player::prepare() {
    Hold hold;
    switch (state()) {
        case NoContext: setupContext(); break;
        case Initial: break;
        default: throw Kolm::errObjectIsOpened("Player::prepare()");
    }
}

void Player::play(double offsetSeconds) {
    Hold hold;
    State current = state();
    if (current == NoContext) {
        prepare();
        current = state();
    }
    if (current == Playing) throw Kolm::errObjectIsOpened("Player::play()");
    // A source that ran dry still holds the buffers it played, and playing
    // it again starts from the first of them: they go first, so that a
    // restart never repeats what was heard.
    if (current == Stopped) sweepPlayedBuffers();
    m_context->play(m_source, offsetSeconds);
}

void Player::stop() {
    Hold hold;
    const State current = state();
    if (current == NoContext) return;
    // The counters start afresh even if the library fails below: the
    // context is dropped either way.
    xResetCounters();
    // Only a playing source needs an explicit stop; release stops the source anyway before
    // detaching its buffers.
    if (current == Playing) {
        try {
            m_context->stop(m_source);
        } catch (const Kolm::Error&) {
            releaseContext();
            throw;
        }
    }
    releaseContext();
}

void Player::releaseContext() {
    Hold hold;
    if (!m_context) throw Kolm::errObjectIsClosed("Player::releaseContext() !zContext");
    // Members are cleared before release runs, so even if it throws the player is left in
    // NoContext; the local copies keep the context alive until release returns.
    const Kolm::Ref<Context> context = m_context;
    const uint32_t source = m_source;
    const BufferSeconds buffers = m_buffers;
    m_context = Kolm::Ref<Context>();
    m_source = 0;
    m_buffers.clear();
    context->release(source, buffers);
}

void Player::setSoundVolume(float volume) {
    Hold hold;
    m_volume = volume;
    if (m_context) m_context->setSoundVolume(m_source, volume);
}

void Player::setSoundRate(float rate) {
    Hold hold;
    m_rate = rate;
    if (m_context) m_context->setSoundRate(m_source, rate);
}

void Player::queueSoundBuffer(const SampleFormat& format, int frequency, const uint8_t* data, int size) {
    Hold hold;
    if (!m_context) throw Kolm::errObjectIsClosed("Player::queueSoundBuffer() !zContext");
    // Sweeps at most once per timer period rather than on every queued buffer.
    if (m_sweepTimer.isTime(m_sweepTimer.period())) sweepPlayedBuffers();
    const uint32_t buffer = m_context->queueSoundBuffer(m_source, format, frequency, data, size);
    // Counting happens only after queueing succeeded, so a failed queue leaves the counters
    // unchanged.
    xCount(format, frequency, size, buffer);
}

void Player::xCount(const SampleFormat& format, int frequency, int size, uint32_t buffer) {
    Hold hold;
    // One frame holds all channels. For example, stereo 16-bit is 32 bits per frame, so 4096 bytes
    // give 1024 frames, which at 44100 Hz is about 0.0232 s. An unknown format throws here.
    const int64_t frameBits = int64_t(format.channelCount()) * format.sampleBits();
    const int64_t samples = int64_t(size) * 8 / frameBits;
    const double seconds = frequency > 0 ? double(samples) / frequency : 0.0;
    m_queuedSeconds += seconds;
    m_queuedBytes += size;
    m_queuedCount += 1;
    // try_emplace keeps an existing entry if a buffer id is reused.
    m_buffers.try_emplace(buffer, seconds);
}

void Player::xResetCounters() {
    Hold hold;
    // m_buffers is left as it is here; releaseContext clears it.
    m_queuedSeconds = 0.0;
    m_playedSeconds = 0.0;
    m_queuedBytes = 0;
    m_queuedCount = 0;
}

double Player::sweepPlayedBuffers() {
    Hold hold;
    if (!m_context) throw Kolm::errObjectIsClosed("Player::sweepPlayedBuffers() !zContext");
    m_playedSeconds += m_context->sweepPlayedBuffers(m_source, m_buffers);
    double queued = 0.0;
    for (const auto& [buffer, seconds] : m_buffers) queued += seconds;
    // For example, two unplayed buffers of 0.5 s each, with 0.2 s played of the first, give 0.8 s
    // still to be heard.
    return queued - currentBufferOffset();
}

double Player::currentBufferOffset() {
    Hold hold;
    return m_context ? m_context->currentBufferOffset(m_source) : 0.0;
}

uint32_t Player::source() {
    Hold hold;
    return m_source;
}

float Player::volume() {
    Hold hold;
    return m_volume;
}

float Player::rate() {
    Hold hold;
    return m_rate;
}

double Player::queuedSeconds() {
    Hold hold;
    return m_queuedSeconds;
}

double Player::playedSeconds() {
    Hold hold;
    return m_playedSeconds;
}

int64_t Player::queuedBytes() {
    Hold hold;
    return m_queuedBytes;
}

int64_t Player::queuedCount() {
    Hold hold;
    return m_queuedCount;
}

size_t Player::bufferCount() {
    Hold hold;
    return m_buffers.size();
}

}  // namespace Pelto::AL
