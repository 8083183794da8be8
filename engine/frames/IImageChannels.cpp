/*
 * Gives the image-channels interface its defaulted virtual destructor, defined out of line.
 */
#include "engine/frames/IImageChannels.h"

namespace Pelto {

IImageChannels::~IImageChannels() = default;

}  // namespace Pelto
