/*
 * Gives the interface's virtual destructor its single out-of-line definition.
 */
#include "engine/writer/IImageAlphaDrop.h"

namespace Pelto {

IImageAlphaDrop::~IImageAlphaDrop() = default;

}  // namespace Pelto
