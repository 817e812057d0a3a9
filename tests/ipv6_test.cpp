// IPv6 on the TCP transport: listening on ::1 and on :: (both families), connecting to IPv6
// literals and to names tried address by address, the blocking framed socket, and the
// transports and proxy that take IPv4 only. Peers on the other end are plain sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kvnetlib/kverror.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvsocketex.h"
#include "kvnetlib/kvtcpconnector.h"
#include "kvnetlib/netlib.h"
#include "kvnetlib/platform/platform.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recordinghosts.h"

namespace {

using kvtest::Fd;
using kvtest::MakeFrame;
using kvtest::RecordingClient;
using kvtest::RecordingServer;
using kvtest::WaitUntil;

// Addresses are compared as text, so both sides of a comparison must use the same spelling: "::1"
// and "0:0:0:0:0:0:0:1" would count as different.
struct Endpoint {
    std::string ip;
    unsigned port = 0;
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
};

// googletest uses this operator to print both values when a comparison of endpoints fails.
std::ostream& operator<<(std::ostream& out, const Endpoint& e) {
    return out << e.ip << " port " << e.port;
}

// A lookup that does not return 1 becomes the marker {"failed", 0}, so a test can compare the
// result in one expression without checking a status first.
Endpoint PeerOf(CKvHost& host, int id) {
    Endpoint e;
    return host.GetPeerIp(id, e.ip, e.port) == 1 ? e : Endpoint{"failed", 0};
}

Endpoint LocalOf(CKvHost& host, int id) {
    Endpoint e;
    return host.GetLocalIp(id, e.ip, e.port) == 1 ? e : Endpoint{"failed", 0};
}

// What the plain socket says of one end, in the same text the library should give.
Endpoint NameOf(int fd, bool peer) {
    // sockaddr_storage has room for either family. The call fills in the family, and the code
    // below uses it to choose the structure to read.
    sockaddr_storage sa;
    socklen_t length = sizeof(sa);
    const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    if (r != 0)
        return {"failed", 0};
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET6) {
        const sockaddr_in6& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
        return {text, ntohs(in6.sin6_port)};
    }
    const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return {text, ntohs(in.sin_port)};
}

