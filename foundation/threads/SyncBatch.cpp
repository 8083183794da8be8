/*
 * Fills caller-owned poll arrays from handles or poll entries, waits on them in 100 ms slices, and
 * clears them again. SyncBatch::Copy reuses the same init path on its fixed 32-entry array. Init
 * and wait throw `Error`s rather than returning codes; only the wait result is a number.
 */
#include "foundation/threads/SyncBatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

// Converted to a poll timeout by rounding up: a remaining 1 tick becomes 1 ms, not a 0 ms poll
// that would spin.
constexpr uint64_t SliceTicks = 100000;  // 100 ms

template <class Source>
void batchInit(pollfd* entries, unsigned& count, const Source* source, unsigned n, int (*fdOf)(const Source&),
               short (*eventsOf)(const Source&)) {
    unsigned capacity = count;
    // The whole capacity is zeroed first, so even a rejected batch leaves no stale entries behind.
    if (capacity) std::memset(entries, 0, sizeof(pollfd) * capacity);
    if (n > capacity) {
        count = 0;
        throw errBufferTooSmall();
    }
    for (unsigned i = 0; i < n; ++i) {
        int fd = fdOf(source[i]);
        // 0 counts as no descriptor too, so an unopened handle fails the whole batch instead of
        // polling standard input.
        if (fd <= 0) {
            std::memset(entries, 0, sizeof(pollfd) * i);
            count = 0;
            throw Error(Error::GeneralSystemFailure, "EventBatchInit: can't init one or more objects");
        }
        entries[i].fd = fd;
        entries[i].events = eventsOf(source[i]);
        entries[i].revents = 0;
    }
    count = n;
}

}  // namespace

void EventBatchInit(pollfd* entries, unsigned& count, const int* handles, unsigned n) {
    batchInit<int>(
        entries, count, handles, n, [](const int& fd) { return fd; },
        [](const int&) { return static_cast<short>(POLLIN | POLLPRI); });
}

void EventBatchInit(pollfd* entries, unsigned& count, const pollfd* source, unsigned n) {
    batchInit<pollfd>(
        entries, count, source, n, [](const pollfd& entry) { return entry.fd; },
        [](const pollfd& entry) { return entry.events; });
}

int EventBatchWait(unsigned& index, pollfd* entries, unsigned count, const Timer& timer) {
    for (;;) {
        uint64_t slice = std::min(timer.restTicks(), SliceTicks);
        Thread::testStop();
        // Results of the previous slice must not leak into the scan below.
        for (unsigned i = 0; i < count; ++i) entries[i].revents = 0;
        int rc = poll(entries, count, static_cast<int>((slice + 999) / 1000));
        if (rc > 0) break;
        if (rc < 0) {
            int err = errno;
            if (err != EINTR && err != EAGAIN) {
                Error error;
                error.lastSysErr(String("poll failed"), err);
                error << err;
                throw error;
            }
            // An interrupted poll at the deadline leaves every revents zero, so the scan falls
            // through to return 0.
            if (timer.isDue()) break;
            continue;
        }
        if (timer.isDue()) return 0;
    }
    // Entries are scanned in order, so the lowest ready index wins.
    for (unsigned i = 0; i < count; ++i) {
        short got = entries[i].revents;
        if (!got) continue;
        if (got & POLLNVAL) {
            errGeneralSystemFailure error("poll object error. ix=");
            error.appendText(String("%1").a(i), 0);
            throw error;
        }
        index = i;
        // An error condition is reported before any other bit the same entry carries.
        if (got & POLLERR) return -1;
        // Input, priority input, hang-up, or whatever else the entry asked
        // for (a socket's entry may ask for output).
        return 1;
    }
    return 0;
}

void EventBatchCleanup(pollfd* entries, unsigned& count) {
    if (count) std::memset(entries, 0, sizeof(pollfd) * count);
    count = 0;
}

void SyncBatch::Copy(const SyncBatch& other) {
    // Init zeroes the destination first, which would wipe a self-copy's source.
    if (this == &other) return;
    count = 0;
    // Used as init's in/out count; on a throw count stays 0.
    unsigned capacity = Capacity;
    EventBatchInit(entries, capacity, other.entries, other.count);
    count = capacity;
}

}  // namespace Kolm
