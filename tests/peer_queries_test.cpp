// Addresses, statistics, per-connection options and link quality of one connection, on both
// transports, checked against what a plain peer on the other end reports of itself.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "kvnetlib/kvnetoption.h"
#include "kvnetlib/kvpacket.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

namespace {

using kvtest::MakeFrame;
using kvtest::RecordingClient;
using kvtest::RecordingServer;

// Becomes the last part of each test's name, where GoogleTest allows only letters, digits and
// underscores.
std::string TransportName(const testing::TestParamInfo<int>& info) {
    return info.param == NET_TYPE_TCP ? "Tcp" : "Rudp";
}

struct Endpoint {
    std::string ip;
    unsigned port = 0;
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
};

// Lets a failed EXPECT_EQ print both endpoints as address and port instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Endpoint& e) {
    return out << e.ip << ":" << e.port;
}

// The port in a sockaddr_in is in network byte order; ntohs makes it comparable with the
// host-order ports the library returns.
Endpoint FromSockaddr(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return Endpoint{text, ntohs(address.sin_port)};
}

// A plain peer of the transport, outside the library: its own view of both ends.
struct PlainPeer {
    // Seen from the plain peer, so a comparison with the server is crossed: this must equal the
    // server's peer address, and `remote` the server's local address.
    Endpoint local;
    Endpoint remote;
};

// A failed query becomes an endpoint whose text is no address, so a comparison with a real one
// fails and the message shows why.
Endpoint PeerOf(CKvHost& host, int id) {
    std::string ip;
    unsigned port = 0;
    return host.GetPeerIp(id, ip, port) == 1 ? Endpoint{ip, port} : Endpoint{"failed", 0};
}

Endpoint LocalOf(CKvHost& host, int id) {
    std::string ip;
    unsigned port = 0;
    return host.GetLocalIp(id, ip, port) == 1 ? Endpoint{ip, port} : Endpoint{"failed", 0};
}

class PeerQueries : public testing::TestWithParam<int> {};

TEST_P(PeerQueries, AddressesAreThoseThePlainPeerReportsOfItself) {
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(GetParam()));
    // Port 0 lets the system pick a free port; the real number is read back from the server
    // afterwards.
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    ASSERT_NE(0, port);

    PlainPeer plain;
    kvtest::Fd tcpSocket;
    ENetHost* enetHost = nullptr;
    if (GetParam() == NET_TYPE_TCP) {
        tcpSocket = kvtest::ConnectTo("127.0.0.1", port);
        ASSERT_TRUE(tcpSocket.Valid());
        sockaddr_in address;
        socklen_t length = sizeof(address);
        getsockname(tcpSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        plain.local = FromSockaddr(address);
        // getsockname wrote the size it used into `length`, so it is set again before the next
        // call reads it as the buffer size.
        length = sizeof(address);
        getpeername(tcpSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        plain.remote = FromSockaddr(address);
    } else {
        enet_initialize();
        ENetAddress bind;
        enet_address_set_host_ip(&bind, "127.0.0.1");
        bind.port = 0;
        // One peer and two channels, with both bandwidth limits at 0, which ENet takes as
        // unlimited.
        enetHost = enet_host_create(&bind, 1, 2, 0, 0);
        ASSERT_NE(nullptr, enetHost);
        ENetAddress bound;
        // The host was bound to port 0, so the port actually given has to be asked from the
        // socket. ENet reports it in host byte order, so no ntohs is needed here.
        enet_socket_get_address(enetHost->socket, &bound);
        plain.local = Endpoint{"127.0.0.1", bound.port};
        ENetAddress target;
        enet_address_set_host_ip(&target, "127.0.0.1");
        target.port = static_cast<enet_uint16>(port);
        ASSERT_NE(nullptr, enet_host_connect(enetHost, &target, 2, 0));
        plain.remote = Endpoint{"127.0.0.1", static_cast<unsigned>(port)};
        ENetEvent event;
        bool connected = false;
        // enet_host_connect only starts the handshake; packets move while the host is serviced.
        // With 500 rounds of up to 10 ms each, the wait ends after about 5 seconds.
        for (int i = 0; i < 500 && !connected; ++i) {
            connected = enet_host_service(enetHost, &event, 10) > 0 &&
                        event.type == ENET_EVENT_TYPE_CONNECT;
        }
        ASSERT_TRUE(connected);
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        ENetEvent event;
        if (enetHost != nullptr) {
            enet_host_service(enetHost, &event, 1);  // sends the last step of the handshake
        }
        return server.m_Record.Connected() == 1;
    }));
    const int id = server.m_Record.ConnectedIds()[0];

    EXPECT_EQ(plain.local, PeerOf(server, id));
    EXPECT_EQ(plain.remote, LocalOf(server, id));

    // The ENet host is destroyed only after the queries, so its socket still exists while the
    // server is asked about the connection.
    if (enetHost != nullptr) {
        enet_host_destroy(enetHost);
        enet_deinitialize();
    }
}