// Zeroing the structure first leaves the flow label and scope id at 0. Port 0 is valid here too:
// Listener6 passes it so that bind picks a free port.
sockaddr_in6 Loopback6(int port) {
    sockaddr_in6 sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A failed connect closes the socket and returns an invalid Fd, so callers need only test Valid().
// One test relies on this to show that no connection is possible.
Fd Connect6(int port) {
    Fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in6 sa = Loopback6(port);
    if (fd.Valid() && connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
        fd.Reset();
    return fd;
}

// A plain listener on [::1] with the port the system picks.
struct Listener6 {
    Fd fd;
    int port = 0;
    // The members are filled only after socket, bind, listen and getsockname have all succeeded.
    // On a failure the local descriptor is dropped, fd stays invalid and port stays 0, so
    // fd.Valid() tells whether the listener can be used.
    Listener6() {
        Fd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 sa = Loopback6(0);
        socklen_t length = sizeof(sa);
        if (!s.Valid() || bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(s.Get(), 8) != 0 ||
            getsockname(s.Get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
            return;
        port = ntohs(sa.sin6_port);
        fd = std::move(s);
    }
    // Waiting for readability first puts a bound on the accept: when no connection arrives in time
    // the caller gets an invalid Fd instead of a test that hangs.
    Fd Accept(int timeoutMs = 5000) {
        if (kvplat::SocketWaitReadable(fd.Get(), timeoutMs) != 1)
            return Fd();
        return Fd(accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// This binds and listens for real instead of reading the system configuration, so it also notices
// an IPv6 stack that is present but has no ::1. The probe socket is gone when the function
// returns.
bool HasIpv6Loopback() {
    Listener6 probe;
    return probe.fd.Valid();
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body. Inside a helper it would end only the helper and the test would go on.
#define SKIP_WITHOUT_IPV6() \
    if (!HasIpv6Loopback()) \
    GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)"

// A server that sends every frame straight back.
void EchoFrames(RecordingServer& server) {
    // The handler answers on the connection the frame came from. The tests install it before the
    // server starts, so the first frame already finds it.
    server.m_OnFrame = [](CKvHost& host, int id, const std::string& frame) {
        kvtest::Send(host, id, frame);
    };
}

// Length, type and payload; the library stamps the subtype word of what it sends.
std::string Content(const std::string& frame) {
    // Bytes 0 to 7 and everything from byte 12 on are kept, and bytes 8 to 11 are cut out. A
    // 20-byte frame is thus compared by 16 bytes, while one shorter than 12 has no complete
    // subtype word and is compared whole.
    return frame.size() < 12 ? frame : frame.substr(0, 8) + frame.substr(12);
}

// A frame starts with its whole length, 4 bytes little-endian.
bool ReadFrame(int fd, std::string& frame) {
    unsigned char word[4];
    if (!kvtest::RecvExact(fd, word, sizeof(word)))
        return false;
    // The bytes 88 13 00 00 (hex) give 0x1388, which is 5000. The top byte is widened before the
    // shift because shifting it as an int could run into the sign bit.
    const size_t length =
        word[0] | (word[1] << 8) | (word[2] << 16) | (static_cast<size_t>(word[3]) << 24);
    // The length counts its own 4 bytes, so a smaller value would make the subtraction below wrap
    // around. The upper limit keeps a misread word from causing a huge allocation.
    if (length < sizeof(word) || length > 1000000)
        return false;
    frame.assign(reinterpret_cast<const char*>(word), sizeof(word));
    frame.resize(length);
    // The four bytes already read stay at the front and the rest is read in behind them. A frame
    // of exactly 4 bytes has nothing more to read.
    return length == sizeof(word) || kvtest::RecvExact(fd, &frame[4], length - sizeof(word));
}

// ---- listening -------------------------------------------------------------------------------

TEST(Ipv6Listen, LoopbackServerEchoesAPlainPeerAndTellsBothEnds) {
    SKIP_WITHOUT_IPV6();
    RecordingServer server;
    EchoFrames(server);
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt("::1", 0));
    const int port = server.GetListenPort();
    ASSERT_NE(0, port);

    Fd peer = Connect6(port);
    ASSERT_TRUE(peer.Valid());
    // The peer's connect can return before the server has recorded the connection, so
    // ConnectedIds() is read only once the count has reached 1.
    ASSERT_TRUE(WaitUntil([&] { return server.m_Record.Connected() == 1; }));
    const int id = server.m_Record.ConnectedIds()[0];
    // The two ends mirror each other: the plain socket's own name is what the server must report
    // as its peer, and the plain socket's peer name is the server's local end.
    EXPECT_EQ(NameOf(peer.Get(), false), PeerOf(server, id));
    EXPECT_EQ(NameOf(peer.Get(), true), LocalOf(server, id));
    EXPECT_EQ("::1", PeerOf(server, id).ip);

    const std::string frames[] = {MakeFrame(7, 4, 0), MakeFrame(8, 3000, 5),
                                  MakeFrame(9, 60000, 11)};
    // All three frames are sent before any echo is read, so the server may find several of them,
    // or part of one, in a single read. The echoes must still come back whole and in order.
    for (const std::string& frame : frames)
        ASSERT_TRUE(kvtest::SendAll(peer.Get(), frame));
    for (const std::string& frame : frames) {
        std::string echoed;
        ASSERT_TRUE(ReadFrame(peer.Get(), echoed));
        EXPECT_TRUE(Content(echoed) == Content(frame)) << "frame of " << frame.size() << " bytes";
    }

    // Bound to an IPv6 address, the listener takes no IPv4 peer.
    EXPECT_FALSE(kvtest::ConnectTo("127.0.0.1", port).Valid());
}

TEST(Ipv6Listen, AnyAddressTakesBothFamiliesAndShowsIpv4PeersAsPlainIpv4) {
    SKIP_WITHOUT_IPV6();
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt("::", 0));
    const int port = server.GetListenPort();
    ASSERT_NE(0, port);

    // The IPv4 peer is connected and recorded before the IPv6 one starts. That fixes the order of
    // the ids: ids[0] is the IPv4 connection and ids[1] the IPv6 one.
    Fd v4 = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(v4.Valid());
    ASSERT_TRUE(WaitUntil([&] { return server.m_Record.Connected() == 1; }));
    Fd v6 = Connect6(port);
    ASSERT_TRUE(v6.Valid());
    ASSERT_TRUE(WaitUntil([&] { return server.m_Record.Connected() == 2; }));

    const std::vector<int> ids = server.m_Record.ConnectedIds();
    EXPECT_EQ(NameOf(v4.Get(), false), PeerOf(server, ids[0]));
    // A socket that serves both families sees this peer in the mapped form ::ffff:127.0.0.1. The
    // expected text is the plain IPv4 address, so the mapping must not show through.
    EXPECT_EQ((Endpoint{"127.0.0.1", static_cast<unsigned>(port)}), LocalOf(server, ids[0]));
    EXPECT_EQ(NameOf(v6.Get(), false), PeerOf(server, ids[1]));
    EXPECT_EQ((Endpoint{"::1", static_cast<unsigned>(port)}), LocalOf(server, ids[1]));
}

TEST(Ipv6Listen, TextThatIsNoAddressIsRefused) {
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    // Each text breaks a different rule: "::" used twice, a bracket never closed, an empty zone
    // after the percent sign, a group of five digits, and a closing bracket without an opening
    // one.
    for (const char* text : {"::1::2", "[::1", "fe80::1%", "12345::", "::1]"}) {
        EXPECT_EQ(0, server.StartServerAt(text, 0)) << text;
        EXPECT_EQ(KvError::BadAddress, NetLibGetLastError()) << text;
    }
}

// ---- connecting ------------------------------------------------------------------------------

struct ConnectCase {
    const char* host;
    int block;
};

// googletest finds this function by its name and uses it to show the parameter of a failing case.
void PrintTo(const ConnectCase& c, std::ostream* out) {
    *out << c.host << (c.block ? " blocking" : " non-blocking");
}

class Ipv6Connect : public testing::TestWithParam<ConnectCase> {};

TEST_P(Ipv6Connect, ClientReachesAPlainListenerAndKnowsBothEnds) {
    SKIP_WITHOUT_IPV6();
    Listener6 listener;
    ASSERT_TRUE(listener.fd.Valid());
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    // The kernel completes the handshake from the listen backlog, so even a blocking connect
    // returns before Accept is called, and one thread can play both ends.
    ASSERT_EQ(1, client.ConnectServer(GetParam().host, listener.port, id, GetParam().block));
    Fd accepted = listener.Accept();
    ASSERT_TRUE(accepted.Valid());
    // Only the non-blocking connect is reported to the client's record. Waiting here in the
    // blocking case would run into the timeout.
    if (!GetParam().block) {
        ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Connected() == 1; }));
    }

    EXPECT_EQ(NameOf(accepted.Get(), false), PeerOf(client, id));
    EXPECT_EQ(NameOf(accepted.Get(), true), LocalOf(client, id));

    const std::string frame = MakeFrame(12, 5000, 3);
    ASSERT_EQ(0, kvtest::Send(client, id, frame));
    std::string got;
    ASSERT_TRUE(ReadFrame(accepted.Get(), got));
    EXPECT_TRUE(Content(got) == Content(frame));
    // The original frame is sent back, not the one received, so each direction is checked against
    // the same known content.
    ASSERT_TRUE(kvtest::SendAll(accepted.Get(), frame));
    ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Frames() == 1; }));
    EXPECT_TRUE(Content(client.m_Record.FramesCopy()[0].frame) == Content(frame));
}

