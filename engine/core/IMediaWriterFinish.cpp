/*
 * Compiles IMediaWriterFinish's destructor into the engine library as its one definition.
 */
#include "engine/interface/IMediaWriterFinish.h"

namespace Pelto {

// Defaulted, so it adds no work to the destruction of implementing classes.
IMediaWriterFinish::~IMediaWriterFinish() = default;

}  // namespace Pelto
