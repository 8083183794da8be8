/*
 * Gives AbstractMediaFile's destructor a single out-of-line definition, which is defaulted.
 */
#include "engine/interface/AbstractMediaFile.h"

namespace Pelto {

AbstractMediaFile::~AbstractMediaFile() = default;

}  // namespace Pelto
