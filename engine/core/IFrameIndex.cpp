/*
 * Gives IFrameIndex its one definition compiled into the engine library.
 */
#include "engine/interface/IFrameIndex.h"

namespace Pelto {

// Defaulted; derived indexes run their own destructors before this one.
IFrameIndex::~IFrameIndex() = default;

}  // namespace Pelto
