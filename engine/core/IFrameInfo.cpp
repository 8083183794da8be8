// Out-of-line destructors anchor each interface's type information in the
// library, so casts between interface views work across module boundaries.
#include "engine/interface/IFrameInfo.h"

namespace Pelto {

IFrameInfo::~IFrameInfo() = default;
IFrame::~IFrame() = default;

}  // namespace Pelto
