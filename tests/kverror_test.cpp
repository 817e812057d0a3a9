// Failure reasons: what each failing call leaves for NetLibGetLastError, and why a connection
// ended as OnDisconnect sees it, played against closed ports, black holes, a refusing proxy and
// raw peers that close, reset or send length words no frame can have.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvsocketex.h"
#include "kvnetlib/kvtcpconnector.h"
#include "support/endreasons.h"
#include "support/loopback.h"

namespace {

using kvtest::End;
using kvtest::EndClient;
using kvtest::EndServer;
using kvtest::Fd;
using kvtest::WaitUntil;

// The highest code in use. The loop below runs up to it and the last check takes the code after it
// as unknown, so a reason added behind this one has to move the constant.
constexpr KvError LAST_REASON = KvError::FamilyNotSupported;

TEST(ErrorTexts, EveryReasonHasItsOwnTextAndOthersAreUnknown) {
    std::set<std::string> texts;
    for (int code = 0; code <= static_cast<int>(LAST_REASON); ++code) {
        const char* text = NetLibErrorText(static_cast<KvError>(code));
        ASSERT_NE(nullptr, text);
        EXPECT_STRNE("", text) << code;
        EXPECT_STRNE("unknown reason", text) << code;
        // insert reports false in second when the text is already in the set, which is how two
        // codes with the same text are found.
        EXPECT_TRUE(texts.insert(text).second) << "text shared: " << text;
    }
    EXPECT_STREQ("no failure", NetLibErrorText(KvError::None));
    EXPECT_STREQ("connection refused by the peer", NetLibErrorText(KvError::Refused));
    EXPECT_STREQ("timed out", NetLibErrorText(KvError::TimedOut));
    EXPECT_STREQ("unknown reason", NetLibErrorText(static_cast<KvError>(-1)));
    EXPECT_STREQ("unknown reason",
                 NetLibErrorText(static_cast<KvError>(static_cast<int>(LAST_REASON) + 1)));
}

TEST(ErrorLast, EachThreadKeepsItsOwnReason) {
    NetLibSetLastError(KvError::Refused);
    // Starts as something other than None, so the None expected below can only come from the read
    // inside the thread.
    KvError other = KvError::Reset;
    // Joined before other is read, so the two threads never touch it at the same time.
    std::thread([&] { other = NetLibGetLastError(); }).join();
    EXPECT_EQ(KvError::None, other);
    EXPECT_EQ(KvError::Refused, NetLibGetLastError());
    // The reason outlives the test on this thread, so it is cleared for whatever runs next.
    NetLibSetLastError(KvError::None);
}

// A fake SOCKS 4 proxy that refuses every request (code 91).
void RefusingProxy(int fd) {
    // Nine bytes are a whole SOCKS 4 request with an empty user id: eight fixed bytes and the zero
    // that ends the id. They are read in full before the refusal is sent.
    unsigned char request[9];
    if (kvtest::RecvExact(fd, request, sizeof(request))) {
        const unsigned char refusal[8] = {0, 91, 0, 0, 0, 0, 0, 0};
        kvtest::SendAll(fd, refusal, sizeof(refusal));
    }
}

// Gives each test a started TCP server and a started client of its own. The client is declared
// last and so is destroyed first, while the server still exists.
class FailingCalls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(1, m_Server.InitServer(NET_TYPE_TCP));
        // Port 0 lets the system pick a free port, which the tests read back with GetListenPort.
        ASSERT_EQ(1, m_Server.StartServerAt("127.0.0.1", 0));
        ASSERT_EQ(1, m_Client.InitClient(NET_TYPE_TCP));
        ASSERT_EQ(1, m_Client.StartClient());
    }

    EndServer m_Server;
    EndClient m_Client;
};

