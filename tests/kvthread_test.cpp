/*
 * Checks how CKvThread starts, waits for and lets go of a thread: Start passes a parameter to the
 * listener's Run, the result becomes the exit code, and the handle is held until Wait or
 * destruction. Several tests use a listener whose release flag decides when the thread may end and
 * whose atomic counters show how far it got. Exit codes are polled through the held handle, so
 * they must be read before Wait gives it up. Listeners are locals of the tests, so a test has to
 * release its thread and see it finish before it returns.
 */
#include "kvnetlib/kvthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "kvnetlib/platform/platform.h"

namespace {

// Polls `condition` for up to ten seconds.
template <typename Condition>
bool Eventually(Condition condition) {
    // The condition is tested before the deadline in each round, so one that already holds returns
    // without sleeping. It may be called many times and must tolerate that. The steady clock keeps
    // the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A body that runs until released, then returns its parameter times two.
struct GatedBody : CKvThreadListener {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    // Counted just before Run returns, so a value of 1 means the body is done, while the thread
    // itself may still be on its way out.
    std::atomic<int> finished{0};
    // Stored before `started` is raised, so whoever sees the new count also sees the parameter.
    // The initial -1 stands for no run yet.
    std::atomic<int> lastParam{-1};
    int Run(int param) override {
        lastParam = param;
        ++started;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++finished;
        return param * 2;
    }
};

// Asks for the exit code without waiting or closing, so the object keeps its handle and can still
// be waited on. `code` is meaningful once this returns true.
bool Ended(const CKvThread& thread, unsigned& code) {
    return kvplat::ThreadExitCode(thread.GetHandle(), code) == 1;
}

TEST(KvThread, IdleObjectWaitsAtOnceAndCannotTerminate) {
    CKvThread thread;
    EXPECT_EQ(thread.GetHandle(), INVALID_HANDLE_VALUE);
    // The object is its own listener until SetListener is called, which is why a subclass can
    // simply override Run.
    EXPECT_EQ(thread.GetListener(), &thread);
    EXPECT_EQ(thread.Wait(), 1);
    EXPECT_EQ(thread.Wait(0), 1);
    EXPECT_EQ(thread.Terminate(3), 0);
}

TEST(KvThread, OverriddenRunGetsTheParameterAndItsResultIsTheExitCode) {
    struct Doubler : CKvThread {
        // With 20 the result is 20 * 2 + 1 = 41, a value that appears only if the parameter went
        // in and the result came out.
        int Run(int param) override { return param * 2 + 1; }
    } thread;
    ASSERT_EQ(thread.Start(20), 1);
    unsigned code = 0;
    ASSERT_TRUE(Eventually([&] { return Ended(thread, code); }));
    EXPECT_EQ(code, 41u);
    EXPECT_EQ(thread.Wait(), 1);
    EXPECT_EQ(thread.GetHandle(), INVALID_HANDLE_VALUE);
}

TEST(KvThread, SecondStartIsRefusedUntilWaitEvenAfterTheThreadEnded) {
    GatedBody body;
    body.release = true;
    CKvThread thread;
    thread.SetListener(&body);
    ASSERT_EQ(thread.Start(1), 1);
    unsigned code = 0;
    ASSERT_TRUE(Eventually([&] { return Ended(thread, code); }));
    // The first thread has ended, but its handle is still held, and that alone refuses the start.
    // Parameter 2 never reaches the body: the count stays at 1, and goes to 2 only with Start(3)
    // after Wait.
    EXPECT_EQ(thread.Start(2), 0);
    EXPECT_EQ(body.started, 1);
    EXPECT_EQ(thread.Wait(), 1);
    ASSERT_EQ(thread.Start(3), 1);
    EXPECT_EQ(thread.Wait(), 1);
    EXPECT_EQ(body.started, 2);
    EXPECT_EQ(body.lastParam, 3);
}

TEST(KvThread, TimedOutWaitForgetsTheHandleWhileTheThreadRunsOn) {
    GatedBody body;
    CKvThread thread;
    thread.SetListener(&body);
    ASSERT_EQ(thread.Start(5), 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(thread.Wait(50), 0);
    // Five milliseconds less than the requested 50, to leave room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45));
    EXPECT_EQ(thread.GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(thread.Wait(), 1);  // nothing held any more
    EXPECT_EQ(body.finished, 0);
    body.release = true;
    // The object no longer has a handle to wait on, so the counter is the only sign that the
    // thread is done with `body`, which lives on this stack.
    EXPECT_TRUE(Eventually([&] { return body.finished == 1; }));
}

// A thread cannot outlive its own wait: waiting for itself fails at once instead of for ever.
TEST(KvThread, AThreadWaitingForItsOwnEndFailsAtOnce) {
    struct Self {
        // The new thread can run before ThreadCreate has returned its handle to the creator. It
        // therefore spins on this atomic, with nullptr meaning not yet published.
        std::atomic<kvplat::ThreadHandle> handle{nullptr};
        std::atomic<int> result{-1};
        std::atomic<bool> foundItself{false};
    } self;
    const kvplat::ThreadEntry body = [](void* arg) -> unsigned {
        Self& s = *static_cast<Self*>(arg);
        while (s.handle.load() == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s.foundItself = kvplat::ThreadIsCurrent(s.handle.load());
        s.result = kvplat::ThreadWait(s.handle.load(), kvplat::WAIT_INFINITE);
        return 0;
    };
    const kvplat::ThreadHandle handle = kvplat::ThreadCreate(body, &self);
    ASSERT_NE(handle, kvplat::NoThread());
    self.handle = handle;
    EXPECT_TRUE(Eventually([&] { return self.result.load() != -1; }));
    EXPECT_EQ(self.result.load(), kvplat::WAIT_FAILED);
    EXPECT_TRUE(self.foundItself.load());
    EXPECT_FALSE(kvplat::ThreadIsCurrent(handle));
    // The failed wait from inside did not use up the handle: the creator can still wait for the
    // real end, and closes the handle afterwards.
    EXPECT_EQ(kvplat::ThreadWait(handle, kvplat::WAIT_INFINITE), kvplat::WAIT_SIGNALED);
    kvplat::ThreadClose(handle);
}

TEST(KvThread, WaitWithinTheLimitReportsTheEnd) {
    GatedBody body;
    CKvThread thread;
    thread.SetListener(&body);
    ASSERT_EQ(thread.Start(0), 1);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        body.release = true;
    });
    EXPECT_EQ(thread.Wait(10000), 1);
    releaser.join();
    EXPECT_EQ(body.finished, 1);
}

TEST(KvThread, NullListenerEndsAtOnceWithExitCodeZero) {
    CKvThread thread;
    thread.SetListener(nullptr);
    ASSERT_EQ(thread.Start(9), 1);
    // Starts at a value other than the expected one, so that the 0 must have been written by the
    // query.
    unsigned code = 99;
    ASSERT_TRUE(Eventually([&] { return Ended(thread, code); }));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(thread.Wait(), 1);
}

TEST(KvThread, OneListenerServesTwoThreadsByParameter) {
    struct Sum : CKvThreadListener {
        std::atomic<int> total{0};
        // The comma expression adds the parameter and then returns it. Both threads may add at the
        // same moment, hence the atomic; 1 + 10 = 11 shows that each ran once with its own
        // parameter.
        int Run(int param) override { return total += param, param; }
    } body;
    CKvThread first, second;
    first.SetListener(&body);
    second.SetListener(&body);
    ASSERT_EQ(first.Start(1), 1);
    ASSERT_EQ(second.Start(10), 1);
    EXPECT_EQ(first.Wait(), 1);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(body.total, 11);
}

TEST(KvThread, DestroyingTheObjectLeavesItsThreadRunning) {
    GatedBody body;
    {
        CKvThread thread;
        thread.SetListener(&body);
        ASSERT_EQ(thread.Start(1), 1);
        // Without this wait the scope could close before the body had begun, and the destructor
        // would not be shown to leave a running body alone.
        ASSERT_TRUE(Eventually([&] { return body.started == 1; }));
    }  // closes the handle, returns at once
    EXPECT_EQ(body.finished, 0);
    body.release = true;
    EXPECT_TRUE(Eventually([&] { return body.finished == 1; }));
}

TEST(KvThread, TerminateIsNotAvailableAndKeepsTheHandle) {
    GatedBody body;
    CKvThread thread;
    thread.SetListener(&body);
    ASSERT_EQ(thread.Start(1), 1);
    EXPECT_EQ(thread.Terminate(7), 0);
    // The handle has to survive the refused Terminate, since the Wait below needs it to join the
    // thread.
    EXPECT_NE(thread.GetHandle(), INVALID_HANDLE_VALUE);
    body.release = true;
    EXPECT_EQ(thread.Wait(), 1);
}

TEST(KvThread, WaitsOfInfiniteOrMoreWaitForTheEnd) {
    // The low 32 bits of 0x100000000 are all zero, so a limit cut to 32 bits would become a wait
    // of 0 ms and return while the body is still held.
    for (unsigned long limit : {static_cast<unsigned long>(INFINITE), 0x100000000ul, ULONG_MAX}) {
        GatedBody body;
        CKvThread thread;
        thread.SetListener(&body);
        ASSERT_EQ(thread.Start(1), 1);
        std::thread releaser([&body] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            body.release = true;
        });
        EXPECT_EQ(thread.Wait(limit), 1) << limit;
        EXPECT_EQ(body.finished, 1) << limit << ": returned before the thread ended";
        // The releaser writes to `body`, so it must be joined before this round's `body` is
        // destroyed.
        releaser.join();
    }
}

// Virtual memory of this process in KiB, from /proc/self/status.
long VirtualKiB() {
    // Reads word by word until the VmSize label, then takes the number after it. The result stays
    // -1 if the file cannot be read or has no such entry.
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> value;
            break;
        }
    }
    return value;
}

TEST(KvThread, ThreadsWhoseHandleIsClosedWithoutAWaitGiveTheirStackBack) {
    // Each ended thread nobody joined or detached keeps its stack (8 MiB by default).
    constexpr int THREADS = 300;
    struct Quick : CKvThreadListener {
        std::atomic<int> ended{0};
        int Run(int) override { return ++ended; }
    } body;
    const long before = VirtualKiB();
    for (int i = 0; i < THREADS; ++i) {
        CKvThread thread;
        thread.SetListener(&body);
        ASSERT_EQ(thread.Start(i), 1);
        unsigned code = 0;
        // The thread must have ended before the destructor runs, and Wait is left out on purpose:
        // closing the handle alone has to free the stack.
        ASSERT_TRUE(Eventually([&] { return Ended(thread, code); }));
    }  // each destructor closes the handle of an ended thread
    const long grown = VirtualKiB() - before;
    // Address space counts even where a stack was never touched. At 8 MiB each, 300 kept stacks
    // would add about 2400 MiB, and 32 are enough to reach this limit of 256 MiB.
    EXPECT_LT(grown, 256L * 1024) << "KiB kept by " << THREADS << " ended threads";
}

}  // namespace
