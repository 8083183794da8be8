#pragma once

#include "foundation/base/Export.h"

namespace Pelto::AL {

// Called by the engine beside the image library's start and release. OpenAL
// needs no process-wide start: each device and context is opened on its own.
PELTO_API void initOpenAL_Lib();
PELTO_API void doneOpenAL_Lib();

}  // namespace Pelto::AL
