/*
 * Compiles IImageDamage's destructor into the engine library as its one definition.
 */
#include "engine/interface/IImageDamage.h"

namespace Pelto {

// Defaulted; all cleanup belongs to the classes that implement the interface.
IImageDamage::~IImageDamage() = default;

}  // namespace Pelto