INSTANTIATE_TEST_SUITE_P(LiteralForms, Ipv6Connect,
                         testing::Values(ConnectCase{"::1", 1}, ConnectCase{"[::1]", 1},
                                         ConnectCase{"::1", 0}, ConnectCase{"[::1]", 0}),
                         [](const testing::TestParamInfo<ConnectCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the brackets and colons of the host are turned into
                             // words. {"[::1]", 0} becomes NonBlockingBracketed.
                             return std::string(info.param.block ? "Blocking" : "NonBlocking") +
                                    (info.param.host[0] == '[' ? "Bracketed" : "Bare");
                         });

TEST(Ipv6Connect, RefusedLiteralFailsWithItsReasonBothWays) {
    SKIP_WITHOUT_IPV6();
    int port = 0;
    {
        Listener6 closed;  // a port of ::1 nobody listens on once it is gone
        port = closed.port;
    }
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    EXPECT_EQ(0, client.ConnectServer("::1", port, id, 1));
    EXPECT_EQ(KvError::Refused, NetLibGetLastError());
    // A refused non-blocking connect may show itself in two ways. Either the call starts and the
    // refusal arrives later as a disconnect with no connect before it, or the call itself fails
    // and leaves the reason in the last error.
    if (client.ConnectServer("[::1]", port, id, 0) == 1) {
        ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Disconnected() == 1; }));
        EXPECT_EQ(0, client.m_Record.Connected());
    } else {
        EXPECT_EQ(KvError::Refused, NetLibGetLastError());
    }
}