TEST_F(FailingCalls, EachLeavesItsReason) {
    // These four hold their ports for the whole table: one refuses, one never answers, one is
    // already in use and one plays the proxy.
    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    kvtest::FullBacklogListener hole;
    ASSERT_TRUE(hole.Ok());
    kvtest::LoopbackListener taken;
    ASSERT_TRUE(taken.Ok());
    kvtest::LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    int live = -1;
    // The only connection the client makes before the table runs. Adding 1000 to its id gives an
    // id that no connection has, and two rows change its options.
    ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", m_Server.GetListenPort(), live, 1));

    CKvPacket packet;
    packet.SetType(1, true);
    // 200 characters make the frame larger than both the 100 and the 64 set as limits in the rows
    // below.
    packet.Write(std::string(200, 'x'));
    EndClient never;
    EndClient rudpNotStarted;
    ASSERT_EQ(1, rudpNotStarted.InitClient(NET_TYPE_RUDP));
    EndServer again;
    ASSERT_EQ(1, again.InitServer(NET_TYPE_TCP));
    int id = -1;

    // call runs in the loop at the end and not while the table is built. The rows therefore run in
    // table order and see what earlier rows changed.
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        KvError reason;
    };
    const Case cases[] = {
        {"blocking connect to a closed port",
         [&] { return m_Client.ConnectServer("127.0.0.1", closed.Port(), id, 1); }, 0,
         KvError::Refused},
        {"blocking connect to a black hole",
         [&] {
             // A short limit keeps the row quick. The default is put back because the proxied
             // connect further down uses the same client.
             m_Client.SetConnectTimeout(300);
             const int result = m_Client.ConnectServer("127.0.0.1", hole.Port(), id, 1);
             m_Client.SetConnectTimeout(CONNECT_TIMEOUT_DEFAULT_MS);
             return result;
         },
         0, KvError::TimedOut},
        {"send to an id no connection has",
         [&] { return m_Client.SendPacket(live + 1000, packet, 0, 0); }, -1, KvError::UnknownId},
        {"close later of an id no connection has",
         [&] { return m_Client.DisconnectLater(live + 1000); }, 0, KvError::UnknownId},
        {"frame above the connection's largest",
         [&] {
             CKvNetOption option;
             m_Client.GetNetOption(live, option);
             // The other options are read first and kept, so only the largest frame size changes
             // for this connection.
             option.m_MaxPacketSize = 100;
             m_Client.SetNetOption(live, option);
             return m_Client.SendPacket(live, packet, 0, 0);
         },
         -1, KvError::TooLarge},
        {"frame above the send queue's limit",
         [&] {
             CKvNetOption option;
             m_Client.GetNetOption(live, option);
             // Undoes the limit of 100 from the row above. Otherwise the frame would already fail
             // as too large and never be measured against the queue limit of 64.
             option.m_MaxPacketSize = 262144;
             option.m_MaxSendBufferSize = 64;
             m_Client.SetNetOption(live, option);
             return m_Client.SendPacket(live, packet, 0, 0);
         },
         -1, KvError::LimitReached},
        {"connect before Init", [&] { return never.ConnectServer("127.0.0.1", 1, id, 1); }, 0,
         KvError::NotStarted},
        {"send before Init", [&] { return never.SendPacket(1, packet, 0, 0); }, -1,
         KvError::NotStarted},
        {"reliable-UDP send to an id no connection has",
         [&] {
             // A client made and started just for this row has no connections, so 7 cannot be a
             // known id.
             EndClient rudp;
             rudp.InitClient(NET_TYPE_RUDP);
             rudp.StartClient();
             return rudp.SendPacket(7, packet, 0, 0);
         },
         -1, KvError::UnknownId},
        {"reliable-UDP connect before Start",
         [&] { return rudpNotStarted.ConnectServer("127.0.0.1", 1, id, 0); }, 0,
         KvError::NotStarted},
        {"start on text that is no address", [&] { return again.StartServerAt("127.0.0.x", 0); }, 0,
         KvError::BadAddress},
        {"start on a port in use", [&] { return again.StartServerAt("127.0.0.1", taken.Port()); },
         0, KvError::AddressInUse},
        {"dns: name without a configuration file",
         [&] {
             kvtest::ScopedModuleIni none("");
             CKvSocketEx socket;
             return socket.Connect("dns:lobby", m_Server.GetListenPort(), 2);
         },
         0, KvError::NameNotFound},
        {"proxied connect the proxy refuses",
         [&] {
             // The proxy's port is known only at run time, so the configuration text is put
             // together here.
             kvtest::ScopedModuleIni ini(
                 "[proxy]\nip=127.0.0.1\nport=" + std::to_string(proxy.Port()) + "\n");
             // Has to exist before the connect below, which blocks until the proxy has answered.
             kvtest::ScriptedPeer peer(proxy, RefusingProxy);
             return m_Client.ConnectServer("127.0.0.1", TCP_PROXY_DEST_PORT, id, 1);
         },
         0, KvError::ProxyRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each row, so a reason left by the row above cannot pass for this one.
        NetLibSetLastError(KvError::None);
        EXPECT_EQ(c.result, c.call());
        EXPECT_EQ(c.reason, NetLibGetLastError()) << NetLibErrorText(NetLibGetLastError());
    }
}

