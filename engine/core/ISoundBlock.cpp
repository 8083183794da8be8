/*
 * Holds the single out-of-line definition for the ISoundBlock interface.
 */
#include "engine/interface/ISoundBlock.h"

namespace Pelto {

// Defaulted; sound blocks free their samples in their own classes.
ISoundBlock::~ISoundBlock() = default;

}  // namespace Pelto