TEST(Ipv6Connect, LibraryClientAndServerTalkOverLoopback) {
    SKIP_WITHOUT_IPV6();
    RecordingServer server;
    EchoFrames(server);
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt("::", 0));
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    ASSERT_EQ(1, client.ConnectServer("::1", server.GetListenPort(), id, 0));
    ASSERT_TRUE(WaitUntil(
        [&] { return client.m_Record.Connected() == 1 && server.m_Record.Connected() == 1; }));
    const int serverId = server.m_Record.ConnectedIds()[0];
    // Each side's local end must be the other side's peer, which checks addresses and ports
    // without knowing the port the client was given.
    EXPECT_EQ(LocalOf(client, id), PeerOf(server, serverId));
    EXPECT_EQ(PeerOf(client, id), LocalOf(server, serverId));
    // The size argument grows from 4 to 4904 and the last argument changes with i, so a lost,
    // repeated or swapped frame shows up as a mismatch at its index.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(0, kvtest::Send(client, id, MakeFrame(3, 100 * i + 4, i)));
    ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Frames() == 50; }));
    const std::vector<kvtest::Received> frames = client.m_Record.FramesCopy();
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(Content(frames[static_cast<size_t>(i)].frame) ==
                    Content(MakeFrame(3, 100 * i + 4, i)))
            << i;
}

TEST(Ipv6Connect, FramedSocketConnectsToIpv6Literals) {
    SKIP_WITHOUT_IPV6();
    Listener6 listener;
    ASSERT_TRUE(listener.fd.Valid());
    for (const char* host : {"::1", "[::1]"}) {
        CKvSocketEx socket;
        socket.OpenSocket();  // an IPv4 socket, given up for one of the address's family
        ASSERT_EQ(1, socket.Connect(host, listener.port, 5)) << host;
        Fd accepted = listener.Accept();
        ASSERT_TRUE(accepted.Valid());
        std::string ip;
        unsigned port = 0;
        ASSERT_EQ(1, socket.GetSockName(ip, &port));
        // The accepted socket's peer name is the connecting socket's own name, so this compares
        // what the library reports with what the kernel says at the far end.
        EXPECT_EQ(NameOf(accepted.Get(), true), (Endpoint{ip, port}));

        CKvPacket packet;
        packet.SetType(21, true);
        packet << 12345;
        ASSERT_EQ(1, socket.SendPacket(packet));
        std::string frame;
        ASSERT_TRUE(ReadFrame(accepted.Get(), frame));
        EXPECT_EQ(Content(std::string(packet.GetData(), packet.GetLength())), Content(frame));
    }
}

