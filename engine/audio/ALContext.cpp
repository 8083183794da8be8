/*
 * Wraps one sound-library context and the sources and buffers played through it. The constructor
 * makes the context current and probes which extension sample formats the library offers. It
 * stores their enum values in a process-wide atomic table, which SampleFormat and the static
 * format lookups read back. Every per-source operation builds a Current guard that locks the
 * shared sound mutex and makes this context current, then turns any pending library error into an
 * exception through alCheck. Callers own the source and buffer ids: setup creates the source,
 * queueSoundBuffer adds buffers, sweepPlayedBuffers deletes played ones and release frees the rest
 * with the source.
 */
#include "engine/audio/ALContext.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <atomic>

#include "engine/audio/ALContextLock.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"

namespace Pelto::AL {

namespace {

// The formats that only an extension provides, by channel count and bits.
// Their enum values are known only after a context asked the library for
// them, and every context may read what any context found, so the values
// are process-wide atomics (0: not found).
struct ExtensionFormat {
    int channels;
    int bits;
    const char* name;
};

// The entries are grouped by extension, the two float formats first and the multichannel ones
// after, and xProbe relies on that order through kFloatFormats.
constexpr ExtensionFormat gl_arrExtensionFormats[] = {
    {1, 32, "AL_FORMAT_MONO_FLOAT32"}, {2, 32, "AL_FORMAT_STEREO_FLOAT32"},
    {4, 8, "AL_FORMAT_QUAD8"},         {4, 16, "AL_FORMAT_QUAD16"},
    {4, 32, "AL_FORMAT_QUAD32"},       {6, 8, "AL_FORMAT_51CHN8"},
    {6, 16, "AL_FORMAT_51CHN16"},      {6, 32, "AL_FORMAT_51CHN32"},
    {7, 8, "AL_FORMAT_61CHN8"},        {7, 16, "AL_FORMAT_61CHN16"},
    {7, 32, "AL_FORMAT_61CHN32"},      {8, 8, "AL_FORMAT_71CHN8"},
    {8, 16, "AL_FORMAT_71CHN16"},      {8, 32, "AL_FORMAT_71CHN32"},
};
// Derived from the table itself, so adding an entry needs no other change; with the entries shown
// it is 14.
constexpr int kExtensionFormats = sizeof gl_arrExtensionFormats / sizeof gl_arrExtensionFormats[0];
constexpr int kFloatFormats = 2;  // the first two entries: AL_EXT_FLOAT32

// Indexed like gl_arrExtensionFormats. As a static it starts zero-initialised, so a slot that no
// probe has filled reads 0.
std::atomic<int32_t> gl_arrFormatCode[kExtensionFormats];

// Formats every implementation has, so they need no probe; any other pair gives 0, e.g. (1, 32),
// and callers then fall back to the table.
int32_t coreFormat(int channels, int bits) {
    if (channels == 1 && bits == 8) return AL_FORMAT_MONO8;
    if (channels == 1 && bits == 16) return AL_FORMAT_MONO16;
    if (channels == 2 && bits == 8) return AL_FORMAT_STEREO8;
    if (channels == 2 && bits == 16) return AL_FORMAT_STEREO16;
    return 0;
}

// The table entry of a known format value; -1 for the core formats and for
// values no probe found.
int extensionIndex(int32_t value) {
    // 0 is what every unfilled slot holds, so it must not be allowed to match one.
    if (value == 0) return -1;
    for (int i = 0; i < kExtensionFormats; ++i)
        if (gl_arrFormatCode[i].load(std::memory_order_relaxed) == value) return i;
    return -1;
}

const Kolm::String kNoText;

}  // namespace

// ---------------------------------------------------------------------------
// SampleFormat

int SampleFormat::sampleBits() const {
    // Core values are answered directly; an extension value is looked up in the probed table, e.g.
    // the value stored for AL_FORMAT_QUAD16 yields 16.
    switch (m_value) {
        case AL_FORMAT_MONO8:
        case AL_FORMAT_STEREO8: return 8;
        case AL_FORMAT_MONO16:
        case AL_FORMAT_STEREO16: return 16;
        default: break;
    }
    const int i = extensionIndex(m_value);
    // Reached for a default-constructed SampleFormat (value 0) and for any value no probe has
    // stored.
    if (i < 0) {
        Kolm::errInvalidArgument error;
        error << "Player::sampleSize";
        throw error;
    }
    return gl_arrExtensionFormats[i].bits;
}

int SampleFormat::channelCount() const {
    switch (m_value) {
        case AL_FORMAT_MONO8:
        case AL_FORMAT_MONO16: return 1;
        case AL_FORMAT_STEREO8:
        case AL_FORMAT_STEREO16: return 2;
        default: break;
    }
    // The same lookup as sampleBits; a value stored for AL_FORMAT_51CHN16 yields 6.
    const int i = extensionIndex(m_value);
    if (i < 0) throw Kolm::errInvalidArgument("Player::channelCount");
    return gl_arrExtensionFormats[i].channels;
}

// ---------------------------------------------------------------------------
// Context

class Context::Current {
public:
    // The lock is taken in the member initialiser, before the body runs, so switching the
    // process-wide current context always happens under the mutex; the lock is released when the
    // guard goes out of scope, while the context stays current.
    explicit Current(Context& context) : m_hold(zMutex()) { context.makeCurrent(); }

private:
    Kolm::MutexLocker m_hold;
};

Kolm::syncMutexData& Context::zMutex() { return *contextMutex(); }

Context::Context(const Kolm::Ref<Device>& device) : m_device(device) {
    if (!device) throw Kolm::errInvalidArgument("Context: no device");
    // Held across creation and probing, so no other context can become current in between.
    Kolm::MutexLocker hold(zMutex());
    m_context = alcCreateContext(device->handle(), nullptr);
    // Checked before the null test so that a library error is reported with its own code rather
    // than the generic failure.
    device->alcCheck("alcCreateContext");
    if (!m_context) throw Kolm::errGeneralSystemFailure("alcCreateContext");
    try {
        alcMakeContextCurrent(m_context);
        device->alcCheck("alcMakeContextCurrent");
        // A fresh context starts clean; whatever a previous one left
        // pending is no error of ours.
        alGetError();
        const char* version = alGetString(AL_VERSION);
        const char* extensions = alGetString(AL_EXTENSIONS);
        Kolm::printDebug(3, Kolm::String("OpenAL version: %1").a(version ? version : ""));
        Kolm::printDebug(3, Kolm::String("OpenAL extensions: %1").a(extensions ? extensions : ""));
        // Needs this context current, because extension and enum queries answer for the current
        // context.
        xProbe();
        // Playback positions are read as seconds into the queue.
        if (!alIsExtensionPresent("AL_EXT_OFFSET")) throw Kolm::errNotSupported("AL_EXT_OFFSET is not supported");
    } catch (...) {
        // It is unbound before it is destroyed, and the device's error state is read afterwards so
        // that errors raised by the cleanup neither replace the exception being rethrown nor fail
        // a later alcCheck.
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(m_context);
        alcGetError(device->handle());
        throw;
    }
}

Context::~Context() {
    try {
        Kolm::MutexLocker hold(zMutex());
        // This clears whichever context is current, not only this one; another context recovers
        // because each of its operations calls makeCurrent.
        alcMakeContextCurrent(nullptr);
        m_device->alcCheck("alcMakeContextCurrent(0)");
        alcDestroyContext(m_context);
        m_device->alcCheck("alcDestroyContext");
    } catch (const Kolm::Error&) {
        // Nobody is left to tell; the device closes all the same.
    }
}

Kolm::Ref<Context> Context::createALContext(const Kolm::Ref<Device>& device) {
    return Kolm::Ref<Context>(new Context(device));
}

void Context::makeCurrent() {
    // Skips the switch and its error check when this context is already current, which is the
    // common case between consecutive operations.
    if (alcGetCurrentContext() == m_context) return;
    alcMakeContextCurrent(m_context);
    m_device->alcCheck("alcMakeContextCurrent");
}

// Only the extensions reported present are queried. A slot is never cleared here, so a format
// found by any earlier context's probe stays available.
void Context::xProbe() {
    const bool floats = alIsExtensionPresent("AL_EXT_FLOAT32");
    const bool multi = alIsExtensionPresent("AL_EXT_MCFORMATS");
    for (int i = 0; i < kExtensionFormats; ++i) {
        if (!(i < kFloatFormats ? floats : multi)) continue;
        gl_arrFormatCode[i].store(alGetEnumValue(gl_arrExtensionFormats[i].name), std::memory_order_relaxed);
    }
    // Clears any error left by the queries, so the first alCheck after the probe does not fail on
    // it.
    alGetError();
}

// Core formats first, then the table; a pair such as (3, 16), or an extension format no probe has
// found, gives 0.
int32_t Context::formatValue(int channels, int bits) {
    if (const int32_t core = coreFormat(channels, bits)) return core;
    for (int i = 0; i < kExtensionFormats; ++i)
        if (gl_arrExtensionFormats[i].channels == channels && gl_arrExtensionFormats[i].bits == bits)
            return gl_arrFormatCode[i].load(std::memory_order_relaxed);
    return 0;
}

SampleFormat Context::sampleFormat(int channels, int bits) {
    const int32_t value = formatValue(channels, bits);
    if (value == 0) throw Kolm::errNotSupported("Context::sampleFormat");
    return SampleFormat(value);
}

uint32_t Context::setup() {
    Current current(*this);
    // The listener faces +z with +y as up: the first three values are the facing vector, the last
    // three the up vector.
    const ALfloat orientation[6] = {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
    alListener3f(AL_POSITION, 0.0f, 0.0f, 0.0f);
    alCheck(kNoText);
    alListenerfv(AL_ORIENTATION, orientation);
    alCheck(kNoText);
    ALuint source = 0;
    alGenSources(1, &source);
    alCheck(kNoText);
    // If configuring the new source fails, the source is deleted and that cleanup's own error is
    // cleared, so no unowned source is left behind.
    try {
        alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
        alCheck(kNoText);
        // One source at the listener: no distance attenuation.
        alSourcef(source, AL_ROLLOFF_FACTOR, 0.0f);
        alCheck(kNoText);
    } catch (...) {
        alDeleteSources(1, &source);
        alGetError();
        throw;
    }
    return source;
}

int32_t Context::state(uint32_t source) {
    Current current(*this);
    ALint state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    alCheck("alGetSourcei(m_nSourceID, AL_SOURCE_STATE, &enState)");
    return state;
}

void Context::setSoundVolume(uint32_t source, float gain) {
    Current current(*this);
    alSourcef(source, AL_GAIN, gain);
    alCheck("alSourcef(m_nSourceID, AL_GAIN, fVolume * fAmpFactor)");
}

void Context::setSoundRate(uint32_t source, float pitch) {
    Current current(*this);
    alSourcef(source, AL_PITCH, pitch);
    alCheck("alSourcef(m_nSourceID, AL_PITCH, fRate)");
}

double Context::currentBufferOffset(uint32_t source) {
    Current current(*this);
    ALfloat offset = 0.0f;
    alGetSourcef(source, AL_SEC_OFFSET, &offset);
    alCheck("alGetSourcef(m_nSourceID, AL_SEC_OFFSET, &ofs)");
    return offset;
}

// The processed count is read once. Each buffer is then unqueued, oldest first, and deleted at
// once. Ids that are missing from `buffers` are still deleted but add no seconds. For example,
// with 3 processed buffers of which 2 are in the map at 0.5 s each, the call returns 1.0 and the
// map loses those 2 entries.
double Context::sweepPlayedBuffers(uint32_t source, BufferSeconds& buffers) {
    Current current(*this);
    const char* const countText = "tSourcei(m_nSourceID, AL_BUFFERS_QUEUED, &noBuffers)";
    ALint processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    alCheck(countText);
    double seconds = 0.0;
    for (ALint i = 0; i < processed; ++i) {
        ALuint buffer = 0;
        alSourceUnqueueBuffers(source, 1, &buffer);
        alCheck("alSourceUnqueueBuffers");
        alDeleteBuffers(1, &buffer);
        alCheck("alDeleteBuffers");
        const auto it = buffers.find(buffer);
        if (it == buffers.end()) continue;
        seconds += it->second;
        buffers.erase(it);
    }
    ALint queued = 0;
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    alCheck(countText);
    return seconds;
}

uint32_t Context::queueSoundBuffer(uint32_t source, const SampleFormat& format, int frequency, const uint8_t* data,
                                   int size) {
    Current current(*this);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alCheck("alGenBuffers(1, &nBufferID)");
    try {
        // `size` is in bytes and `frequency` in samples per second.
        alBufferData(buffer, format.value(), data, size, frequency);
        alCheck("alBufferData");
        alSourceQueueBuffers(source, 1, &buffer);
        alCheck("alSourceQueueBuffers");
    } catch (...) {
        // A buffer that never made it into the queue has no other owner.
        alDeleteBuffers(1, &buffer);
        alGetError();
        throw;
    }
    return buffer;
}

void Context::play(uint32_t source, double offsetSeconds) {
    Current current(*this);
    // The start position is set before playing and is narrowed to the library's float.
    alSourcef(source, AL_SEC_OFFSET, static_cast<ALfloat>(offsetSeconds));
    alCheck("alSourcef(m_nSourceID, AL_SEC_OFFSET, ofs)");
    alSourcePlay(source);
    alCheck("alSourcePlay(m_nSourceID)");
}

void Context::stop(uint32_t source) {
    Current current(*this);
    alSourceStop(source);
    alCheck("alSourceStop(m_nSourceID)");
}

void Context::release(uint32_t source, const BufferSeconds& buffers) {
    Current current(*this);
    // Every step is tried even after one failed, so that nothing is left
    // behind; the first failure is reported.
    Kolm::Error first;
    // Turns each step's error into a record instead of an exception; code 0 means nothing has been
    // recorded yet.
    auto check = [&first]() {
        try {
            alCheck(kNoText);
        } catch (const Kolm::Error& error) {
            if (first.code() == 0) first = error;
        }
    };
    // Buffers can be detached only from a source that is not playing.
    alSourceStop(source);
    check();
    // Setting the buffer to 0 detaches every queued buffer, which lets them be deleted below.
    alSourcei(source, AL_BUFFER, 0);
    check();
    alDeleteSources(1, &source);
    check();
    for (const auto& [buffer, seconds] : buffers) {
        // Skips ids the library no longer knows, for example buffers that a sweep has already
        // deleted.
        if (!alIsBuffer(buffer)) continue;
        alDeleteBuffers(1, &buffer);
        check();
    }
    if (first.code() != 0) throw first;
}

}  // namespace Pelto::AL
