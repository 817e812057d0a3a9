/*
 * Checks mutual exclusion by letting a second thread go for a lock that the test thread holds and
 * set an atomic flag once it is in. A lock still held shows as a flag that stays false over a
 * short sleep, a released one as a flag that turns true. The join comes after the last unlock,
 * because the second thread cannot finish before it.
 */
#include "kvnetlib/kvlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Tests the condition before the deadline, so one that already holds returns true without
// sleeping; otherwise it polls about every millisecond for ten seconds.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(CKvLock, HolderMayReenterAndMustUnlockAsOftenBeforeOthersGetIt) {
    CKvLock lock;
    lock.Lock();
    lock.Lock();  // re-entry does not block
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        lock.Lock();
        acquired = true;
        lock.UnLock();
    });
    lock.UnLock();
    // Time for the other thread to reach Lock. A late start leaves the flag false as well, so a
    // slow machine cannot fail the check.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(acquired) << "one UnLock released a lock taken twice";
    lock.UnLock();
    EXPECT_TRUE(Eventually([&] { return acquired.load(); }));
    other.join();
}

TEST(CKvRWLock, ReadersExcludeEachOtherAndReadersMayAlsoWrite) {
    CKvRWLock lock;
    lock.LockRead();
    lock.LockWrite();  // same thread: the inner lock is re-entrant
    lock.UnLockWrite();
    std::atomic<bool> secondReader{false};
    std::thread other([&] {
        lock.LockRead();
        secondReader = true;
        lock.UnLockRead();
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(secondReader);
    lock.UnLockRead();
    EXPECT_TRUE(Eventually([&] { return secondReader.load(); }));
    other.join();
}

TEST(CKvAutoLock, ReleasesOnEveryWayOutOfTheScope) {
    CKvLock lock;
    auto guardedEarlyReturn = [&lock](bool early) {
        CKvAutoLock guard(lock);
        if (early) {
            return 1;
        }
        return 2;
    };
    guardedEarlyReturn(true);
    guardedEarlyReturn(false);
    try {
        CKvAutoLock guard(lock);
        throw 1;
    } catch (int) {
    }
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        CKvAutoLock guard(lock);
        acquired = true;
    });
    // A path that left the lock held would hang this join.
    other.join();
    EXPECT_TRUE(acquired);
}

}  // namespace