// There is no check for an IPv6 loopback here: the refusal must come from the address family
// alone, so nothing has to listen on port 4000 and the test also runs on machines without IPv6.
TEST(Ipv6Connect, TransportsThatTakeIpv4OnlyRefuseWithAReason) {
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    EXPECT_EQ(0, client.ConnectServer("::1", 4000, id, 0));
    EXPECT_EQ(KvError::FamilyNotSupported, NetLibGetLastError());

    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_RUDP));
    EXPECT_EQ(0, server.StartServerAt("::", 0));
    EXPECT_EQ(KvError::FamilyNotSupported, NetLibGetLastError());
}

// SOCKS 4 carries a 4-byte address: the proxy is never even asked.
TEST(Ipv6Connect, ProxiedConnectToAnIpv6DestinationFailsWithoutReachingTheProxy) {
    kvtest::LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    // The settings point at the listener above and must be in place before the client connects, or
    // no proxy would be involved and the test would prove nothing.
    kvtest::ScopedModuleIni ini("[proxy]\nip=127.0.0.1\nport=" + std::to_string(proxy.Port()) +
                                "\n");
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    for (const char* host : {"::1", "[::1]"}) {
        int id = -1;
        EXPECT_EQ(0, client.ConnectServer(host, TCP_PROXY_DEST_PORT, id, 1)) << host;
        EXPECT_EQ(KvError::FamilyNotSupported, NetLibGetLastError()) << host;
    }
    // A connection made by either attempt would be waiting in the backlog by now, so a short wait
    // of 200 ms is enough to show that there was none.
    EXPECT_FALSE(proxy.Accept(200).Valid());
}

// ---- names, in a network namespace with a hosts file of its own ------------------------------

// The parent runs this test binary again inside new network and mount namespaces (unshare),
// where the child writes /etc/hosts over a bind mount and takes IPv4 away from loopback.
constexpr const char* NAMESPACE_CHILD = "KVTEST_IPV6_NAMESPACE_CHILD";

// std::system returns 0 only when the shell ran and the command succeeded, so a missing program
// counts as a failure just like a failing one.
bool RunInChild(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

class Ipv6Names : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. This matters because the bodies remove a
    // loopback address and rely on names that exist only in the prepared hosts file.
    void SetUp() override {
        if (std::getenv(NAMESPACE_CHILD) == nullptr)
            GTEST_SKIP() << "runs inside the namespace Ipv6Namespace.NamesResolve makes";
    }
};

// Inside the namespace: loopback up with both families, a hosts file with a name of each kind.
TEST_F(Ipv6Names, AddressesComeInResolverOrderAndAFailedOneGivesWayToTheNext) {
    kvplat::Address addresses[kvplat::RESOLVE_MAX];
    ASSERT_EQ(2, kvplat::ResolveAll("kv-both.test", addresses, kvplat::RESOLVE_MAX));
    // The order of the two addresses is the resolver's choice, so the test takes it as it finds it
    // and requires only that there is one of each family.
    const bool v6First = addresses[0].v6;
    ASSERT_NE(v6First, addresses[1].v6);

    // Listening on the family that comes second only, so the first address is refused.
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt(v6First ? "127.0.0.1" : "::1", 0));
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    for (int block : {1, 0}) {
        int id = -1;
        ASSERT_EQ(1, client.ConnectServer("kv-both.test", server.GetListenPort(), id, block))
            << block;
        // Only a non-blocking connect is reported, once it is established.
        ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Connected() == 1 - block; })) << block;
        // The peer address proves that the connection was made to the second address and not to
        // the first.
        EXPECT_EQ(v6First ? "127.0.0.1" : "::1", PeerOf(client, id).ip) << block;
        client.Disconnect(id, 0);
    }
}

