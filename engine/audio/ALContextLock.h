#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/threads/SyncMutex.h"

namespace Pelto::AL {

// The one mutex of the process that serialises every call into the sound
// library: its current context is process-wide state, so two players on
// different threads would otherwise switch it under each other. The mutex
// lives until the process ends, because sound objects may still be released
// by other static destructors on the way out.
PELTO_API Kolm::Ref<Kolm::syncMutexData> contextMutex();

}  // namespace Pelto::AL
