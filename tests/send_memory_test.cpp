// Memory held for peers that stop reading: bounded by the send limit while the queues are
// full, and given back to the system once the peers are gone and once the server stops.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvpacket.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

#if defined(__SANITIZE_THREAD__)
#define KVTEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVTEST_UNDER_TSAN 1
#endif
#endif

namespace {

// ThreadSanitizer's shadow of the pools' pages stays resident after they are given back, so
// there the run checks the senders and the queues, not the memory.
#ifdef KVTEST_UNDER_TSAN
constexpr bool MEMORY_MEASURED = false;
#else
constexpr bool MEMORY_MEASURED = true;
#endif

constexpr int TCP = 1;
constexpr int PEERS = 20;
constexpr int SENDERS = 4;
constexpr int64_t MIB = 1024 * 1024;
// An eighth of the default limit keeps the sends, each through the table lock, to a few seconds.
constexpr int SEND_LIMIT = 64 * 1024;

}  // namespace

// The test measures what the library gives back to the system; the sanitizer's quarantine
// would keep the heap blocks freed meanwhile resident.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=0";
}

namespace {

// A peer that connects with a small receive buffer and never reads.
kvtest::Fd StalledPeer(int port) {
    kvtest::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        fd.Reset();
    }
    return fd;
}

// Sends 16-byte frames to every id from SENDERS threads until each id has refused one, or
// until resident memory grows past `bound` from `start` (broken: no need to go on). The most
// resident memory seen.
int64_t FillEveryQueue(CKvServer& server, const std::vector<int>& ids, int64_t start,
                       int64_t bound) {
    std::atomic<int64_t> peak{kvtest::ResidentBytes()};
    std::atomic<bool> over{false};
    auto sender = [&](int seed) {
        std::vector<int> open = ids;
        CKvPacket packet(64);
        for (int64_t sent = 0; !open.empty() && !over.load(); ++sent) {
            const size_t at = static_cast<size_t>(sent + seed) % open.size();
            packet.SetType(7, true);
            packet << static_cast<int>(sent);  // 12-byte head + 4: a 16-byte frame
            if (server.SendPacket(open[at], packet, 0, 0) != 0) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (sent % 2048 == 0) {
                const int64_t now = kvtest::ResidentBytes();
                int64_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                if (now - start > bound) {
                    over.store(true);
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < SENDERS; ++t) {
        threads.emplace_back(sender, t * 7);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return std::max(peak.load(), kvtest::ResidentBytes());
}

TEST(SendMemory, StalledPeersHoldAboutTheirLimitAndGiveItBackWhenGone) {
    kvtest::RecordingServer server;
    ASSERT_EQ(1, server.InitServer(TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    const int64_t start = kvtest::ResidentBytes();

    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(StalledPeer(port));
        ASSERT_TRUE(peers.back().Valid());
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Connected() == PEERS; }));
    const std::vector<int> ids = server.m_Record.ConnectedIds();
    for (int id : ids) {
        CKvNetOption option;
        ASSERT_EQ(1, server.GetNetOption(id, option));
        option.m_MaxSendBufferSize = SEND_LIMIT;
        ASSERT_EQ(1, server.SetNetOption(id, option));
        // TCP ids are the server's sockets: a small kernel buffer fills the queues sooner.
        const int small = 4096;
        ASSERT_EQ(0, setsockopt(id, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    }
    const int64_t limit = SEND_LIMIT;

    // Small frames are packed: a connection at its limit holds a little more than the limit.
    const int64_t bound = MEMORY_MEASURED ? PEERS * 2 * limit + 8 * MIB : INT64_MAX;
    testing::internal::CaptureStdout();  // a refusal line per queue
    const int64_t peak = FillEveryQueue(server, ids, start, bound);
    testing::internal::GetCapturedStdout();
    for (int id : ids) {
        if (peak - start >= bound) {
            break;  // stopped early: the queues are short of their limit
        }
        CKvNetStat stat;
        ASSERT_EQ(1, server.GetNetStat(id, stat));
        EXPECT_GT(stat.m_SendBufferSize, limit / 2) << "queue " << id << " not filled";
    }
    EXPECT_TRUE(!MEMORY_MEASURED || peak - start < bound)
        << "resident " << (peak - start) / MIB << " MiB for " << PEERS << " queues of "
        << limit / 1024 << " KiB";

    // The peers go: every queue is dropped and its memory returns to the system.
    peers.clear();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Disconnected() == PEERS; }, 20000));
    const int64_t gone = kvtest::ResidentBytes();
    server.StopServer();
    const int64_t stopped = kvtest::ResidentBytes();
    EXPECT_TRUE(!MEMORY_MEASURED || gone - start < 8 * MIB)
        << "resident " << (gone - start) / 1024 << " KiB over the start once the peers left";
    EXPECT_TRUE(!MEMORY_MEASURED || stopped - start < 8 * MIB)
        << "resident " << (stopped - start) / 1024 << " KiB over the start after the stop";
    kvtest::Figure("send_memory",
                   "peers=" + std::to_string(PEERS) + " limit_kib=" + std::to_string(limit / 1024) +
                       " peak_growth_kib=" + std::to_string((peak - start) / 1024) +
                       " after_peers_kib=" + std::to_string((gone - start) / 1024) +
                       " after_stop_kib=" + std::to_string((stopped - start) / 1024));
}

}  // namespace
