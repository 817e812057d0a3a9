// A waited-for thread must be finished with the library when the wait returns: its thread_local
// clean-up (the buffer cache flushes into the shared pools there) may not run on afterwards,
// or it races with whatever the waiter does next, the pools' destruction at exit included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvthread.h"

namespace {

std::atomic<bool> g_CleanupDone{false};

struct SlowCleanup {
    ~SlowCleanup() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_CleanupDone = true;
    }
};

class CleanupThread : public CKvThread {
public:
    int Run(int) override {
        static thread_local SlowCleanup t_cleanup;
        (void)t_cleanup;
        // And the buffer cache, which keeps released buffers per thread.
        for (int i = 0; i < 32; ++i)
            CKvBuffer::CreateBuffer(100)->Release();
        return 7;
    }
};

TEST(ThreadEnd, WaitReturnsOnlyAfterTheThreadLocalCleanUp) {
    for (int round = 0; round < 3; ++round) {
        g_CleanupDone = false;
        CleanupThread thread;
        ASSERT_EQ(1, thread.Start(0));
        ASSERT_EQ(1, thread.Wait(5000));
        EXPECT_TRUE(g_CleanupDone.load()) << "round " << round;
    }
}

}  // namespace
