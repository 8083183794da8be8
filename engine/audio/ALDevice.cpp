/*
 * Converts error codes of the sound library and of its devices into engine exceptions, and opens
 * and closes one output device under the shared sound mutex. Each Context keeps a reference to its
 * Device, so the device is closed only after every context on it has been destroyed. The two
 * support queries only read the format table that Context probes fill, so they return false until
 * some context has been created.
 */
#include "engine/audio/ALDevice.h"

#include <AL/al.h>
#include <AL/alc.h>

#include "engine/audio/ALContext.h"
#include "foundation/base/Error.h"
#include "foundation/threads/SyncMutex.h"

namespace Pelto::AL {

namespace {

// The second names in two of the entries are older aliases with the same values.
const char* alErrorName(ALenum e) {
    switch (e) {
        case AL_INVALID_NAME: return "AL_INVALID_NAME";
        case AL_INVALID_ENUM: return "AL_INVALID_ENUM / AL_ILLEGAL_ENUM";
        case AL_INVALID_VALUE: return "AL_INVALID_VALUE";
        case AL_INVALID_OPERATION: return "AL_INVALID_OPERATION / AL_ILLEGAL_COMMAND";
        case AL_OUT_OF_MEMORY: return "AL_OUT_OF_MEMORY";
        default: return "Unknown AL error";
    }
}

const char* alcErrorName(ALCenum e) {
    switch (e) {
        case ALC_INVALID_DEVICE: return "ALC_INVALID_DEVICE";
        case ALC_INVALID_CONTEXT: return "ALC_INVALID_CONTEXT";
        case ALC_INVALID_ENUM: return "ALC_INVALID_ENUM";
        case ALC_INVALID_VALUE: return "ALC_INVALID_VALUE";
        case ALC_OUT_OF_MEMORY: return "ALC_OUT_OF_MEMORY";
        default: return "Unknown ALC error";
    }
}

}  // namespace

void alCheck(const Kolm::String& what) {
    // Reading the error also resets it, so each check sees only what was raised since the last
    // read. The code is printed as a decimal integer, followed by its name and then `what`.
    const ALenum e = alGetError();
    if (e == AL_NO_ERROR) return;
    throw Kolm::Error(Kolm::Error::GeneralSystemFailure,
                      Kolm::String("OpenAL error: al_code:%1 = %2 ").a(int(e)).a(alErrorName(e)) + what);
}

void Device::alcCheck(const Kolm::String& what) {
    // Device errors are kept per device, apart from the context-level errors that alCheck reads.
    const ALCenum e = alcGetError(m_device);
    if (e == ALC_NO_ERROR) return;
    throw Kolm::Error(Kolm::Error::GeneralSystemFailure,
                      Kolm::String("OpenAL error: alc_code:%1 = %2 ").a(int(e)).a(alcErrorName(e)) + what);
}

Device::Device(const Kolm::String& name) : m_name(name) {
    {
        Kolm::MutexLocker hold(Context::zMutex());
        // An empty name is passed as null, which the library takes to mean the default device.
        m_device = alcOpenDevice(name.isEmpty() ? nullptr : name.c_str());
    }
    // Tested after the lock is released, so the exception is thrown without holding the mutex.
    if (!m_device)
        throw Kolm::errGeneralSystemFailure(
            Kolm::String("alcOpenDevice error, device name=%1").a(name.isNull() ? Kolm::String("") : name));
}

Device::~Device() {
    Kolm::MutexLocker hold(Context::zMutex());
    alcCloseDevice(m_device);
}

Kolm::Ref<Device> Device::createDevice(const Kolm::String& name) { return Kolm::Ref<Device>(new Device(name)); }

// True only when both the mono and the stereo float formats were found.
bool Device::isSupported_Float32() { return Context::formatValue(1, 32) != 0 && Context::formatValue(2, 32) != 0; }

bool Device::isSupported_MCFORMATS() {
    // The extension brings its formats together; the 5.1 ones stand for all.
    return Context::formatValue(6, 16) != 0 && Context::formatValue(6, 32) != 0;
}

}  // namespace Pelto::AL
