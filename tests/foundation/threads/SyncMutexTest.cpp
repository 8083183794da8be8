/*
 * Checks SyncMutex, a recursive mutex whose copies share one lock, and MutexLocker, which holds it
 * for a scope. Lock state is probed from a fresh thread, because the owner itself would always
 * succeed.
 */
#include "foundation/threads/SyncMutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "foundation/base/Error.h"

using namespace Kolm;

namespace {

// Calls TryLock from a new thread and unlocks on success, so the probe leaves the mutex as it
// found it.
bool tryFromOtherThread(const SyncMutex& mutex) {
    bool got = false;
    std::thread([&] {
        got = mutex.TryLock();
        if (got) mutex.Unlock();
    }).join();
    return got;
}

}  // namespace

TEST(SyncMutex, RecursiveForItsOwnerExclusiveForOthers) {
    SyncMutex mutex;
    SyncMutex copy = mutex;  // a copy is the same mutex
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock()) << "the owner may lock again";
    EXPECT_FALSE(tryFromOtherThread(copy));
    mutex.Unlock();
    EXPECT_FALSE(tryFromOtherThread(copy)) << "one Unlock per Lock";
    mutex.Unlock();
    EXPECT_TRUE(tryFromOtherThread(copy));
}

TEST(SyncMutex, LockerUnlocksOnEveryExitPath) {
    SyncMutex mutex;
    EXPECT_THROW(
        {
            MutexLocker lock(mutex);
            throw std::runtime_error("leave the scope");
        },
        std::runtime_error);
    // The locker's destructor ran while the exception left the scope, so another thread can take
    // the mutex.
    EXPECT_TRUE(tryFromOtherThread(mutex));

    MutexLocker lock(mutex);
    lock.unlock();
    EXPECT_TRUE(tryFromOtherThread(mutex)) << "unlocked before the scope ends";
}

TEST(SyncMutex, EmptyHandleIsClosed) {
    SyncMutex empty(nullptr);
    try {
        empty.Lock();
        FAIL() << "an empty handle has no mutex";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::ObjectIsClosed);
    }
    // Constructing a locker on an empty handle throws as Lock does.
    EXPECT_THROW(MutexLocker lock(empty), Error);
}
