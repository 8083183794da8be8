/*
 * Defines the destructors of the stream description interface and both of its subtypes.
 */
#include "engine/interface/IStreamInfo.h"

namespace Pelto {

// All three destructors are defaulted, so none does any work.
IStreamInfo::~IStreamInfo() = default;
IVideoStreamInfo::~IVideoStreamInfo() = default;
IAudioStreamInfo::~IAudioStreamInfo() = default;

}  // namespace Pelto
