#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

typedef struct ALCdevice_struct ALCdevice;

namespace Pelto::AL {

// Turns a pending error of the sound library into an engine error (code
// 6000) naming the error and, after it, `what` (the call that raised it).
// Call with the context mutex held, right after the call being checked.
PELTO_API void alCheck(const Kolm::String& what);

// An opened output device. Shared by the contexts made on it, which keep it
// open as long as they live.
class PELTO_API Device {
public:
    // A null or empty name opens the default device. errGeneralSystemFailure
    // when there is no such device (or none at all).
    explicit Device(const Kolm::String& name);
    virtual ~Device();

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    static Kolm::Ref<Device> createDevice(const Kolm::String& name);

    // The device-level counterpart of alCheck.
    void alcCheck(const Kolm::String& what);

    ALCdevice* handle() const { return m_device; }
    const Kolm::String& name() const { return m_name; }

    // Whether a context's probe found the float formats, and the
    // multichannel ones. Process-wide: every context's probe writes them.
    static bool isSupported_Float32();
    static bool isSupported_MCFORMATS();

private:
    ALCdevice* m_device = nullptr;
    Kolm::String m_name;
};

}  // namespace Pelto::AL