TEST_P(PeerQueries, BothEndsAgreeOnAddressesWhenTheServerListensOnEveryAddress) {
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(GetParam()));
    // The listening socket has no single address here, so the server has to report the one this
    // connection really uses.
    ASSERT_EQ(1, server.StartServerAt("0.0.0.0", 0));
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(GetParam()));
    ASSERT_EQ(1, client.StartClient());
    char host[] = "127.0.0.1";
    int clientId = 0;
    ASSERT_EQ(1, client.ConnectServer(host, server.GetListenPort(), clientId, 0));
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return client.m_Record.Connected() == 1 && server.m_Record.Connected() == 1; }));
    const int serverId = server.m_Record.ConnectedIds()[0];

    EXPECT_EQ(PeerOf(server, serverId), LocalOf(client, clientId));
    EXPECT_EQ(LocalOf(server, serverId), PeerOf(client, clientId));
    EXPECT_EQ((Endpoint{"127.0.0.1", static_cast<unsigned>(server.GetListenPort())}),
              LocalOf(server, serverId));
}

TEST_P(PeerQueries, StatisticsCountAKnownExchange) {
    RecordingServer server;
    // Set before the pair is connected, so the echo is in place when the first frame arrives.
    server.m_OnFrame = [](CKvHost& host, int id, const std::string& frame) {
        kvtest::Send(host, id, frame);
    };
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));

    constexpr int FRAMES = 20;
    int64_t bytes = 0;
    for (int i = 0; i < FRAMES; ++i) {
        // The second argument grows from 100 to 1050 over the 20 frames. Different sizes make the
        // byte total depend on every frame being counted with its own length, and `bytes` adds up
        // the whole frames.
        const std::string frame = MakeFrame(7, 100 + i * 50, i);
        bytes += static_cast<int64_t>(frame.size());
        ASSERT_EQ(0, kvtest::Send(client, clientId, frame));
    }
    // The last echo at the client implies that the server has received and sent all 20 frames, so
    // its counters can be compared exactly.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Frames() == FRAMES; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a rate window has passed

    CKvNetStat stat;
    ASSERT_EQ(1, server.GetNetStat(serverId, stat));
    // The server echoes each frame unchanged, so both directions must show the same packet count
    // and the same bytes.
    EXPECT_EQ(FRAMES, stat.m_RecvPackets);
    EXPECT_EQ(bytes, stat.m_RecvBytes);
    EXPECT_EQ(FRAMES, stat.m_SendPackets);
    EXPECT_EQ(bytes, stat.m_SendBytes);
    // Rates depend on timing, so they are only required to be above zero.
    EXPECT_GT(stat.m_RecvSpeed, 0);
    EXPECT_GT(stat.m_SendPacketSpeed, 0);
    CKvNetStat again;
    ASSERT_EQ(1, server.GetNetStat(serverId, again));
    EXPECT_EQ(stat.m_RecvSpeed, again.m_RecvSpeed) << "rates hold for 200 ms";
    // Every echo has arrived, so nothing waits for it once the acknowledgements are in.
    EXPECT_TRUE(kvtest::WaitUntil([&] {
        CKvNetStat now;
        return server.GetNetStat(serverId, now) == 1 && now.m_SendBufferSize == 0 &&
               now.m_SendBufferPacket == 0;
    }));
    // The same exchange from the other end: 20 frames sent and 20 echoes received.
    ASSERT_EQ(1, client.GetNetStat(clientId, stat));
    EXPECT_EQ(FRAMES, stat.m_SendPackets);
    EXPECT_EQ(FRAMES, stat.m_RecvPackets);
}

TEST_P(PeerQueries, QualityOnLoopbackIsWithinBounds) {
    RecordingServer server;
    server.m_OnFrame = [](CKvHost& host, int id, const std::string& frame) {
        kvtest::Send(host, id, frame);
    };
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(7, 64, i)));
        // Waiting for each echo before the next send gives 50 separate round trips instead of one
        // burst.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Frames() == i + 1; }));
    }
    // The casts give both pointers one type, which the braced list needs for the loop to deduce
    // its element type.
    for (CKvHost* host : {static_cast<CKvHost*>(&server), static_cast<CKvHost*>(&client)}) {
        // Each host names the connection by its own id, so the id has to be chosen together with
        // the host.
        const int id = host == &server ? serverId : clientId;
        CKvNetQuality quality;
        ASSERT_EQ(1, host->GetNetQuality(id, quality));
        EXPECT_GT(quality.m_RoundTripUs, 0);
        EXPECT_LT(quality.m_RoundTripUs, 600000);  // ENet starts from 500 ms and moves down
        EXPECT_GE(quality.m_RoundTripVarUs, 0);
        // Loopback loses nothing, but a busy machine can hold an acknowledgement past the
        // retransmission time-out now and then.
        EXPECT_GE(quality.m_LossPer65536, 0);
        // The loss is a share of 65536, so this bound of 16384 stands for a quarter of the
        // packets.
        EXPECT_LT(quality.m_LossPer65536, 65536 / 4);
        EXPECT_GE(quality.m_Retransmits, 0);
        EXPECT_LT(quality.m_Retransmits, 10);
    }
}

