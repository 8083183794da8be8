/*
 * Compiles IStreamFacts' destructor into the engine library as its one definition.
 */
#include "engine/interface/IStreamFacts.h"

namespace Pelto {

// Defaulted; it adds nothing to the destruction of implementing classes.
IStreamFacts::~IStreamFacts() = default;

}  // namespace Pelto
