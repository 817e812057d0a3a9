// Accepting while the process has no descriptor left: clients keep connecting, accept fails
// with EMFILE, and the server must neither spin nor stop accepting for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "support/exhaustion.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::Figure;

constexpr int TCP = 1;
constexpr int MEASURE_MS = 2000;

TEST(AcceptExhaustion, NoSpinWhileDescriptorsRunOutAndAcceptingResumesAfter) {
    kvtest::CheckingServer server;
    ASSERT_EQ(1, server.InitServer(TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    // One connection first, so that the listener callbacks have run once before descriptors
    // run out (the sanitizers' first check of a virtual call needs a descriptor of its own).
    kvtest::Fd warmUp = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() == 1; }));
    const kvtest::Activity idle = kvtest::MeasureActivity(MEASURE_MS / 2);

    kvtest::Activity exhausted;
    pid_t child = -1;
    int acceptedWhileExhausted = 0;
    {
        kvtest::DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.Exhausted());
        child = kvtest::StartConnectingChild(port, exhaustion);
        exhausted = kvtest::MeasureActivity(MEASURE_MS * kvtest::SoakFactor());
        acceptedWhileExhausted = server.connected.load() - 1;
    }
    ASSERT_GT(child, 0);
    // A thread blocked in accept has already reserved the descriptor its connection will get,
    // so one connection may still come through; every further one must wait.
    EXPECT_LE(acceptedWhileExhausted, 1) << "accepted without a free descriptor";
    // Descriptors are back: the connections waiting in the backlog are taken.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() >= 6; }, 5000))
        << server.connected.load();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    kvtest::Fd late = kvtest::ConnectTo("127.0.0.1", port);
    const int before = server.connected.load();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() > before; }, 5000));

    // A level-triggered wait on a backlog that cannot be drained would wake without pause and
    // take a whole core.
    EXPECT_LT(exhausted.cpuShare, 0.25);
    EXPECT_LT(exhausted.wakeupsPerSecond, 2000);
    Figure("accept_emfile",
           "idle_wakeups_per_s=" + std::to_string(idle.wakeupsPerSecond) +
               " idle_cpu_share=" + std::to_string(idle.cpuShare) +
               " exhausted_wakeups_per_s=" + std::to_string(exhausted.wakeupsPerSecond) +
               " exhausted_cpu_share=" + std::to_string(exhausted.cpuShare) +
               " accepted_while_exhausted=" + std::to_string(acceptedWhileExhausted) +
               " accepted_after=" + std::to_string(server.connected.load() - 1));
    server.StopServer();
}

}  // namespace
