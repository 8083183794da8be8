/*
 * Empty start and release hooks: both functions do nothing.
 */
#include "engine/audio/OpenALLib.h"

namespace Pelto::AL {

void initOpenAL_Lib() {}
void doneOpenAL_Lib() {}

}  // namespace Pelto::AL
