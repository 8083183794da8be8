/*
 * Checks SyncRWLock, a reader-writer lock whose requests take a Timer. A request returns false
 * when its timer runs out, Infinity() waits without limit, and a zero timer fails at once when the
 * lock is taken. ReadLocker and WriteLocker take the lock through *lock for a scope, throw
 * Error::Timeout when they can't, and give the access back when they end. Contested requests come
 * from a second thread, because the holder's own request would test recursion instead.
 */
#include "foundation/threads/SyncRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

TEST(SyncRWLock, ReadersShareWritersExclude) {
    SyncRWLock lock;
    ASSERT_TRUE(lock.GetShareAccess(Timer(0.0)));
    bool secondReader = false, writer = true;
    std::thread([&] {
        secondReader = lock.GetShareAccess(Timer(0.0));
        if (secondReader) lock.FreeShareAccess();
        // The second reader frees its share before asking for exclusive access, so only the main
        // thread's share blocks the writer.
        writer = lock.GetExclusiveAccess(Timer(0.0));
    }).join();
    EXPECT_TRUE(secondReader);
    EXPECT_FALSE(writer) << "a reader holds the lock";
    lock.FreeShareAccess();

    ASSERT_TRUE(lock.GetExclusiveAccess(Timer(0.0)));
    // While the main thread writes, even a single shared request is refused.
    std::thread([&] { secondReader = lock.GetShareAccess(Timer(0.0)); }).join();
    EXPECT_FALSE(secondReader);
    lock.FreeExclusiveAccess();
}

TEST(SyncRWLock, BoundedRequestsHonourTheirDeadline) {
    SyncRWLock lock;
    ASSERT_TRUE(lock.GetExclusiveAccess(Infinity()));
    for (bool exclusive : {false, true}) {
        double elapsed = 0;
        bool got = true;
        std::thread([&] {
            Stopwatch watch;
            // Both kinds of request against a held write lock must fail, no earlier than 0.05 s
            // and not long after.
            got = exclusive ? lock.GetExclusiveAccess(Timer(0.05)) : lock.GetShareAccess(Timer(0.05));
            elapsed = watch.seconds();
        }).join();
        EXPECT_FALSE(got);
        waitbounds::expectDeadlineHonoured(elapsed, 0.05);
    }
    lock.FreeExclusiveAccess();
}

// An unlimited request sleeps until the writer is done; the reader can only
// see the writer's last value.
TEST(SyncRWLock, UnlimitedRequestWaitsForTheWriter) {
    SyncRWLock lock;
    std::atomic<bool> writerInside{false};
    int value = 0;
    ASSERT_TRUE(lock.GetExclusiveAccess(Infinity()));
    std::thread reader([&] {
        while (!writerInside) std::this_thread::yield();
        ASSERT_TRUE(lock.GetShareAccess(Infinity()));
        EXPECT_EQ(value, 2);
        lock.FreeShareAccess();
    });
    writerInside = true;
    // Both writes happen under the write lock, so a reader that got in early would see 0 or 1.
    value = 1;
    std::this_thread::yield();
    value = 2;
    lock.FreeExclusiveAccess();
    reader.join();
}

TEST(SyncRWLock, LockersThrowTimeoutAndFreeTheirAccess) {
    SyncRWLock lock;
    {
        WriteLocker writer(*lock, Infinity());
        std::thread([&] {
            try {
                // A zero timer against a held write lock throws at once instead of returning
                // false.
                ReadLocker reader(*lock, Timer(0.0));
                ADD_FAILURE() << "the writer holds the lock";
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), Error::Timeout);
                EXPECT_STREQ(e.text().c_str(), "ReadLocker.lock");
            }
        }).join();
    }
    {
        ReadLocker reader(*lock, Infinity());
        std::thread([&] {
            try {
                WriteLocker writer(*lock, Timer(0.0));
                ADD_FAILURE() << "a reader holds the lock";
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), Error::Timeout);
                EXPECT_STREQ(e.text().c_str(), "WriteLocker.lock");
            }
        }).join();
    }
    EXPECT_TRUE(lock.GetExclusiveAccess(Timer(0.0))) << "both lockers gave their access back";
    lock.FreeExclusiveAccess();
}

TEST(SyncRWLock, RecursiveWriteIsAnError) {
    SyncRWLock lock;
    ASSERT_TRUE(lock.GetExclusiveAccess(Infinity()));
    // The platform detects the self-deadlock; the lock is not recursive, and
    // asking again is reported instead of waiting for ever.
    try {
        lock.GetExclusiveAccess(Infinity());
        ADD_FAILURE() << "a second exclusive access by the holder";
    } catch (const Error& e) {
        // The test matches only part of the error text, the part that names the refused write
        // request.
        EXPECT_NE(std::string(e.text().c_str()).find("Can't get RWLock for write"), std::string::npos);
    }
    lock.FreeExclusiveAccess();
}
