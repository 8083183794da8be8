/*
 * Gives the interface's virtual destructor its single out-of-line definition.
 */
#include "engine/writer/IImageQuality.h"

namespace Pelto {

IImageQuality::~IImageQuality() = default;

}  // namespace Pelto