// Makes only the four bytes that open a frame: -5 becomes FB FF FF FF. No body follows, so the
// server has to judge the connection by the word alone.
std::string LengthWord(int32_t word) {
    std::string bytes(sizeof(word), '\0');
    std::memcpy(&bytes[0], &word, sizeof(word));  // little-endian, as the wire has it
    return bytes;
}

TEST_F(FailingCalls, OnDisconnectSeesWhyTheConnectionEnded) {
    struct Case {
        const char* name;
        // Takes the socket by reference because two rows close it. The rows that send a bad word
        // leave it open, so there the server is the one to end the connection.
        std::function<void(Fd& peer)> end;
        KvError reason;
    };
    const Case cases[] = {
        {"the peer closes", [](Fd& peer) { peer.Reset(); }, KvError::Closed},
        {"the peer resets",
         [](Fd& peer) {
             // Linger switched on with a time of zero makes the close send a reset instead of the
             // usual orderly end, which is what separates this row from the one above.
             const linger abort = {1, 0};
             setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
             peer.Reset();
         },
         KvError::Reset},
        {"a negative length word", [](Fd& peer) { kvtest::SendAll(peer.Get(), LengthWord(-5)); },
         KvError::BadFrame},
        {"a length word above the connection's largest frame",
         [](Fd& peer) { kvtest::SendAll(peer.Get(), LengthWord(300000)); }, KvError::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and its lists serve all rows, so a row waits for the lists to grow beyond
        // these counts. A plain check for an entry would be met by an earlier row.
        const size_t connectedBefore = m_Server.Connected().size();
        const size_t endsBefore = m_Server.Ends().size();
        Fd peer = kvtest::ConnectTo("127.0.0.1", m_Server.GetListenPort());
        ASSERT_TRUE(peer.Valid());
        // The connection must be known to the server before it is ended, or the last connected id
        // compared below could belong to the row before.
        ASSERT_TRUE(WaitUntil([&] { return m_Server.Connected().size() > connectedBefore; }));
        c.end(peer);
        ASSERT_TRUE(WaitUntil([&] { return m_Server.Ends().size() > endsBefore; }));
        const End end = m_Server.Ends().back();
        EXPECT_EQ(m_Server.Connected().back(), end.id);
        EXPECT_EQ(c.reason, end.reason) << NetLibErrorText(end.reason);
    }
}

TEST_F(FailingCalls, ConnectInProgressToAClosedPortEndsAsRefused) {
    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    int id = -1;
    // With 0 as the last argument the call does not wait for the outcome. It returns 1 and an id
    // even though the port is closed, and the refusal comes later as the end of that id.
    ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", closed.Port(), id, 0));
    End end{};
    ASSERT_TRUE(m_Client.WaitEnd(end, 5000));
    EXPECT_EQ(id, end.id);
    EXPECT_EQ(KvError::Refused, end.reason) << NetLibErrorText(end.reason);
}

TEST_F(FailingCalls, InactivityEndsAsTimedOut) {
    Fd peer = kvtest::ConnectTo("127.0.0.1", m_Server.GetListenPort());
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(WaitUntil([&] { return m_Server.Connected().size() == 1; }));
    const int id = m_Server.Connected().front();
    CKvNetOption option;
    ASSERT_EQ(1, m_Server.GetNetOption(id, option));
    // The peer never sends a byte, so nothing but this limit can end the connection. Reading the
    // options first keeps the others as they were.
    option.m_OfflineTimeOut = 200;
    ASSERT_EQ(1, m_Server.SetNetOption(id, option));
    End end{};
    ASSERT_TRUE(m_Server.WaitEnd(end, 5000));
    EXPECT_EQ(id, end.id);
    EXPECT_EQ(KvError::TimedOut, end.reason) << NetLibErrorText(end.reason);
}

}  // namespace
