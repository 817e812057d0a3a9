// Where a server listens (one local address, a port the system picks) and how many connections
// it admits, on both transports, seen from plain sockets on the other end.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kvnetlib/kvlog.h"
#include "support/logtext.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

namespace {

using kvtest::RecordingClient;
using kvtest::RecordingServer;

// gtest appends this text to each test name of a suite, so the two transports must give different
// words made of letters or digits. A value other than NET_TYPE_TCP comes out as Rudp.
std::string TransportName(const testing::TestParamInfo<int>& info) {
    return info.param == NET_TYPE_TCP ? "Tcp" : "Rudp";
}

// Takes IPv4 addresses in dotted form; inet_pton does no name lookup. The port goes in as a
// host-order number and is stored in network order.
sockaddr_in AddressOf(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Whether something answers on ip:port: TCP accepts the connection; UDP gives no "port
// unreachable" for a datagram (the kernel's answer when no socket is bound there).
bool Reachable(int type, const char* ip, int port) {
    if (type == NET_TYPE_TCP) {
        return kvtest::ConnectTo(ip, port).Valid();
    }
    kvtest::Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in address = AddressOf(ip, port);
    // Connecting a UDP socket sends nothing. It fixes the peer, and that is what makes the kernel
    // report a "port unreachable" answer on this socket, as ECONNREFUSED from a later call.
    if (connect(udp.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    const char junk[4] = {0, 0, 0, 0};
    send(udp.Get(), junk, sizeof(junk), 0);
    // A pending socket error wakes poll just as data does, so a closed port is usually seen well
    // before the 300 ms are over. An open port that ignores the junk costs the full wait.
    pollfd ready = {udp.Get(), POLLIN, 0};
    poll(&ready, 1, 300);
    char reply[64];
    // MSG_DONTWAIT turns silence into EAGAIN instead of a block. Silence, a reply and any error
    // but ECONNREFUSED count as reachable.
    const ssize_t n = recv(udp.Get(), reply, sizeof(reply), MSG_DONTWAIT);
    return !(n < 0 && errno == ECONNREFUSED);
}

// A socket of the transport's kind bound to 127.0.0.1 on a port the system picks.
kvtest::Fd BoundSocket(int type, int& port) {
    kvtest::Fd fd(socket(AF_INET, type == NET_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM, 0));
    sockaddr_in address = AddressOf("127.0.0.1", 0);
    bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (type == NET_TYPE_TCP) {
        listen(fd.Get(), 4);
    }
    // With port 0 the number exists only after bind, so it is read back here. The port stays taken
    // for as long as the caller keeps the returned descriptor.
    socklen_t length = sizeof(address);
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

class Listening : public testing::TestWithParam<int> {};

// Follows one server through its life: the reported port is 0 before the start, a real one while
// serving and 0 again after the stop. A library client must get through as well as the plain
// sockets.
TEST_P(Listening, ServerOnLoopbackIsReachableThereOnlyAndOnThePortItReports) {
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(GetParam()));
    EXPECT_EQ(0, server.GetListenPort()) << "not started";
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(Reachable(GetParam(), "127.0.0.1", port));
    EXPECT_FALSE(Reachable(GetParam(), "127.0.0.2", port)) << "another local address";

    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(GetParam()));
    ASSERT_EQ(1, client.StartClient());
    char host[] = "127.0.0.1";
    int id = 0;
    ASSERT_EQ(1, client.ConnectServer(host, port, id, 0));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Connected() == 1; }));

    // The port number was copied before the stop, since GetListenPort gives 0 afterwards and the
    // last probe still needs the old one.
    server.StopServer();
    EXPECT_EQ(0, server.GetListenPort());
    EXPECT_FALSE(Reachable(GetParam(), "127.0.0.1", port));
}

TEST_P(Listening, BadAddressesAndATakenPortAreRefused) {
    int takenPort = 0;
    // Must outlive the loop, or the last case would find its port free. It is of the transport's
    // own kind because TCP and UDP number their ports separately: a TCP listener would not block a
    // UDP bind.
    kvtest::Fd taken = BoundSocket(GetParam(), takenPort);
    struct Refused {
        const char* ip;
        int port;
    };
    // The cases are a missing and an empty address, an octet above 255, a host name instead of an
    // address, an address this machine is not expected to have, the ports just outside 0 to 65535,
    // and the port held by `taken`.
    for (const Refused& c :
         {Refused{nullptr, 0}, Refused{"", 0}, Refused{"300.1.1.1", 0}, Refused{"localhost", 0},
          Refused{"10.255.255.1", 0}, Refused{"127.0.0.1", -1}, Refused{"127.0.0.1", 65536},
          Refused{"127.0.0.1", takenPort}}) {
        // A new server for each case, so that a refusal cannot be left over from the case before.
        // After a refused start it must look as if never started: no start flag and no port.
        RecordingServer server;
        ASSERT_EQ(1, server.InitServer(GetParam()));
        EXPECT_EQ(0, server.StartServerAt(c.ip, c.port)) << (c.ip ? c.ip : "null") << " " << c.port;
        EXPECT_EQ(0, server.GetStart());
        EXPECT_EQ(0, server.GetListenPort());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Listening, testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                         TransportName);

class ConnectionLimit : public testing::TestWithParam<int> {};

TEST_P(ConnectionLimit, SetMaxConnectionsTakesItsRangeBeforeStartOnly) {
    // The upper bound differs by transport; the cases below try it and the value one above it,
    // 65536 for TCP and 4096 for reliable UDP.
    const int highest = GetParam() == NET_TYPE_TCP ? 65535 : 4095;
    RecordingServer server;
    EXPECT_EQ(0, server.SetMaxConnections(10)) << "no provider yet";
    ASSERT_EQ(1, server.InitServer(GetParam()));
    struct Case {
        int count;
        int result;
    };
    // Several accepted calls in a row show that the limit can be set again as long as the server
    // has not started. After the start even 20, well inside the range, is refused.
    for (const Case& c : {Case{0, 0}, Case{-1, 0}, Case{highest + 1, 0}, Case{1, 1},
                          Case{highest, 1}, Case{300, 1}}) {
        EXPECT_EQ(c.result, server.SetMaxConnections(c.count)) << c.count;
    }
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    EXPECT_EQ(0, server.SetMaxConnections(20)) << "started";
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionLimit, testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                         TransportName);

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    // Counts lines that contain the text, not occurrences within a line. The lock lets the test
    // thread count while CollectLine appends from whichever thread is logging.
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const std::string& line : lines) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

