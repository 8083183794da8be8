#include "engine/audio/ALContextLock.h"

namespace Pelto::AL {

Kolm::Ref<Kolm::syncMutexData> contextMutex() {
    // Deliberately never freed (see the header); the handle itself stays
    // reachable, so leak checkers don't count it.
    static const Kolm::Ref<Kolm::syncMutexData>* const mutex =
        new Kolm::Ref<Kolm::syncMutexData>(new Kolm::syncMutexData);
    return *mutex;
}

}  // namespace Pelto::AL
