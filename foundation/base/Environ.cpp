/*
 * Loads the process environment into the inherited VarMap. Each raw entry is converted from the
 * local multibyte encoding and passed to zAppendFromStr with the caller's flags.
 */
#include "foundation/base/Environ.h"

#include <unistd.h>

#include "foundation/base/Error.h"

namespace Kolm {

Environ::Environ(bool loadCurrent) {
    if (loadCurrent) appendCurrent(0);
}

void Environ::appendCurrent(int flags) {
    for (char** entry = ::environ; entry && *entry; ++entry) {
        String assignment;
        try {
            assignment = String::fromLocalMultiByte(*entry);
        } catch (const Error&) {
            continue;
        }
        if (!assignment.contains(Char('='))) continue;
        zAppendFromStr(assignment, flags);
    }
}

}  // namespace Kolm
