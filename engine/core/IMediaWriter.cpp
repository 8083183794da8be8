/*
 * Gives IMediaWriter its one definition, compiled into the engine library.
 */
#include "engine/interface/IMediaWriter.h"

namespace Pelto {

// Defaulted; concrete writers release their own resources in their destructors.
IMediaWriter::~IMediaWriter() = default;

}  // namespace Pelto
