/*
 * Holds the single out-of-line definition for the IController interface.
 */
#include "engine/interface/IController.h"

namespace Pelto {

// Defaulted, so destruction adds nothing beyond the members' own cleanup.
IController::~IController() = default;

}  // namespace Pelto
