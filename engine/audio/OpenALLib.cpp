#include "engine/audio/OpenALLib.h"

namespace AL {

void initOpenAL_Lib() {}
void doneOpenAL_Lib() {}

}  // namespace AL
