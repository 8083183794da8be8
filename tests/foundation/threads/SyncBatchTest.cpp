/*
 * Exercises the poll-based event batch. EventBatchInit fills a caller's pollfd array from
 * descriptors, taking the array's capacity in count and leaving the number of filled entries
 * there. EventBatchWait polls those entries until a timer runs out and reports which one fired,
 * and EventBatchCleanup empties the array again. The batches are built from SyncEvent read handles
 * and from raw pipes, so entries can be made ready, hung up, broken or stale on demand. Refused
 * input must leave count at zero and the entries cleared, and SyncBatch::Copy must replace a batch
 * rather than merge into it.
 */
#include "foundation/threads/SyncBatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/SyncEvent.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

namespace {

// True when the first n entries have no descriptor, no requested events and no returned events,
// which is how a cleared or refused batch must look; n is the number of entries filled or tried,
// not the array size.
bool allZero(const pollfd* entries, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (entries[i].fd || entries[i].events || entries[i].revents) return false;
    return true;
}

}  // namespace

// The scan order is the tie-break: the first ready entry of the batch wins.
TEST(SyncBatch, ReportsTheFirstReadyEntry) {
    SyncEvent first(false), second(false);
    int handles[] = {first.WH(), second.WH()};
    pollfd entries[4];
    // count goes in as the capacity of entries (4) and comes out as the number filled (2).
    unsigned count = 4;
    EventBatchInit(entries, count, handles, 2);
    ASSERT_EQ(count, 2u);
    // Each entry asks for both normal and priority input.
    EXPECT_EQ(entries[0].events, POLLIN | POLLPRI);

    unsigned index = 99;
    // Only the second event is set, so the scan finds index 1.
    second.Set();
    EXPECT_EQ(EventBatchWait(index, entries, count, Timer(0.0)), 1);
    EXPECT_EQ(index, 1u);
    // With both set, the same zero-timer wait now reports index 0, although entry 1 is still
    // ready.
    first.Set();
    EXPECT_EQ(EventBatchWait(index, entries, count, Timer(0.0)), 1);
    EXPECT_EQ(index, 0u);

    first.Reset();
    second.Reset();
    Stopwatch watch;
    // With both events reset nothing is ready, so the wait returns 0 only once its 0.25 s timer
    // has run out.
    EXPECT_EQ(EventBatchWait(index, entries, count, Timer(0.25)), 0);
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.25);

    EventBatchCleanup(entries, count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(allZero(entries, 2));
}

TEST(SyncBatch, InitRefusesMissingDescriptorsAndOverflow) {
    SyncEvent event(false);
    pollfd entries[3];
    // The bad descriptor sits in the middle, after a valid entry has already been written, so the
    // checks below also show that a partly filled batch is cleared.
    for (int missing : {0, -1}) {
        int handles[] = {event.WH(), missing, event.WH()};
        unsigned count = 3;
        try {
            EventBatchInit(entries, count, handles, 3);
            FAIL() << "descriptor " << missing << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Error::GeneralSystemFailure);
            EXPECT_STREQ(e.text().c_str(), "EventBatchInit: can't init one or more objects");
        }
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(allZero(entries, 3));
    }
    int handles[] = {event.WH(), event.WH(), event.WH()};
    // Three handles into a capacity of two is refused with BufferTooSmall, and count is reset to 0
    // rather than left at the capacity.
    unsigned count = 2;
    try {
        EventBatchInit(entries, count, handles, 3);
        FAIL() << "three handles in a capacity of two";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::BufferTooSmall);
    }
    EXPECT_EQ(count, 0u);
}

// Entry states from real pipes: a read end whose writer is gone hangs up
// (ready), a write end whose reader is gone reports an error condition, and
// a descriptor that is not open is a failure of the batch.
TEST(SyncBatch, HangUpErrorAndInvalidEntries) {
    int hungUp[2], broken[2];
    // O_CLOEXEC keeps these test pipes out of any program spawned while they are open.
    ASSERT_EQ(pipe2(hungUp, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(hungUp[1]);
    close(broken[0]);
    SyncEvent idle(false);

    pollfd entries[3];
    unsigned index = 99;
    {
        int handles[] = {idle.WH(), hungUp[0]};
        // Each block rebuilds the batch in the same array, with capacity 3 and two handles.
        unsigned count = 3;
        EventBatchInit(entries, count, handles, 2);
        // A pipe read end with no writer left counts as ready, so the wait returns 1 well before
        // its one-second timer.
        EXPECT_EQ(EventBatchWait(index, entries, count, Timer(1.0)), 1);
        EXPECT_EQ(index, 1u);
    }
    {
        int handles[] = {idle.WH(), broken[1]};
        unsigned count = 3;
        EventBatchInit(entries, count, handles, 2);
        // A write end whose reader is closed reports an error condition: the wait returns -1 and
        // still names entry 1.
        EXPECT_EQ(EventBatchWait(index, entries, count, Timer(1.0)), -1);
        EXPECT_EQ(index, 1u);
    }
    {
        // The duplicate gets a number at or above 900 and is closed right after the batch is
        // built, so poll finds entry 1 not open and the error text names that index.
        int stale = fcntl(hungUp[0], F_DUPFD_CLOEXEC, 900);
        ASSERT_GT(stale, 0);
        int handles[] = {idle.WH(), stale};
        unsigned count = 3;
        EventBatchInit(entries, count, handles, 2);
        close(stale);
        try {
            EventBatchWait(index, entries, count, Timer(1.0));
            FAIL() << "a closed descriptor in the batch";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Error::GeneralSystemFailure);
            EXPECT_STREQ(e.text().c_str(), "poll object error. ix=1");
        }
    }
    close(hungUp[0]);
    close(broken[1]);
}

TEST(SyncBatch, CopyReplacesTheContents) {
    SyncEvent a(false), b(true);
    SyncBatch source;
    int handles[] = {a.WH(), b.WH()};
    source.count = SyncBatch::Capacity;
    EventBatchInit(source.entries, source.count, handles, 2);

    SyncBatch target;
    int old[] = {a.WH(), a.WH(), a.WH()};
    target.count = SyncBatch::Capacity;
    // The target starts with three entries, so a Copy from the two-entry source must clear the
    // third instead of leaving it behind.
    EventBatchInit(target.entries, target.count, old, 3);
    target.Copy(source);
    ASSERT_EQ(target.count, 2u);
    EXPECT_EQ(target.entries[1].fd, b.WH());
    EXPECT_EQ(target.entries[2].fd, 0) << "entries of the old contents are cleared";
    unsigned index = 0;
    // b was constructed set, so a zero-timer wait on the copied batch finds entry 1 ready.
    EXPECT_EQ(EventBatchWait(index, target.entries, target.count, Timer(0.0)), 1);
    EXPECT_EQ(index, 1u);
}
