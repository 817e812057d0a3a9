// Start, connect, send, stop, many times over, on both transports: nothing may be left behind,
// neither descriptors nor threads nor heap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvserver.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::Figure;

class ConnectedClient : public CKvClient {
public:
    void OnConnected(int id, int) override {
        m_Id = id;
        connected++;
    }
    int Id() const { return m_Id.load(); }
    std::atomic<int> connected{0};

private:
    std::atomic<int> m_Id{-1};
};

// One cycle: a server and a client start, connect, exchange a frame and stop again.
bool Cycle(int type, uint32_t sequence, std::string& failure) {
    kvtest::CheckingServer server;
    ConnectedClient client;
    if (server.InitServer(type) != 1 || client.InitClient(type) != 1) {
        failure = "init";
        return false;
    }
    if (server.StartServerAt("127.0.0.1", 0) != 1 || client.StartClient() != 1) {
        failure = "start";
        return false;
    }
    const int port = server.GetListenPort();
    int id = -1;
    if (client.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, type == 1 ? 1 : 0) != 1) {
        failure = "connect";
        return false;
    }
    if (type == 0 && !kvtest::WaitUntil([&] { return client.connected.load() == 1; })) {
        failure = "no OnConnected";
        return false;
    }
    std::string frame = kvtest::MakeCheckedFrame(0, sequence, 64);
    if (client.Send(id, reinterpret_cast<unsigned char*>(&frame[0]), static_cast<int>(frame.size()),
                    0, 0) != 0) {
        failure = "send refused";
        return false;
    }
    if (!kvtest::WaitUntil([&] { return server.tally.Received() == 1; }) || !server.tally.Clean()) {
        failure = "frame not received: " + server.tally.Summary();
        return false;
    }
    client.StopClient();
    server.StopServer();
    return true;
}

class StartStop : public ::testing::TestWithParam<int> {};

TEST_P(StartStop, TwoHundredCyclesLeaveNoDescriptorThreadOrHeapBehind) {
    const int type = GetParam();
    const int cycles = 200 * kvtest::SoakFactor();
    std::string failure;
    // The first cycles fill the pools, which are never trimmed; count from after them.
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(Cycle(type, 0, failure)) << failure;
    // A waited-for thread may still be on its way out for a moment after Stop returns.
    kvtest::WaitUntil([] { return kvtest::ThreadCount() == 1; }, 1000);
    const int descriptors = kvtest::OpenDescriptorCount();
    const int threads = kvtest::ThreadCount();
    const int64_t heap = kvtest::LiveHeapBytes();
    const long long start = kvtest::NowMs();
    for (int i = 0; i < cycles; ++i)
        ASSERT_TRUE(Cycle(type, 0, failure)) << "cycle " << i << ": " << failure;
    const long long elapsed = kvtest::NowMs() - start;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return kvtest::ThreadCount() == threads; }, 2000));
    EXPECT_EQ(descriptors, kvtest::OpenDescriptorCount());
    EXPECT_EQ(threads, kvtest::ThreadCount());
    const int64_t growth = kvtest::LiveHeapBytes() - heap;
    EXPECT_LT(growth, 256 * 1024) << "heap grew by " << growth << " bytes";
    Figure(type == 1 ? "startstop_tcp" : "startstop_rudp",
           "cycles=" + std::to_string(cycles) +
               " descriptors_before=" + std::to_string(descriptors) +
               " after=" + std::to_string(kvtest::OpenDescriptorCount()) + " threads_before=" +
               std::to_string(threads) + " after=" + std::to_string(kvtest::ThreadCount()) +
               " heap_growth_bytes=" + std::to_string(growth) + " ms=" + std::to_string(elapsed));
}

// GetListenPort is for any thread: one that asks while the controlling thread starts and stops
// the server gets the port or 0, and (under ThreadSanitizer) reads nothing that is written
// unguarded meanwhile.
TEST_P(StartStop, ListenPortAskedFromAnotherThreadIsThePortOrZero) {
    CKvServer server;
    ASSERT_EQ(server.InitServer(GetParam()), 1);
    ASSERT_EQ(server.StartServerAt("127.0.0.1", 0), 1);
    const int port = server.GetListenPort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(server.StopServer(), 1);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread asker([&] {
        while (!done) {
            const int seen = server.GetListenPort();
            wrong += seen != 0 && seen != port;
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(server.StartServerAt("127.0.0.1", port), 1) << "cycle " << i;
        EXPECT_EQ(server.StopServer(), 1);
    }
    done = true;
    asker.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, StartStop, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 1 ? "Tcp" : "Rudp");
                         });

}  // namespace
