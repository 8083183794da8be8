/*
 * Out-of-line defaulted destructor for the base that holds the opened path.
 */
#include "engine/core/AbstractMediaFile.h"

namespace Pelto {

AbstractMediaFile::~AbstractMediaFile() = default;

}  // namespace Pelto