TEST_F(Ipv6Names, OnIpv6OnlyLoopbackAnAaaaNameConnects) {
    ASSERT_TRUE(RunInChild("ip addr del 127.0.0.1/8 dev lo"));
    // No IPv4 is left: an IPv4 connect cannot even start.
    EXPECT_FALSE(kvtest::ConnectTo("127.0.0.1", 9).Valid());

    RecordingServer server;
    EchoFrames(server);
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt("::", 0));
    const int port = server.GetListenPort();
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    for (int block : {1, 0}) {
        int id = -1;
        ASSERT_EQ(1, client.ConnectServer("kv-six.test", port, id, block)) << block;
        // The record keeps counting across rounds. The blocking round leaves the count at 0, and
        // the non-blocking one brings it to 1.
        ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Connected() == 1 - block; })) << block;
        EXPECT_EQ("::1", PeerOf(client, id).ip);
        ASSERT_EQ(0, kvtest::Send(client, id, MakeFrame(4, 700, block)));
        // Both rounds receive an echo, so the total is 1 after the blocking round and 2 after the
        // non-blocking one.
        ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Frames() == 2 - block; })) << block;
    }
    // A name with both kinds of address reaches the IPv6 one whatever order they come in.
    int id = -1;
    ASSERT_EQ(1, client.ConnectServer("kv-both.test", port, id, 0));
    // This is the third connection but only the second non-blocking one, so the count to wait for
    // is 2.
    ASSERT_TRUE(WaitUntil([&] { return client.m_Record.Connected() == 2; }));
    EXPECT_EQ("::1", PeerOf(client, id).ip);

    CKvSocketEx socket;
    ASSERT_EQ(1, socket.Connect("kv-six.test", port, 5));
}

// In the child this returns at once, so a child that ran it could not start another child in turn.
TEST(Ipv6Namespace, NamesResolve) {
    if (std::getenv(NAMESPACE_CHILD) != nullptr)
        return;
    SKIP_WITHOUT_IPV6();
    // Being root is not always enough, for instance in a container with reduced rights, so unshare
    // is tried on a command that does nothing before the real run depends on it.
    if (geteuid() != 0 || !RunInChild("unshare -n -m true 2>/dev/null"))
        GTEST_SKIP() << "making network and mount namespaces needs root";
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char hosts[] = "/tmp/kvtest-ipv6-hosts-XXXXXX";
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner scope closes the stream, and so flushes it, before the child reads the file.
        std::ofstream out(hosts);
        out << "::1 kv-six.test\n127.0.0.1 kv-both.test\n::1 kv-both.test\n";
    }
    char self[4096] = {};
    // readlink adds no terminator. Holding back one byte of the zeroed array keeps the path
    // terminated even if it fills the rest.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Private mounts keep the bind mount from reaching the rest of the machine.
    const std::string script = std::string("mount --make-rprivate / && mount --bind ") + hosts +
                               " /etc/hosts && ip link set lo up && exec " + self +
                               " --gtest_filter='Ipv6Names.*' --gtest_brief=1";
    // env sets the variable for the child alone, unshare makes the namespaces and sh runs the
    // script inside them. A new network namespace starts with loopback down, so the script brings
    // it up before the tests. Its steps are joined by &&, so a failed one stops the run, and exec
    // makes the exit status that of the test binary.
    const kvtest::ProcessOutput run = kvtest::RunProgram(
        "/usr/bin/env",
        {std::string(NAMESPACE_CHILD) + "=1", "unshare", "-n", "-m", "sh", "-c", script}, 30000);
    unlink(hosts);
    EXPECT_EQ(0, run.status) << run.out << run.err;
    // A run in which the tests were skipped, or the filter matched none, would also exit with 0.
    // The count proves that both ran and passed, and it must be changed whenever a test is added
    // to or removed from Ipv6Names.
    EXPECT_NE(std::string::npos, run.out.find("[  PASSED  ] 2 tests")) << run.out;
}

}  // namespace
