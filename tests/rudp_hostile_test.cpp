// Hostile input on the reliable-UDP server port: junk datagrams, connection attempts that are
// never completed, and one peer that sends the largest packet ENet admits. The server must not
// crash, must stay within a few MiB, and must let legitimate clients in again.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/protocol.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvserver.h"
#include "support/loadcheck.h"
#include "support/loopback.h"

namespace {

using kvtest::Figure;

constexpr int RUDP = 0;
// The largest frame any part of the library accepts from a peer (the TCP hard limit).
constexpr int LARGEST_FRAME = 512000;

class HostileServer : public CKvServer {
public:
    void OnRecvice(int id, unsigned char* data, int length, int flag) override {
        int seen = largestFrame.load();
        while (length > seen && !largestFrame.compare_exchange_weak(seen, length)) {
        }
        frames++;
        CKvServer::OnRecvice(id, data, length, flag);
    }
    void OnConnected(int, int) override { connected++; }
    void OnDisconnect(int, int) override { disconnected++; }
    std::atomic<int> largestFrame{0};
    std::atomic<int> frames{0};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
};

class LegitClient : public CKvClient {
public:
    void OnConnected(int id, int) override {
        m_Id = id;
        connected++;
    }
    void OnDisconnect(int, int) override { disconnected++; }
    int Id() const { return m_Id.load(); }
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};

private:
    std::atomic<int> m_Id{-1};
};

int64_t StatusKib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atoll(line.c_str() + std::strlen(key) + 1);
    }
    return -1;
}

// A legitimate client connects and one checked frame arrives; milliseconds it took, or -1.
long long LegitimateExchange(int port, HostileServer& server, int timeoutMs) {
    LegitClient client;
    if (client.InitClient(RUDP) != 1 || client.StartClient() != 1)
        return -1;
    const long long start = kvtest::NowMs();
    const int framesBefore = server.frames.load();
    int id = -1;
    long long result = -1;
    if (client.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, 0) == 1 &&
        kvtest::WaitUntil([&] { return client.connected.load() == 1; }, timeoutMs)) {
        std::string frame = kvtest::MakeCheckedFrame(0, 0, 64);
        if (client.Send(client.Id(), reinterpret_cast<unsigned char*>(&frame[0]),
                        static_cast<int>(frame.size()), 0, 0) == 0 &&
            kvtest::WaitUntil([&] { return server.frames.load() > framesBefore; }, timeoutMs)) {
            result = kvtest::NowMs() - start;
        }
    }
    client.StopClient();
    return result;
}

class HostileRudp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, enet_initialize());
        ASSERT_EQ(1, m_Server.InitServer(RUDP));
        ASSERT_EQ(1, m_Server.StartServerAt("127.0.0.1", 0));
        m_Port = m_Server.GetListenPort();
    }
    void TearDown() override {
        m_Server.StopServer();
        enet_deinitialize();
    }

    HostileServer m_Server;
    int m_Port = 0;
};

// Random bytes, and random commands behind a header that looks like ENet's (peer id 0xFFF, the
// id of a connection not yet made), so that the command parser sees them too.
std::vector<unsigned char> JunkDatagram(uint32_t& seed) {
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<unsigned char> datagram(1 + next() % 1400);
    for (unsigned char& byte : datagram)
        byte = static_cast<unsigned char>(next());
    if (datagram.size() >= 8 && next() % 2 == 0) {
        datagram[0] = 0x0F | (next() % 2 ? 0x80 : 0);  // peer id 0xFFF, maybe "sent time" flag
        datagram[1] = 0xFF;
        datagram[4] = static_cast<unsigned char>((1 + next() % 12) | 0x80);  // command, ack flag
    }
    return datagram;
}