TEST_P(PeerQueries, MaxPacketSizeOfOneConnectionBoundsItsSendsAndReceipts) {
    RecordingServer server;
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));

    // The record is read first and written back with one field changed, so the other options keep
    // their values.
    CKvNetOption option;
    ASSERT_EQ(1, server.GetNetOption(serverId, option));
    const int defaultLimit = option.m_MaxPacketSize;
    option.m_MaxPacketSize = 1000;
    ASSERT_EQ(1, server.SetNetOption(serverId, option));
    CKvNetOption readBack;
    ASSERT_EQ(1, server.GetNetOption(serverId, readBack));
    EXPECT_EQ(1000, readBack.m_MaxPacketSize);
    ASSERT_EQ(1, client.GetNetOption(clientId, readBack));
    EXPECT_EQ(defaultLimit, readBack.m_MaxPacketSize) << "the other end keeps its own record";

    // The limit covers the head as well as the body. A body of 1000 - PACKET_HEAD_SIZE + 1 makes a
    // frame of 1001 bytes, which is refused; one byte less makes exactly 1000, which is accepted.
    EXPECT_EQ(-1, kvtest::Send(server, serverId, MakeFrame(7, 1000 - PACKET_HEAD_SIZE + 1, 1)));
    EXPECT_EQ(0, kvtest::Send(server, serverId, MakeFrame(7, 1000 - PACKET_HEAD_SIZE, 2)));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Frames() == 1; }));
    // The single frame that arrived carries seed 2, so nothing of the refused frame with seed 1
    // was delivered.
    EXPECT_EQ(2, kvtest::SeedOf(client.m_Record.FramesCopy()[0].frame));

    // Within the limit arrives; above it ends the connection, on both sides.
    ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(7, 1000 - PACKET_HEAD_SIZE, 3)));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Frames() == 1; }));
    // The client's own limit is still the default, so its send succeeds; it is the server that
    // enforces the 1000 bytes on receipt.
    ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(7, 1000 - PACKET_HEAD_SIZE + 1, 4)));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Disconnected() == 1; }));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Disconnected() == 1; }, 15000));
    // Still one frame: the oversized one ended the connection without being handed to the server's
    // callback.
    EXPECT_EQ(1, server.m_Record.Frames());

    // The next connection on the server gets a fresh record.
    RecordingClient next;
    ASSERT_EQ(1, next.InitClient(GetParam()));
    ASSERT_EQ(1, next.StartClient());
    char host[] = "127.0.0.1";
    int nextId = 0;
    ASSERT_EQ(1, next.ConnectServer(host, server.GetListenPort(), nextId, 0));
    // The record counts connections made, not those still open, so the ended one is included and
    // the new id stands at index 1.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Connected() == 2; }));
    ASSERT_EQ(1, server.GetNetOption(server.m_Record.ConnectedIds()[1], readBack));
    // The limit of 1000 belonged to the ended connection and must not pass to its successor.
    EXPECT_EQ(defaultLimit, readBack.m_MaxPacketSize);
}

TEST_P(PeerQueries, IdsNamingNoConnectionGiveTheFailureResults) {
    RecordingServer server;
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));
    // Ending a real connection first gives the loop an id that was valid once, besides ids that
    // are negative, zero or far too large.
    ASSERT_EQ(1, client.Disconnect(clientId, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Disconnected() == 1; }, 15000));

    for (int id : {serverId, -7, 0, 99999}) {
        std::string ip;
        unsigned port = 0;
        CKvNetStat stat;
        CKvNetOption option;
        CKvNetQuality quality;
        // The two address queries report failure as -1, while the calls below them report it as 0;
        // callers have to test for the right one.
        EXPECT_EQ(-1, server.GetPeerIp(id, ip, port)) << id;
        EXPECT_EQ(-1, server.GetLocalIp(id, ip, port)) << id;
        EXPECT_EQ(0, server.GetNetStat(id, stat)) << id;
        EXPECT_EQ(0, server.GetNetOption(id, option)) << id;
        EXPECT_EQ(0, server.SetNetOption(id, option)) << id;
        EXPECT_EQ(0, server.GetNetQuality(id, quality)) << id;
        EXPECT_EQ(0, server.DisconnectLater(id)) << id;
    }
}

// Runs each PeerQueries test once per transport; GetParam() returns the transport in use.
INSTANTIATE_TEST_SUITE_P(Transports, PeerQueries, testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                         TransportName);

}  // namespace
