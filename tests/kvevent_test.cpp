/*
 * Checks auto-reset and manual-reset events: how Set, Reset and Pulse change the signal, how a
 * name shares one event, and how time limits behave. Wait gives 1 when released and 0 when its
 * time runs out, and Wait(0) serves as a probe of the state. On an auto-reset event a successful
 * probe also uses up the signal, so the order of the checks matters. The pulse tests block several
 * threads through Waiters, which must be joined before it goes away.
 */
#include "kvnetlib/kvevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(CEvent, AutoResetEventLetsOneWaitThroughPerSet) {
    CAutoResetEvent event;
    EXPECT_NE(event.GetEvent(), nullptr);
    EXPECT_EQ(event.Wait(0), 0);
    EXPECT_EQ(event.Set(), 1);
    EXPECT_EQ(event.Wait(0), 1);
    EXPECT_EQ(event.Wait(0), 0);

    CAutoResetEvent signalled(1);
    EXPECT_EQ(signalled.Wait(0), 1);
    EXPECT_EQ(signalled.Wait(0), 0);
}

TEST(CEvent, ManualResetEventStaysSignalledUntilReset) {
    CManualResetEvent event(1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(event.Wait(0), 1);
    }
    EXPECT_EQ(event.Reset(), 1);
    EXPECT_EQ(event.Wait(0), 0);
    CManualResetEvent array[2];  // default: not signalled
    EXPECT_EQ(array[1].Wait(0), 0);
}

TEST(CEvent, SameNameMeansTheSameEventWithinTheProcess) {
    CAutoResetEvent first(std::string("kvnet-test-shared"));
    CAutoResetEvent second(std::string("kvnet-test-shared"), 1);  // opens: state stays
    CAutoResetEvent other(std::string("kvnet-test-other"));
    EXPECT_EQ(first.GetEvent(), second.GetEvent());
    EXPECT_NE(first.GetEvent(), other.GetEvent());
    // second asked for a signalled start but only opened what first had made, so its initial state
    // was ignored.
    EXPECT_EQ(second.Wait(0), 0);
    first.Set();
    EXPECT_EQ(other.Wait(0), 0);
    // Takes the signal that was set through first, which is why first finds nothing afterwards.
    EXPECT_EQ(second.Wait(0), 1);
    EXPECT_EQ(first.Wait(0), 0);
    {
        CEvent third(nullptr, 0, 0, "kvnet-test-shared");
        EXPECT_EQ(third.GetEvent(), first.GetEvent());
    }
    first.Set();  // still alive after one holder closed it
    EXPECT_EQ(second.Wait(0), 1);
}

TEST(CEvent, ANameIsFreeAgainAfterItsLastClose) {
    {
        CManualResetEvent first(std::string("kvnet-test-reused"), 1);
        CManualResetEvent second(std::string("kvnet-test-reused"));
        EXPECT_EQ(second.Wait(0), 1);
    }
    // A new event of another kind and state, not the one closed above.
    CAutoResetEvent fresh(std::string("kvnet-test-reused"));
    EXPECT_EQ(fresh.Wait(0), 0);
    EXPECT_EQ(fresh.Set(), 1);
    EXPECT_EQ(fresh.Wait(0), 1);
    EXPECT_EQ(fresh.Wait(0), 0);
}

TEST(CEvent, WaitsOfInfiniteOrMoreHaveNoLimit) {
    // The last two limits lie above INFINITE where unsigned long has 64 bits. Cut to 32 bits,
    // 0x100000000 would become 0 and the wait would end at once.
    for (unsigned long limit : {static_cast<unsigned long>(INFINITE), 0x100000000ul, ULONG_MAX}) {
        CAutoResetEvent event;
        std::thread setter([&event] {
            std::this_thread::sleep_for(milliseconds(150));
            event.Set();
        });
        const auto before = Clock::now();
        EXPECT_EQ(event.Wait(limit), 1) << limit;
        // Less than the 150 the setter sleeps, because its sleep may begin before the clock is
        // read.
        EXPECT_GE(Clock::now() - before, milliseconds(100)) << limit;
        setter.join();
    }
}

TEST(CEvent, TimedWaitOnAnUnsignalledEventReturnsZeroAfterTheTime) {
    CManualResetEvent event;
    const auto before = Clock::now();
    EXPECT_EQ(event.Wait(80), 0);
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, milliseconds(75));
    EXPECT_LT(waited, milliseconds(5000));
}

TEST(CEvent, SetWakesAThreadBlockedInWait) {
    CAutoResetEvent event;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.Wait(); });
    // The result does not depend on this pause: a Set that comes before the wait leaves the event
    // signalled for it.
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(event.Wait(0), 0);  // the waiter consumed the signal
}

// Starts `count` threads that each wait up to `limit` ms; counts those released.
struct Waiters {
    std::atomic<int> ready{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    // ready is counted just before a thread enters Wait, so it cannot prove that the thread is
    // waiting. The extra pause covers that gap, since a pulse leaves no signal for a thread that
    // comes late.
    Waiters(CEvent& event, int count, unsigned long limit) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, &event, limit] {
                ++ready;
                // Wait returns 1 or 0, so the sum is the number of threads released. It is final
                // only after Join.
                released += event.Wait(limit);
            });
        }
        while (ready < count) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        std::this_thread::sleep_for(milliseconds(100));  // let them enter the wait
    }
    void Join() {
        for (auto& t : threads) {
            t.join();
        }
    }
};

TEST(CEvent, PulseReleasesEveryWaiterOfAManualResetEventAndLeavesItUnsignalled) {
    CManualResetEvent event;
    Waiters waiters(event, 3, 10000);
    EXPECT_EQ(event.Pulse(), 1);
    waiters.Join();
    EXPECT_EQ(waiters.released, 3);
    EXPECT_EQ(event.Wait(0), 0);
}

TEST(CEvent, PulseReleasesOneWaiterOfAnAutoResetEvent) {
    CAutoResetEvent event;
    // Two of the three threads must run out their limit, so it is much shorter than in the test
    // above, where all are released.
    Waiters waiters(event, 3, 1500);
    EXPECT_EQ(event.Pulse(), 1);
    waiters.Join();  // the other two time out
    EXPECT_EQ(waiters.released, 1);
    EXPECT_EQ(event.Wait(0), 0);
}

TEST(CEvent, PulseWithoutWaitersOnlyResets) {
    CManualResetEvent event(1);
    EXPECT_EQ(event.Pulse(), 1);
    EXPECT_EQ(event.Wait(0), 0);
}

}  // namespace