TEST_F(HostileRudp, JunkDatagramsNeitherCrashNorGrowTheServer) {
    const int datagrams = 100000 * kvtest::SoakFactor();
    kvtest::Fd junk(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(m_Port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_GE(LegitimateExchange(m_Port, m_Server, 5000), 0);
    const int64_t rssBefore = StatusKib("VmRSS:");
    kvtest::HeapPeak heap;

    uint32_t seed = 12345;
    const long long start = kvtest::NowMs();
    for (int i = 0; i < datagrams; ++i) {
        const std::vector<unsigned char> datagram = JunkDatagram(seed);
        sendto(junk.Get(), datagram.data(), datagram.size(), 0,
               reinterpret_cast<sockaddr*>(&server), sizeof(server));
        if (i % 64 == 0)
            std::this_thread::yield();  // let the receive buffer drain rather than overflow
    }
    const long long floodMs = kvtest::NowMs() - start;
    const long long legit = LegitimateExchange(m_Port, m_Server, 10000);
    const int64_t growthKib = StatusKib("VmRSS:") - rssBefore;
    EXPECT_GE(legit, 0) << "no legitimate exchange after the flood";
    EXPECT_LT(heap.PeakGrowth(), 8 << 20);
    Figure("rudp_junk", "datagrams=" + std::to_string(datagrams) +
                            " flood_ms=" + std::to_string(floodMs) +
                            " heap_peak_growth_kib=" + std::to_string(heap.PeakGrowth() / 1024) +
                            " rss_growth_kib=" + std::to_string(growthKib) +
                            " legit_exchange_after_ms=" + std::to_string(legit));
}

TEST_F(HostileRudp, HalfOpenConnectsHoldSlotsOnlyUntilTheirHandshakeTimesOut) {
    // The host takes a quarter of its slots half-open from one address and frees them after
    // the handshake time-out (5 s), so a client from the same address gets in at its next try.
    // All 255 at soak length.
    const bool allSlots = kvtest::SoakFactor() > 1;
    const int halfOpen = allSlots ? 255 : 200;
    ENetHost* attacker = enet_host_create(nullptr, static_cast<size_t>(halfOpen), 1, 0, 0);
    ASSERT_NE(nullptr, attacker);
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(m_Port);
    for (int i = 0; i < halfOpen; ++i)
        ASSERT_NE(nullptr, enet_host_connect(attacker, &address, 1, 0));
    enet_host_flush(attacker);  // the connect commands go out; nothing will ever answer them
    const long long start = kvtest::NowMs();
    kvtest::HeapPeak heap;

    long long admitted = -1;
    int attempts = 0;
    while (admitted < 0 && kvtest::NowMs() - start < 60000) {
        ++attempts;
        if (LegitimateExchange(m_Port, m_Server, 2000) >= 0)
            admitted = kvtest::NowMs() - start;
    }
    enet_host_destroy(attacker);
    EXPECT_GE(admitted, 0) << "no legitimate client got in within 60 s";
    // Only legitimate clients complete a connection; the half-open ones never raise an event.
    EXPECT_LE(m_Server.connected.load(), attempts);
    EXPECT_LT(heap.PeakGrowth(), 8 << 20);
    Figure(allSlots ? "rudp_half_open_all_slots" : "rudp_half_open_some_slots",
           "half_open=" + std::to_string(halfOpen) + " legit_admitted_after_ms=" +
               std::to_string(admitted) + " attempts=" + std::to_string(attempts) +
               " heap_peak_growth_kib=" + std::to_string(heap.PeakGrowth() / 1024));
}

// One connected peer (a child process speaking ENet directly) sends one packet of the largest
// size ENet admits by default. Left unbounded, the server assembles all of it and hands the
// application a frame far beyond any frame the library accepts elsewhere.
TEST_F(HostileRudp, OneHostilePeerCannotGrowTheServerByMoreThanAFewMiB) {
    const size_t hugePacket = 32 * 1024 * 1024 - 64;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The provider's threads are not in the child; only this thread and ENet run here.
        ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
        ENetAddress address;
        enet_address_set_host(&address, "127.0.0.1");
        address.port = static_cast<enet_uint16>(m_Port);
        ENetPeer* peer = host ? enet_host_connect(host, &address, 2, 0) : nullptr;
        ENetEvent event;
        bool sent = false;
        for (int i = 0; peer != nullptr && i < 30000; ++i) {
            if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT &&
                !sent) {
                ENetPacket* packet =
                    enet_packet_create(nullptr, hugePacket, ENET_PACKET_FLAG_RELIABLE);
                std::memset(packet->data, 0x41, hugePacket);
                const int32_t length = static_cast<int32_t>(hugePacket);
                std::memcpy(packet->data, &length, 4);
                enet_peer_send(peer, 0, packet);
                sent = true;
            }
        }
        _exit(0);
    }
    int64_t peakGrowthKib = 0;
    {
        kvtest::HeapPeak heap;
        // Unbounded, the packet is whole after about a second; bounded, it never comes.
        kvtest::WaitUntil([&] { return m_Server.frames.load() > 0; }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peakGrowthKib = heap.PeakGrowth() / 1024;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_LE(m_Server.largestFrame.load(), LARGEST_FRAME)
        << "the server delivered a frame of " << m_Server.largestFrame.load() << " bytes";
    EXPECT_LT(peakGrowthKib, 8 * 1024) << "one peer grew the server by " << peakGrowthKib << " KiB";
    EXPECT_GE(LegitimateExchange(m_Port, m_Server, 5000), 0);
    Figure("rudp_one_hostile_peer",
           "packet_bytes=" + std::to_string(hugePacket) +
               " largest_frame_delivered=" + std::to_string(m_Server.largestFrame.load()) +
               " heap_peak_growth_kib=" + std::to_string(peakGrowthKib));
}

// How a hostile peer makes ENet hold empty packets it can never deliver: reliable ones after a
// gap (the first is never sent), or unreliable ones behind a reliable one that never comes.
enum class Held { ReliableAfterAGap, UnreliableBehindAMissingReliable };

// A child process: connects with ENet, then writes `count` such commands straight on its host's
// socket, as ENet's header for its connection frames them, and keeps the connection alive.
[[noreturn]] void HoldPacketsAtTheServer(int port, Held held, int count) {
    const int channels = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
    ENetHost* host = enet_host_create(nullptr, 1, channels, 0, 0);
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    ENetPeer* peer = host ? enet_host_connect(host, &address, channels, 0) : nullptr;
    ENetEvent event;
    bool connected = false;
    for (int i = 0; peer != nullptr && i < 5000 && !connected; ++i)
        connected = enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
    if (!connected)
        _exit(2);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint16_t header = htons(static_cast<uint16_t>(
        peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT)));
    // Reliable sequence numbers ENet takes ahead of the next one it expects (1): 2 to 28671.
    const int ahead = (ENET_PEER_FREE_RELIABLE_WINDOWS - 1) * ENET_PEER_RELIABLE_WINDOW_SIZE - 2;
    for (int sent = 0; sent < count;) {
        unsigned char datagram[1400];
        std::memcpy(datagram, &header, sizeof(header));
        size_t at = sizeof(header);
        for (; at + 8 <= sizeof(datagram) && sent < count; ++sent) {
            // | command | channel | reliable sequence | unreliable sequence (unreliable only) |
            // | data length 0 |, all big-endian
            const bool reliable = held == Held::ReliableAfterAGap;
            const int channel = reliable ? sent / ahead % channels : 0;
            const uint16_t reliableSequence = htons(
                static_cast<uint16_t>(reliable ? sent % ahead + 2 : sent / 65535 % ahead + 1));
            const uint16_t unreliableSequence = htons(static_cast<uint16_t>(sent % 65535 + 1));
            const uint16_t length = 0;
            datagram[at] = reliable ? ENET_PROTOCOL_COMMAND_SEND_RELIABLE
                                    : ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE;
            datagram[at + 1] = static_cast<unsigned char>(channel);
            std::memcpy(datagram + at + 2, &reliableSequence, 2);
            at += 4;
            if (!reliable) {
                std::memcpy(datagram + at, &unreliableSequence, 2);
                at += 2;
            }
            std::memcpy(datagram + at, &length, 2);
            at += 2;
        }
        sendto(host->socket, datagram, at, 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        usleep(50);                          // about what the server takes in meanwhile
        enet_host_service(host, &event, 0);  // pings and acknowledgements keep it connected
    }
    for (int i = 0; i < 10000; ++i)
        enet_host_service(host, &event, 1);
    _exit(0);
}

// ENet bounds the bytes a peer has waiting, not the packets: each empty one it holds costs some
// 170 bytes of heap for 6 to 8 bytes on the wire. Unbounded, 600,000 of them grew the server by
// about 100 MiB and the peer stayed connected; there is no end to what one peer can make it hold.
TEST_F(HostileRudp, PacketsHeldOutOfOrderCannotGrowTheServerByMoreThanAFewMiB) {
    for (Held held : {Held::ReliableAfterAGap, Held::UnreliableBehindAMissingReliable}) {
        const std::string name =
            held == Held::ReliableAfterAGap ? "reliable after a gap" : "unreliable behind a gap";
        const int disconnectedBefore = m_Server.disconnected.load();
        int64_t peakGrowthKib = 0;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            HoldPacketsAtTheServer(m_Port, held, 600000);
        {
            kvtest::HeapPeak heap;
            kvtest::WaitUntil([&] { return m_Server.disconnected.load() > disconnectedBefore; },
                              5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peakGrowthKib = heap.PeakGrowth() / 1024;
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(m_Server.disconnected.load(), disconnectedBefore + 1)
            << name << ": the peer was not disconnected";
        // The limit's own 3 MiB, and what arrives between two looks at the peer.
        EXPECT_LT(peakGrowthKib, 16 * 1024)
            << name << ": one peer grew the server by " << peakGrowthKib << " KiB";
        EXPECT_EQ(m_Server.frames.load(), 0) << name;
        Figure("rudp_held_packets",
               "case=" + std::string(held == Held::ReliableAfterAGap ? "reliable" : "unreliable") +
                   " heap_peak_growth_kib=" + std::to_string(peakGrowthKib));
    }
    EXPECT_GE(LegitimateExchange(m_Port, m_Server, 5000), 0);
}

// Datagrams larger than ENet's receive buffer, sent at `perSecond` from a plain UDP socket until
// the object goes away. Anyone can send them: no handshake comes first.
class OversizedFlood {
public:
    OversizedFlood(int port, int perSecond, size_t bytes)
        : m_Thread([this, port, perSecond, bytes] { Run(port, perSecond, bytes); }) {}
    ~OversizedFlood() {
        m_Stop = true;
        m_Thread.join();
    }
    long long Sent() const { return m_Sent.load(); }

private:
    void Run(int port, int perSecond, size_t bytes) {
        kvtest::Fd sender(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<unsigned char> datagram(bytes, 0x5A);
        const long long start = kvtest::NowMs();
        while (!m_Stop) {
            // Paced by the clock: behind schedule, send the shortfall; ahead, wait a little.
            const long long due = (kvtest::NowMs() - start) * perSecond / 1000;
            while (m_Sent.load() < due && !m_Stop) {
                sendto(sender.Get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&server), sizeof(server));
                m_Sent++;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::atomic<bool> m_Stop{false};
    std::atomic<long long> m_Sent{0};
    std::thread m_Thread;
};

// Each such datagram makes one ENet call fail. Paced at one failure per millisecond, the service
// thread drained about a thousand a second, and connects and frames waited behind the rest.
TEST_F(HostileRudp, OversizedDatagramFloodStallsNeitherConnectsNorTraffic) {
    LegitClient connected;
    ASSERT_EQ(1, connected.InitClient(RUDP));
    ASSERT_EQ(1, connected.StartClient());
    int id = -1;
    ASSERT_EQ(1, connected.ConnectServer(const_cast<char*>("127.0.0.1"), m_Port, id, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return connected.connected.load() == 1; }));

    struct Flood {
        int perSecond;
        size_t bytes;
    };
    // Just above the 4096-byte buffer, a common size, and the largest UDP datagram.
    const Flood floods[] = {{2000, 4097}, {10000, 5000}, {2000, 65507}};
    for (const Flood& flood : floods) {
        const std::string name =
            std::to_string(flood.perSecond) + "/s of " + std::to_string(flood.bytes) + " B";
        OversizedFlood flooding(m_Port, flood.perSecond, flood.bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood is in full swing

        // A connected peer's frames all arrive, one after the other.
        constexpr int FRAMES = 200;
        const int framesBefore = m_Server.frames.load();
        const long long start = kvtest::NowMs();
        for (int i = 0; i < FRAMES; ++i) {
            std::string frame = kvtest::MakeCheckedFrame(1, static_cast<uint32_t>(i), 64);
            ASSERT_EQ(0, connected.Send(connected.Id(), reinterpret_cast<unsigned char*>(&frame[0]),
                                        static_cast<int>(frame.size()), 0, 0));
            ASSERT_TRUE(
                kvtest::WaitUntil([&] { return m_Server.frames.load() > framesBefore + i; }, 5000))
                << name << ": frame " << i << " did not arrive";
        }
        const long long framesMs = kvtest::NowMs() - start;

        // A new client gets in and exchanges a frame.
        const long long legit = LegitimateExchange(m_Port, m_Server, 5000);
        EXPECT_GE(legit, 0) << name << ": no new client got in within 5 s";
        Figure("rudp_oversized_flood",
               "rate=" + std::to_string(flood.perSecond) + "/s bytes=" +
                   std::to_string(flood.bytes) + " sent=" + std::to_string(flooding.Sent()) +
                   " frames=" + std::to_string(FRAMES) + " frames_ms=" + std::to_string(framesMs) +
                   " new_client_exchange_ms=" + std::to_string(legit));
    }
    EXPECT_EQ(0, connected.disconnected.load());
    connected.StopClient();
}

}  // namespace
