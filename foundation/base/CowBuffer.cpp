/*
 * Out-of-line allocation helpers and the capacity rounding rule used by the CowBuffer template.
 */
#include "foundation/base/CowBuffer.h"

#include <cstdlib>

#include "foundation/base/Error.h"

namespace Kolm {

void* CowBase::memRealloc(void* old, unsigned long count, unsigned long elementSize) {
    if (elementSize != 0 && count > ~0UL / elementSize) throw errMemAllocFailed();
    void* block = std::realloc(old, count * elementSize);
    // realloc may return null for zero bytes, so null counts as failure only when bytes were asked
    // for.
    if (!block && count * elementSize != 0) throw errMemAllocFailed();
    return block;
}

void CowBase::memFree(void* block) { std::free(block); }

void CowBase::throwTooLarge() { throw errMemAllocFailed(); }

uint64_t CowBase::roundCapacity(uint64_t n, int growShift) {
    // Examples: n 1 gives 256, n 300 gives 512, n 600 gives 1200 with growShift 1 and 600 with 0,
    // and n 0 stays 0.
    if (n >= 512) return n << growShift;
    return (n + 255) / 256 * 256;
}

}  // namespace Kolm
