/*
 * Gives ISoundReader its one definition, compiled into the engine library.
 */
#include "engine/interface/ISoundReader.h"

namespace Pelto {

// Defaulted; readers close their sources in their own destructors.
ISoundReader::~ISoundReader() = default;

}  // namespace Pelto
