#pragma once

#include <poll.h>

#include "foundation/base/Export.h"

namespace Kolm {

class Timer;

// Waiting on several descriptors at once (events' wait handles, sockets).
// The caller owns the array of poll entries; `count` is its capacity on the
// way in and the number of entries used on the way out.

// Fills entries with the handles, each asking for input or priority input.
// More handles than capacity: Error 6002. A handle that is no descriptor
// (0 or negative): Error 6000 "EventBatchInit: can't init one or more
// objects", with count 0 and every entry zeroed.
KOLM_API void EventBatchInit(pollfd* entries, unsigned& count, const int* handles, unsigned n);
// The same, copying descriptor and requested events from source.
KOLM_API void EventBatchInit(pollfd* entries, unsigned& count, const pollfd* source, unsigned n);
// Waits until an entry is ready or the deadline passes, in slices of at
// most 100 ms: 1 entry `index` is ready, -1 entry `index` reports an error
// condition, 0 the deadline passed. When several are ready the first one in
// the batch wins. Throws Thread::Stop when the calling thread is asked to
// stop.
KOLM_API int EventBatchWait(unsigned& index, pollfd* entries, unsigned count, const Timer& timer);
// Zeroes the used entries and sets count to 0.
KOLM_API void EventBatchCleanup(pollfd* entries, unsigned& count);

// A batch of up to 32 entries that a caller hands to a socket, so that the
// socket's waits also return when one of the batch's events is set.
class KOLM_API SyncBatch {
public:
    static constexpr unsigned Capacity = 32;

    SyncBatch() = default;

    // Clears this batch, then fills it from the other one.
    void Copy(const SyncBatch& other);

    pollfd entries[Capacity] = {};
    unsigned count = 0;
};

}  // namespace Kolm
