// Reliable UDP gives back the memory a busy spell took once its hosts stop: ENet's packets and
// peers come from the C heap, which otherwise keeps what they freed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvlog.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvserver.h"
#include "kvnetlib/netlib.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros and Clang through __has_feature below; under
// either, the memory test skips itself.
#define KVTEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVTEST_OWN_ALLOCATOR 1
#endif
#endif

namespace {

// Resident memory of this process in KiB, read from procfs; -1 when the file can't be opened or
// has no VmRSS line.
long ResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind from position 0 can match only at the start of the line, so this is a prefix test.
        // atol then skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

class CountingServer : public CKvServer {
public:
    // Atomic because the test thread polls it while callbacks may still be counting.
    std::atomic<long> frames{0};
    void OnRecvPacket(int, CKvPacket&, int) override { ++frames; }
};

class Client : public CKvClient {
public:
    int id = 0;
    std::atomic<bool> connected{false};
    void OnConnected(int, int) override { connected = true; }
};

TEST(RudpMemory, HostsThatStopGiveBackWhatAChurnOfLargePacketsTook) {
#ifdef KVTEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory its own way";
#endif
    // Each round sends 60 * 20 = 1,200 packets, about 72 MB of payload, so three rounds push some
    // 216 MB through against an allowed growth of 8 MiB.
    constexpr int ROUNDS = 3;
    constexpr int CLIENTS = 60;
    constexpr int PACKETS = 20;
    constexpr int PAYLOAD = 60000;
    NetLibSetLogEcho(0);
    // Taken before the server exists, so whatever the hosts fail to give back shows in the
    // difference.
    const long before = ResidentKib();
    long frames = 0;
    {
        CountingServer server;
        ASSERT_EQ(1, server.InitServer(0));
        ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
        const int port = server.GetListenPort();
        const std::vector<unsigned char> payload(PAYLOAD, 0x5a);
        for (int round = 0; round < ROUNDS; ++round) {
            // Declared inside the loop, so each round destroys its clients and the next one
            // allocates afresh.
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < CLIENTS; ++i) {
                clients.emplace_back(new Client);
                ASSERT_EQ(1, clients.back()->InitClient(0));
                ASSERT_EQ(1, clients.back()->StartClient());
                ASSERT_EQ(1,
                          clients.back()->ConnectServer("127.0.0.1", port, clients.back()->id, 0));
            }
            for (auto& client : clients) {
                for (int waited = 0; waited < 5000 && !client->connected; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_TRUE(client->connected);
                for (int k = 0; k < PACKETS; ++k) {
                    // The extra 64 bytes leave room for the packet's head beside the payload.
                    CKvPacket packet(PAYLOAD + 64);
                    packet.SetType(1, true);
                    packet.WriteData(payload.data(), PAYLOAD);
                    ASSERT_EQ(0, client->SendPacket(client->id, packet, 0, 0));
                }
            }
            // The server's counter runs on across rounds: 1,200 frames are expected after the
            // first, then 2,400, then 3,600.
            const long expected = static_cast<long>(round + 1) * CLIENTS * PACKETS;
            for (int waited = 0; waited < 20000 && server.frames < expected; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(expected, server.frames.load());
            for (auto& client : clients)
                client->StopClient();
        }
        // Copied out because the server is gone by the time the failure message prints it.
        frames = server.frames;
        server.StopServer();
    }
    const long after = ResidentKib();
    // 3,600 packets of 60 KB went through; what stays is the pools' reserve and the like.
    EXPECT_LT(after - before, 8 * 1024) << "resident before " << before << " KiB, after " << after
                                        << " KiB, " << frames << " frames";
}

}  // namespace