// `user` is the LogLines given to NetLibSetLogCallback. The text is copied into a string, so the
// list does not depend on how long `line` stays valid.
void CollectLine(const char* line, void* user) {
    auto* log = static_cast<LogLines*>(user);
    std::lock_guard<std::mutex> guard(log->lock);
    log->lines.push_back(line);
}

TEST(ConnectionLimitLoad, FiveThousandTcpConnectionsAreAdmittedAndTheNextIsRefused) {
    constexpr int LIMIT = 5000;
    LogLines log;
    NetLibSetLogCallback(CollectLine, &log);
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.SetMaxConnections(LIMIT));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    // Holds the client ends open. If an Fd went away inside the loop, its connection would close
    // and the server would drop below the limit.
    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < LIMIT; ++i) {
        peers.push_back(kvtest::ConnectTo("127.0.0.1", server.GetListenPort()));
        ASSERT_TRUE(peers.back().Valid()) << i;
    }
    // A successful connect shows only that the kernel finished the handshake. The server's own
    // count says how many were admitted, so the extra connection waits until that count is full.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Connected() == LIMIT; }, 60000))
        << server.m_Record.Connected();

    kvtest::Fd oneMore = kvtest::ConnectTo("127.0.0.1", server.GetListenPort());
    // The connection over the limit is also completed by the kernel, so connect succeeds. The
    // refusal shows as the server closing it, with one log line and no connect or disconnect
    // reported to the host.
    ASSERT_TRUE(oneMore.Valid());
    EXPECT_TRUE(kvtest::WaitPeerClosed(oneMore.Get(), 10000));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return log.Count("connect count limit to 5000") == 1; }));
    EXPECT_EQ(LIMIT, server.m_Record.Connected());
    EXPECT_EQ(0, server.m_Record.Disconnected());
    // Unhooked while `log` still exists, as the callback holds a pointer to this local object.
    NetLibSetLogCallback(nullptr, nullptr);
}

// Both sides are limited to 4000, so connect number 4001 already fails in the client, which has no
// free peer left. ConnectServer returns 0 at once and the server's count stays as it was.
TEST(ConnectionLimitLoad, FourThousandReliableUdpPeersAreAdmittedAndTheNextConnectIsRefused) {
    constexpr int LIMIT = 4000;
    RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_RUDP));
    ASSERT_EQ(1, server.SetMaxConnections(LIMIT));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    ASSERT_EQ(1, client.SetMaxConnections(LIMIT));
    ASSERT_EQ(1, client.StartClient());
    char host[] = "127.0.0.1";
    // In batches, so that a burst of handshakes does not overflow a socket buffer: the limit is
    // under test here, not the burst.
    constexpr int BATCH = 250;
    for (int i = 0; i < LIMIT; ++i) {
        int id = 0;
        ASSERT_EQ(1, client.ConnectServer(host, server.GetListenPort(), id, 0)) << i;
        // Waits after 250, 500 and so on up to 4000 connects, 16 times in all, until the server
        // has counted them.
        if ((i + 1) % BATCH == 0) {
            ASSERT_TRUE(
                kvtest::WaitUntil([&] { return server.m_Record.Connected() == i + 1; }, 60000))
                << server.m_Record.Connected() << " of " << i + 1;
        }
    }
    // Capturing starts right before the connect that must fail, so that what the 4000 good ones
    // printed does not get into the comparison.
    testing::internal::CaptureStdout();
    int id = 0;
    EXPECT_EQ(0, client.ConnectServer(host, server.GetListenPort(), id, 0));
    EXPECT_EQ("No available peers for initiating an ENet connection.\n",
              kvtest::Unstamped(testing::internal::GetCapturedStdout()));
    // The loop waited for the server's count only; the client's may lag behind it, so both are
    // awaited here.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
            return server.m_Record.Connected() == LIMIT && client.m_Record.Connected() == LIMIT;
        },
        120000))
        << server.m_Record.Connected() << " " << client.m_Record.Connected();
    EXPECT_EQ(0, server.m_Record.Disconnected());
    EXPECT_EQ(0, client.m_Record.Disconnected());
}

}  // namespace
