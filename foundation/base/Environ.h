#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/VarMap.h"

namespace Kolm {

// A VarMap filled from the process environment.
class KOLM_API Environ : public VarMap {
public:
    // Empty, or holding the current process environment without expansion.
    explicit Environ(bool loadCurrent = true);

    // Adds every 'NAME=value' entry of the process environment. Entries that
    // are not valid text in the local encoding, or carry no '=', are skipped:
    // the environment is not the caller's input and one odd entry must not
    // hide all the others.
    void appendCurrent(int flags);
};

}  // namespace Kolm
