// Host-level bounds of the reliable-UDP transport, driven from outside: a lossy link made of a
// network namespace with nftables loss, plain ENet peers that read what the library puts on the
// wire, raw UDP connect floods, and peers that begin large packets and never finish them.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/protocol.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvhost.h"
#include "kvnetlib/kvserver.h"
#include "support/loadcheck.h"
#include "support/loopback.h"

namespace {

using kvtest::Figure;

constexpr int RUDP = 0;

int RunQuietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace with its loopback up and nftables dropping `lossPercent` of the UDP
// datagrams it receives; removed on destruction.
class LossyLoopback {
public:
    explicit LossyLoopback(int lossPercent) : m_Name("rudphost-" + std::to_string(getpid())) {
        char rules[320];
        std::snprintf(rules, sizeof(rules),
                      "add table inet rudphost; add chain inet rudphost input { type filter hook "
                      "input priority 0; policy accept; }; add rule inet rudphost input meta "
                      "l4proto udp numgen random mod 100 < %d counter drop",
                      lossPercent);
        m_Ok = RunQuietly("ip netns add " + m_Name) == 0 &&
               RunQuietly("ip -n " + m_Name + " link set lo up") == 0 &&
               RunQuietly("ip netns exec " + m_Name + " nft '" + rules + "'") == 0;
    }
    ~LossyLoopback() { RunQuietly("ip netns del " + m_Name); }
    bool Ok() const { return m_Ok; }
    // Moves the calling thread (and the threads it starts later) into the namespace.
    bool Enter() const {
        const int fd = open(("/var/run/netns/" + m_Name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        return entered;
    }

private:
    std::string m_Name;
    bool m_Ok = false;
};

std::string MissingTool() {
    if (geteuid() != 0)
        return "needs root to make a network namespace";
    if (RunQuietly("command -v ip") != 0)
        return "needs ip (iproute2)";
    if (RunQuietly("command -v nft") != 0)
        return "needs nft (nftables)";
    return std::string();
}

// Checks the reliable frames (stream 0) for order; counts the others.
class MixedServer : public CKvServer {
public:
    void OnRecvice(int, unsigned char* data, int length, int) override {
        const kvtest::CheckedFrame frame = kvtest::ReadCheckedFrame(data, length);
        if (!frame.valid) {
            corrupt++;
        } else if (frame.stream != 0) {
            unreliable++;
        } else if (frame.sequence == static_cast<uint32_t>(reliable.load())) {
            reliable++;
        } else {
            outOfOrder++;
        }
    }
    void OnDisconnect(int, int) override { disconnected++; }
    std::atomic<int> reliable{0};
    std::atomic<int> unreliable{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> corrupt{0};
    std::atomic<int> disconnected{0};
};

class CountingClient : public CKvClient {
public:
    void OnConnected(int, int) override { connected++; }
    void OnDisconnect(int, int) override { disconnected++; }
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
};

struct MixedOutcome {
    bool started = false;
    int reliableSent = 0;
    int reliable = 0;
    int unreliable = 0;
    int outOfOrder = 0;
    int corrupt = 0;
    int disconnected = 0;
    long long ms = 0;
};

// One client sends `packets` packets of `unreliableBytes` with `mode`, every fifth a small
// reliable one instead, paced at one a millisecond; then waits for the reliable ones.
MixedOutcome SendMixedStream(int mode, int unreliableBytes, int packets) {
    MixedOutcome outcome;
    MixedServer server;
    CountingClient client;
    if (server.InitServer(RUDP) != 1 || server.StartServerAt("127.0.0.1", 0) != 1 ||
        client.InitClient(RUDP) != 1 || client.StartClient() != 1)
        return outcome;
    int id = -1;
    outcome.started =
        client.ConnectServer(const_cast<char*>("127.0.0.1"), server.GetListenPort(), id, 0) == 1 &&
        kvtest::WaitUntil([&] { return client.connected.load() == 1; }, 10000);
    const long long start = kvtest::NowMs();
    for (int i = 0; outcome.started && i < packets && client.disconnected.load() == 0; ++i) {
        const bool reliable = i % 5 == 4;
        std::string frame =
            reliable ? kvtest::MakeCheckedFrame(0, static_cast<uint32_t>(outcome.reliableSent), 16)
                     : kvtest::MakeCheckedFrame(1, static_cast<uint32_t>(i), unreliableBytes);
        if (client.Send(id, reinterpret_cast<unsigned char*>(&frame[0]),
                        static_cast<int>(frame.size()), reliable ? 0 : mode, 0) == 0 &&
            reliable)
            outcome.reliableSent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kvtest::WaitUntil(
        [&] {
            return server.reliable.load() + server.outOfOrder.load() >= outcome.reliableSent ||
                   client.disconnected.load() + server.disconnected.load() > 0;
        },
        15000);
    outcome.ms = kvtest::NowMs() - start;
    outcome.reliable = server.reliable.load();
    outcome.unreliable = server.unreliable.load();
    outcome.outOfOrder = server.outOfOrder.load();
    outcome.corrupt = server.corrupt.load();
    outcome.disconnected = client.disconnected.load() + server.disconnected.load();
    client.StopClient();
    server.StopServer();
    return outcome;
}

// ENet 1.3.17 keeps counting the bytes of unreliable packets it drops unfinished (one fragment
// lost) as waiting for delivery; once the count reached the per-peer bound every later packet
// of that peer was refused, the reliable ones too, and the connection ended. Unreliable packets
// held behind a lost reliable one filled the bound as well, and then the reliable packet they
// waited for was refused. How many unreliable packets arrive is only reported: they may be lost.
TEST(RudpLossyLink, LargeUnreliablePacketsLeaveTheReliableStreamWholeAndTheConnectionUp) {
    const std::string missing = MissingTool();
    if (!missing.empty())
        GTEST_SKIP() << "lossy link test skipped: " << missing;
    const struct {
        const char* name;
        int mode;
    } cases[] = {{"unreliable", KV_SEND_UNRELIABLE}, {"unsequenced", KV_SEND_UNSEQUENCED}};
    for (const auto& c : cases) {
        LossyLoopback link(10);
        ASSERT_TRUE(link.Ok()) << "could not make the namespace or its loss rule";
        MixedOutcome outcome;
        std::thread inside([&] {
            if (link.Enter())
                outcome = SendMixedStream(c.mode, 8192, 3000);
        });
        inside.join();
        ASSERT_TRUE(outcome.started) << c.name;
        EXPECT_EQ(outcome.reliableSent, 600) << c.name;
        EXPECT_EQ(outcome.reliable, outcome.reliableSent) << c.name;
        EXPECT_EQ(0, outcome.outOfOrder) << c.name;
        EXPECT_EQ(0, outcome.corrupt) << c.name;
        EXPECT_EQ(0, outcome.disconnected) << c.name;
        Figure("rudp_lossy_unreliable",
               std::string("mode=") + c.name + " loss=10% unreliable_bytes=8192 reliable_sent=" +
                   std::to_string(outcome.reliableSent) +
                   " reliable_delivered=" + std::to_string(outcome.reliable) +
                   " unreliable_delivered=" + std::to_string(outcome.unreliable) +
                   " disconnected=" + std::to_string(outcome.disconnected) +
                   " ms=" + std::to_string(outcome.ms));
    }
}

// ---- what the library puts on the wire -----------------------------------------------------

// The data commands in the datagrams a plain ENet host receives, as (command, flags) pairs.
std::vector<std::pair<int, int>>* s_SeenCommands = nullptr;

int ENET_CALLBACK RecordDataCommands(ENetHost* host, ENetEvent*) {
    const enet_uint8* data = host->receivedData;
    const size_t length = host->receivedDataLength;
    if (s_SeenCommands == nullptr || length < 2)
        return 0;
    enet_uint16 peerWord;
    std::memcpy(&peerWord, data, 2);
    const enet_uint16 flags = ENET_NET_TO_HOST_16(peerWord) & ENET_PROTOCOL_HEADER_FLAG_MASK;
    if ((flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0)
        return 0;
    size_t at = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? 4 : 2;
    while (at + sizeof(ENetProtocolCommandHeader) <= length) {
        const ENetProtocol* command = reinterpret_cast<const ENetProtocol*>(data + at);
        const int number = command->header.command & ENET_PROTOCOL_COMMAND_MASK;
        const size_t size = enet_protocol_command_size(command->header.command);
        if (size == 0 || at + size > length)
            break;
        size_t payload = 0;
        bool carriesData = true;
        switch (number) {
            case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
                payload = ENET_NET_TO_HOST_16(command->sendReliable.dataLength);
                break;
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
                payload = ENET_NET_TO_HOST_16(command->sendUnreliable.dataLength);
                break;
            case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
                payload = ENET_NET_TO_HOST_16(command->sendUnsequenced.dataLength);
                break;
            case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
                payload = ENET_NET_TO_HOST_16(command->sendFragment.dataLength);
                break;
            default:
                carriesData = false;
                break;
        }
        if (carriesData)
            s_SeenCommands->emplace_back(number,
                                         command->header.command & ~ENET_PROTOCOL_COMMAND_MASK);
        at += size + payload;
    }
    return 0;
}

class AcceptingServer : public CKvServer {
public:
    void OnConnected(int id, int) override { lastId = id; }
    std::atomic<int> lastId{-1};
};

// A large unsequenced or unreliable send must stay unreliable on the wire: sent as reliable
// fragments it would be retransmitted and hold back what follows on a lossy link.
TEST(RudpWire, EachSendModeGoesOutAsItsOwnEnetCommand) {
    ASSERT_EQ(0, enet_initialize());
    AcceptingServer server;
    ASSERT_EQ(1, server.InitServer(RUDP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    ENetHost* peerHost = enet_host_create(nullptr, 1, 1, 0, 0);
    ASSERT_NE(nullptr, peerHost);
    peerHost->intercept = RecordDataCommands;
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(server.GetListenPort());
    ENetPeer* peer = enet_host_connect(peerHost, &address, 1, 0);
    ASSERT_NE(nullptr, peer);
    ENetEvent event;
    bool connected = false;
    for (long long until = kvtest::NowMs() + 5000; !connected && kvtest::NowMs() < until;)
        connected =
            enet_host_service(peerHost, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
    ASSERT_TRUE(connected);
    // The server's side completes once the acknowledgement of its verify leaves.
    for (long long until = kvtest::NowMs() + 5000;
         server.lastId.load() <= 0 && kvtest::NowMs() < until;)
        enet_host_service(peerHost, &event, 10);
    ASSERT_GT(server.lastId.load(), 0);

    const int FRAGMENT = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
    const int UNRELIABLE_FRAGMENT = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
    const int UNSEQUENCED_FLAG = ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
    const struct {
        const char* name;
        int mode;
        int bytes;
        int command;  // what every data command of the send must be
        int flags;    // flags it must carry besides the acknowledge flag
    } cases[] = {
        {"large unsequenced", KV_SEND_UNSEQUENCED, 4000, UNRELIABLE_FRAGMENT, 0},
        {"large unreliable", KV_SEND_UNRELIABLE, 4000, UNRELIABLE_FRAGMENT, 0},
        {"small unsequenced", KV_SEND_UNSEQUENCED, 100, ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED,
         UNSEQUENCED_FLAG},
        {"small unreliable", KV_SEND_UNRELIABLE, 100, ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, 0},
        {"large reliable", 0, 4000, FRAGMENT, ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, int>> seen;
        s_SeenCommands = &seen;
        std::string frame = kvtest::MakeCheckedFrame(0, 0, c.bytes);
        ASSERT_EQ(0, server.Send(server.lastId.load(), reinterpret_cast<unsigned char*>(&frame[0]),
                                 static_cast<int>(frame.size()), c.mode, 0))
            << c.name;
        size_t received = 0;
        for (long long until = kvtest::NowMs() + 3000; received == 0 && kvtest::NowMs() < until;) {
            if (enet_host_service(peerHost, &event, 10) > 0 &&
                event.type == ENET_EVENT_TYPE_RECEIVE) {
                received = event.packet->dataLength;
                enet_packet_destroy(event.packet);
            }
        }
        s_SeenCommands = nullptr;
        EXPECT_EQ(frame.size(), received) << c.name;
        ASSERT_FALSE(seen.empty()) << c.name;
        for (const auto& command : seen) {
            EXPECT_EQ(c.command, command.first) << c.name;
            EXPECT_EQ(c.flags, command.second) << c.name;
        }
        if (c.bytes > 1400) {
            EXPECT_GT(seen.size(), 1u) << c.name << ": not sent in fragments";
        }
    }
    enet_peer_reset(peer);
    enet_host_destroy(peerHost);
    server.StopServer();
    enet_deinitialize();
}

// ---- connect floods ------------------------------------------------------------------------

// ENet's connect request, as a client's first datagram carries it: no peer yet (0xFFF).
std::vector<unsigned char> ConnectRequest(uint32_t connectId) {
    std::vector<unsigned char> datagram(4 + sizeof(ENetProtocolConnect));
    const enet_uint16 header = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(
        ENET_PROTOCOL_MAXIMUM_PEER_ID | ENET_PROTOCOL_HEADER_FLAG_SENT_TIME));
    std::memcpy(&datagram[0], &header, 2);
    ENetProtocolConnect connect = {};
    connect.header.command = ENET_PROTOCOL_COMMAND_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    connect.header.channelID = 0xFF;
    connect.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
    connect.outgoingPeerID = ENET_HOST_TO_NET_16(0);
    connect.incomingSessionID = 0xFF;
    connect.outgoingSessionID = 0xFF;
    connect.mtu = ENET_HOST_TO_NET_32(1400);
    connect.windowSize = ENET_HOST_TO_NET_32(32768);
    connect.channelCount = ENET_HOST_TO_NET_32(1);
    connect.packetThrottleInterval = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_INTERVAL);
    connect.packetThrottleAcceleration =
        ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_ACCELERATION);
    connect.packetThrottleDeceleration =
        ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_DECELERATION);
    connect.connectID = connectId;
    std::memcpy(&datagram[4], &connect, sizeof(connect));
    return datagram;
}

// Connect requests from 127.0.0.2 (never completed) to a port of 127.0.0.1: a burst of
// `burst`, then `perSecond` until the object goes away; from one socket or a new one each time.
class ConnectFlood {
public:
    ConnectFlood(int port, bool onePort, int burst, int perSecond)
        : m_Thread([=] { Run(port, onePort, burst, perSecond); }) {}
    ~ConnectFlood() {
        m_Stop = true;
        m_Thread.join();
    }
    long long Sent() const { return m_Sent.load(); }
    bool BurstDone() const { return m_BurstDone.load(); }

private:
    static kvtest::Fd Socket() {
        kvtest::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in source = {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = inet_addr("127.0.0.2");
        if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0)
            fd.Reset();
        return fd;
    }
    void Run(int port, bool onePort, int burst, int perSecond) {
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        kvtest::Fd shared = Socket();
        const auto sendOne = [&] {
            const std::vector<unsigned char> request =
                ConnectRequest(static_cast<uint32_t>(m_Sent.load()) * 2654435761u + 1);
            kvtest::Fd own = onePort ? kvtest::Fd() : Socket();
            sendto(onePort ? shared.Get() : own.Get(), request.data(), request.size(), 0,
                   reinterpret_cast<sockaddr*>(&server), sizeof(server));
            m_Sent++;
        };
        for (int i = 0; i < burst && !m_Stop; ++i) {
            sendOne();
            if (i % 200 == 199)  // about what a socket buffer holds
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        m_BurstDone = true;
        const long long start = kvtest::NowMs();
        long long sent = 0;
        while (!m_Stop) {
            for (; sent < (kvtest::NowMs() - start) * perSecond / 1000 && !m_Stop; ++sent)
                sendOne();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_BurstDone{false};
    std::atomic<long long> m_Sent{0};
    std::thread m_Thread;
};

// Milliseconds a plain ENet client bound to `source` takes to connect, or -1 after `limitMs`.
long long PlainConnectMs(const char* source, int port, int limitMs) {
    ENetAddress local;
    enet_address_set_host(&local, source);
    local.port = 0;
    ENetHost* host = enet_host_create(&local, 1, 1, 0, 0);
    if (host == nullptr)
        return -1;
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    ENetPeer* peer = enet_host_connect(host, &address, 1, 0);
    const long long start = kvtest::NowMs();
    long long took = -1;
    ENetEvent event;
    while (peer != nullptr && took < 0 && kvtest::NowMs() - start < limitMs) {
        if (enet_host_service(host, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
            took = kvtest::NowMs() - start;
    }
    // The server's side completes once the acknowledgement of its verify leaves.
    for (int i = 0; took >= 0 && i < 5; ++i)
        enet_host_service(host, &event, 10);
    if (peer != nullptr)
        enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(host);
    return took;
}

class EchoingServer : public CKvServer {
public:
    void OnConnected(int, int) override { connected++; }
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        Send(id, data, length, 0, 0);
    }
    std::atomic<int> connected{0};
};

class EchoCountingClient : public CountingClient {
public:
    void OnRecvice(int, unsigned char*, int, int) override { echoes++; }
    std::atomic<int> echoes{0};
};

// Each connect request took a slot until ENet gave up on its handshake, some 30 s later, so one
// burst from one address locked every new client out for that long.
TEST(RudpConnectFlood, NewAndEstablishedClientsAreServedThroughAFlood) {
    ASSERT_EQ(0, enet_initialize());
    for (const bool onePort : {true, false}) {
        const char* name = onePort ? "one source port" : "a port per request";
        EchoingServer server;
        ASSERT_EQ(1, server.InitServer(RUDP));
        ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
        const int port = server.GetListenPort();
        EchoCountingClient established;
        ASSERT_EQ(1, established.InitClient(RUDP));
        ASSERT_EQ(1, established.StartClient());
        int id = -1;
        ASSERT_EQ(1, established.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, 0));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return established.connected.load() == 1; }));

        long long newClientMs = -1;
        int echoesDuringFlood = 0;
        long long flooded = 0;
        {
            ConnectFlood flood(port, onePort, 5000, 2000);
            ASSERT_TRUE(kvtest::WaitUntil([&] { return flood.BurstDone(); }, 10000));
            const int echoesBefore = established.echoes.load();
            std::string frame = kvtest::MakeCheckedFrame(0, 0, 64);
            for (int i = 0; i < 50; ++i)
                established.Send(id, reinterpret_cast<unsigned char*>(&frame[0]),
                                 static_cast<int>(frame.size()), 0, 0);
            newClientMs = PlainConnectMs("127.0.0.1", port, 3000);
            kvtest::WaitUntil([&] { return established.echoes.load() - echoesBefore == 50; });
            echoesDuringFlood = established.echoes.load() - echoesBefore;
            flooded = flood.Sent();
        }
        // Once the flood stops, its own address gets in again after the handshake time-out
        // (and the client's next resend of its request). Once is enough.
        const long long floodSourceMs = onePort ? PlainConnectMs("127.0.0.2", port, 10000) : 0;
        EXPECT_GE(newClientMs, 0) << name << ": a new client did not get in within 3 s";
        EXPECT_EQ(50, echoesDuringFlood) << name;
        EXPECT_EQ(0, established.disconnected.load()) << name;
        EXPECT_GE(floodSourceMs, 0) << name << ": the flood's address was still locked out";
        Figure("rudp_connect_flood",
               std::string("source=") + (onePort ? "one_port" : "many_ports") + " requests=" +
                   std::to_string(flooded) + " new_client_ms=" + std::to_string(newClientMs) +
                   " flood_source_after_ms=" + std::to_string(floodSourceMs));
        established.StopClient();
        server.StopServer();
    }
    enet_deinitialize();
}

// ---- packets that never complete -----------------------------------------------------------

constexpr int LARGEST_PACKET = 512000;

// A child process: `peers` ENet connections to the server, each of which then begins ten packets
// of the largest size with their first fragment only, written on the host's socket as ENet frames
// them, and keeps its connection alive.
[[noreturn]] void BeginPacketsNeverFinished(int port, int peers) {
    ENetHost* host = enet_host_create(nullptr, static_cast<size_t>(peers), 1, 0, 0);
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    std::vector<ENetPeer*> connections;
    for (int i = 0; host != nullptr && i < peers; ++i)
        connections.push_back(enet_host_connect(host, &address, 1, 0));
    ENetEvent event;
    int connected = 0;
    for (long long until = kvtest::NowMs() + 10000; connected < peers && kvtest::NowMs() < until;)
        connected +=
            enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
    if (connected < peers)
        _exit(2);
    for (int i = 0; i < 20; ++i)  // the acknowledgements of the verifies leave
        enet_host_service(host, &event, 1);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const enet_uint32 FRAGMENT_BYTES = 1280;
    const enet_uint32 FRAGMENTS = LARGEST_PACKET / FRAGMENT_BYTES;
    for (ENetPeer* peer : connections) {
        for (enet_uint32 packet = 0; packet < 10; ++packet) {
            unsigned char datagram[4 + sizeof(ENetProtocolSendFragment) + FRAGMENT_BYTES] = {};
            const enet_uint16 header = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(
                peer->outgoingPeerID |
                (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT) |
                ENET_PROTOCOL_HEADER_FLAG_SENT_TIME));
            const enet_uint16 sentTime = ENET_HOST_TO_NET_16(host->serviceTime & 0xFFFF);
            std::memcpy(datagram, &header, 2);
            std::memcpy(datagram + 2, &sentTime, 2);
            // Each packet's fragments take the reliable sequence numbers from its first one.
            const enet_uint16 start = static_cast<enet_uint16>(1 + packet * FRAGMENTS);
            ENetProtocolSendFragment fragment = {};
            fragment.header.command =
                ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
            fragment.header.channelID = 0;
            fragment.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(start);
            fragment.startSequenceNumber = ENET_HOST_TO_NET_16(start);
            fragment.dataLength = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(FRAGMENT_BYTES));
            fragment.fragmentCount = ENET_HOST_TO_NET_32(FRAGMENTS);
            fragment.fragmentNumber = 0;
            fragment.totalLength = ENET_HOST_TO_NET_32(static_cast<enet_uint32>(LARGEST_PACKET));
            fragment.fragmentOffset = 0;
            std::memcpy(datagram + 4, &fragment, sizeof(fragment));
            const int32_t length = LARGEST_PACKET;  // the frame's length word
            std::memcpy(datagram + 4 + sizeof(fragment), &length, 4);
            sendto(host->socket, datagram, sizeof(datagram), 0,
                   reinterpret_cast<sockaddr*>(&server), sizeof(server));
        }
        enet_host_service(host, &event, 0);
        usleep(2000);  // ten datagrams a peer, within what the server's socket buffer holds
    }
    for (;;)  // pings and acknowledgements keep the connections alive
        enet_host_service(host, &event, 10);
}

class CountingServer : public CKvServer {
public:
    void OnConnected(int, int) override { connected++; }
    void OnDisconnect(int, int) override { disconnected++; }
    void OnRecvice(int, unsigned char*, int, int) override { frames++; }
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> frames{0};
};

// ENet bounds what each peer has waiting (4 MiB and one packet), not what all of them hold, so
// every peer could keep 4.5 MiB of packets begun and never finished, for as long as it stayed.
TEST(RudpReassembly, UnfinishedPacketsOfManyPeersStayWithinTheHostsBound) {
    const int peers = 60;
    CountingServer server;
    ASSERT_EQ(1, server.InitServer(RUDP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    int64_t growthKib = 0;
    const int64_t residentBefore = kvtest::ResidentBytes();
    int64_t residentGrowthKib = 0;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        BeginPacketsNeverFinished(port, peers);
    {
        kvtest::HeapPeak heap;
        EXPECT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() == peers; }, 15000));
        // Every packet begun is in after some 600 datagrams; the bound acts within a pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        growthKib = heap.PeakGrowth() / 1024;
        residentGrowthKib = (kvtest::ResidentBytes() - residentBefore) / 1024;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const int64_t boundKib = 64 * 1024;
    // The bound, and one peer's share beyond it that ENet takes before the look.
    EXPECT_LT(growthKib, boundKib + 16 * 1024)
        << "the peers grew the server by " << growthKib << " KiB";
    EXPECT_GT(server.disconnected.load(), 0) << "no peer holding unfinished packets was dropped";
    EXPECT_EQ(0, server.frames.load());
    EXPECT_GE(PlainConnectMs("127.0.0.1", port, 5000), 0);
    Figure("rudp_unfinished_packets",
           "peers=" + std::to_string(peers) + " packets_begun_each=10 heap_peak_growth_kib=" +
               std::to_string(growthKib) + " rss_growth_kib=" + std::to_string(residentGrowthKib) +
               " peers_disconnected=" + std::to_string(server.disconnected.load()));
    server.StopServer();
}

}  // namespace
