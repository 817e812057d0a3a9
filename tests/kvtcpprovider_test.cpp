// The TCP provider end to end on loopback: event order, connects, limits, many connections,
// concurrency of senders, and Stop.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvtcpprovider.h"
#include "support/logtext.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::EventKind;
using kvtest::MakeFrame;
using kvtest::RecordingListener;
using kvtest::TcpEvent;

// Runs the TCP provider over real loopback sockets and compares the events its listeners recorded
// with what the peers did. Some tests join two providers, others put a raw socket on one side to
// control segments, resets and half-closes byte by byte. Callbacks run on a provider's I/O thread
// while the test body runs on its own, so tests install them before starting, wait for event
// counts, and share only atomics or mutex-guarded data. Where an event must not come, a short
// pause precedes the check, since absence can't be waited for.
char* Loopback() {
    // The cast only satisfies Connect's parameter type; writing through the pointer would be
    // undefined, as it points at a string literal.
    return const_cast<char*>("127.0.0.1");
}

// Linux lists one entry per live thread of the process in this directory. Names starting with a
// dot are the directory links and don't count; if the directory can't be opened the result is 0.
int ThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

// Tests pass a connection id straight in, so they rely on an id being the socket's descriptor
// number.
bool IsNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// A listening provider and a connecting provider, each with a recording listener.
class TcpProviderTest : public ::testing::Test {
protected:
    // The listeners are attached before either provider starts, so no event can be raised without
    // one to record it.
    void SetUp() override {
        m_Server.SetListener(&m_ServerEvents);
        m_Client.SetListener(&m_ClientEvents);
    }

    // The server must come first: its port is chosen at run time, and later Connect calls read it
    // from m_Port.
    void StartBoth() {
        m_Port = kvtest::StartOnFreePort(m_Server);
        ASSERT_NE(0, m_Port);
        ASSERT_EQ(1, m_Client.Start(0));
    }

    // A connection from the client provider; its id, and the server's id of it.
    void ConnectBlocking(int& clientId, int& serverId) {
        // The count before the connect is also the index of the new id: with two connections
        // already reported, the wait is for a third and the id is read at index 2. This holds only
        // while connections are made one at a time.
        const int before = m_ServerEvents.Count(EventKind::Connected);
        // A blocking connect raises no Connected on the client, so the server's event is the one
        // to wait for. The ids go back by reference because ASSERT macros need a function
        // returning void.
        ASSERT_EQ(1, m_Client.Connect(Loopback(), m_Port, clientId, 1));
        ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, before + 1));
        serverId = m_ServerEvents.ConnectedIds()[before];
    }

    // Members are destroyed in reverse order, so both providers go before the listeners they point
    // to. Keep the listeners declared first.
    RecordingListener m_ServerEvents;
    RecordingListener m_ClientEvents;
    CKvTcpProvider m_Server;
    CKvTcpProvider m_Client;
    // Stays 0 until a start succeeds; StartOnFreePort also returns 0 for failure, which is what
    // the tests check.
    int m_Port = 0;
};

// The server has to cut the byte stream by length words alone: three frames arrive in one write,
// and a fourth arrives in single bytes.
TEST_F(TcpProviderTest, AcceptedConnectionSeesConnectedThenFramesInOrderThenDisconnect) {
    m_Port = kvtest::StartOnFreePort(m_Server);
    ASSERT_NE(0, m_Port);
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(peer.Valid());
    int on = 1;
    // Without this, the kernel may gather the single bytes below into larger segments and the
    // split frame would hardly be split.
    setsockopt(peer.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    const std::string together = MakeFrame(1, "one") + MakeFrame(2, "two") + MakeFrame(3, "3");
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), together));
    const std::string split = MakeFrame(4, "split byte by byte", 99);
    for (char byte : split) {
        ASSERT_TRUE(kvtest::SendAll(peer.Get(), &byte, 1));
        // The pause gives the I/O thread time to read a byte before the next one arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // All four frames must be in before the peer closes, so that the Disconnect is plainly the
    // last event.
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 4));
    peer.Reset();
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Disconnect, 1));

    const std::vector<TcpEvent> events = m_ServerEvents.Events();
    // One Connected, four Received and one Disconnect. The exact size also rules out a repeated or
    // extra event.
    ASSERT_EQ(6u, events.size());
    const int id = events[0].id;
    EXPECT_EQ(EventKind::Connected, events[0].kind);
    const char* payloads[4] = {"one", "two", "3", "split byte by byte"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(EventKind::Received, events[1 + i].kind);
        EXPECT_EQ(id, events[1 + i].id);
        // The int at offset 4 is MakeFrame's first argument, numbered from 1 here, while events[0]
        // is the Connected; hence the two shifts by one.
        EXPECT_EQ(i + 1, kvtest::FrameInt(events[1 + i].frame, 4));
        EXPECT_EQ(payloads[i], kvtest::FramePayload(events[1 + i].frame));
    }
    EXPECT_EQ(99, kvtest::FrameInt(events[4].frame, 8));  // received frames are not re-stamped
    EXPECT_EQ(EventKind::Disconnect, events[5].kind);
    EXPECT_EQ(id, events[5].id);
}

TEST_F(TcpProviderTest, NonBlockingConnectRaisesSendBeforeConnectedAndCarriesFrames) {
    // Send events are recorded only on request; without this the first recorded event would be the
    // Connected.
    m_ClientEvents.recordSend = true;
    StartBoth();
    int id = -1;
    ASSERT_EQ(1, m_Client.Connect(Loopback(), m_Port, id, 0));
    ASSERT_TRUE(m_ClientEvents.WaitCount(EventKind::Connected, 1));
    std::vector<TcpEvent> events = m_ClientEvents.EventsFor(id);
    // At least two, not exactly two, because further OnSend calls may already have been recorded.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(EventKind::Send, events[0].kind);
    EXPECT_EQ(EventKind::Connected, events[1].kind);
    EXPECT_TRUE(IsNonBlocking(id));

    // The third word goes out as 1 and must arrive as TCP_SEND_MARK: the sending provider stamps
    // it.
    ASSERT_EQ(0, kvtest::SendFrame(m_Client, id, MakeFrame(5, "hello", 1)));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
    const std::string frame = m_ServerEvents.Events().back().frame;
    EXPECT_EQ("hello", kvtest::FramePayload(frame));
    EXPECT_EQ(TCP_SEND_MARK, kvtest::FrameInt(frame, 8));
    // The length word counts the 12-byte header as well: 12 + 5 for "hello" gives 17.
    EXPECT_EQ(17, kvtest::FrameInt(frame, 0));
}

TEST_F(TcpProviderTest, FailedNonBlockingConnectRaisesOnlyDisconnect) {
    ASSERT_EQ(1, m_Client.Start(0));
    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    int id = -1;
    // The call still returns 1 and gives an id, because the refusal becomes known only later and
    // is reported as a Disconnect for that id.
    ASSERT_EQ(1, m_Client.Connect(Loopback(), closed.Port(), id, 0));
    ASSERT_TRUE(m_ClientEvents.WaitCount(EventKind::Disconnect, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<TcpEvent> events = m_ClientEvents.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EventKind::Disconnect, events[0].kind);
    EXPECT_EQ(id, events[0].id);
    // After the Disconnect the id is no longer accepted for sending.
    EXPECT_EQ(-1, kvtest::SendFrame(m_Client, id, MakeFrame(1, "")));
}

// A connect in progress disconnected in the window between the pass that finished it (its
// first OnSend) and the pass that reports it: no OnConnected follows, and the peer sees the
// close. This thread drives the passes, so the window is hit every time.
TEST_F(TcpProviderTest, ConnectDisconnectedBeforeItsOnConnectedRaisesNothingMore) {
    RecordingListener events;
    events.recordSend = true;
    CKvTcpProvider provider;  // not started
    provider.SetListener(&events);
    kvtest::LoopbackListener remote;
    ASSERT_TRUE(remote.Ok());
    int id = -1;
    ASSERT_EQ(1, provider.Connect(Loopback(), remote.Port(), id, 0));
    // At most 50 passes of up to 100 ms, about five seconds. The loop stops right after the pass
    // that raised the first Send, which leaves the connection inside the window under test.
    for (int pass = 0; pass < 50 && events.Count(EventKind::Send) == 0; ++pass)
        provider.SelectOnce(100);
    ASSERT_EQ(1, events.Count(EventKind::Send));
    // Confirms that the window was really hit; if Connected had already been raised, the rest
    // would prove nothing.
    ASSERT_EQ(0, events.Count(EventKind::Connected));
    ASSERT_EQ(1, provider.Disconnect(id, 0));
    // The kernel completes the handshake from the listener's backlog, so the connection can still
    // be accepted after the other side has closed it.
    kvtest::Fd peer = remote.Accept();
    ASSERT_TRUE(peer.Valid());
    // A few more passes give a stale report the chance to show up before the counts are checked.
    for (int pass = 0; pass < 5; ++pass)
        provider.SelectOnce(10);
    EXPECT_TRUE(kvtest::WaitPeerClosed(peer.Get()));
    EXPECT_EQ(0, events.Count(EventKind::Connected));
    EXPECT_EQ(0, events.Count(EventKind::Disconnect));
}

TEST_F(TcpProviderTest, BlockingConnectIsUsableAtOnceAndRaisesNoConnected) {
    StartBoth();
    int id = -1;
    ASSERT_EQ(1, m_Client.Connect(Loopback(), m_Port, id, 1));
    EXPECT_TRUE(IsNonBlocking(id));  // so it can never stall the I/O thread or a sender
    // No wait comes between Connect and this send: on return from a blocking connect the id must
    // already take frames.
    EXPECT_EQ(0, kvtest::SendFrame(m_Client, id, MakeFrame(8, "now")));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
    EXPECT_EQ(1, m_ServerEvents.Count(EventKind::Connected));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, m_ClientEvents.Count(EventKind::Connected));

    kvtest::ReservedPort closed;
    ASSERT_TRUE(closed.Ok());
    int refused = -1;
    // Unlike the non-blocking form, a blocking connect reports the refusal through its own return
    // value.
    EXPECT_EQ(0, m_Client.Connect(Loopback(), closed.Port(), refused, 1));
}

TEST_F(TcpProviderTest, DisconnectRaisesNothingLocallyAndPeerSeesDisconnect) {
    StartBoth();
    int clientId = -1, serverId = -1;
    ConnectBlocking(clientId, serverId);
    EXPECT_EQ(1, m_Client.Disconnect(clientId, 7));
    // The remote side's event shows that the close has gone through; only then does it make sense
    // to look for a local event that must not exist.
    ASSERT_TRUE(m_ServerEvents.WaitCountFor(serverId, EventKind::Disconnect, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, m_ClientEvents.Count(EventKind::Disconnect));
    EXPECT_EQ(1, m_Client.Disconnect(123456, 0));  // no such id: nothing happens
}

TEST_F(TcpProviderTest, EchoHandlerInCallbacksServesBothDirections) {
    // This runs on the server's I/O thread, so it checks that a handler may send on the very
    // connection whose frame it is handling.
    m_ServerEvents.onFrame = [&](int id, const unsigned char* data, int length) {
        kvtest::SendFrame(m_Server, id, std::string(reinterpret_cast<const char*>(data), length));
    };
    StartBoth();
    int clientId = -1, serverId = -1;
    ConnectBlocking(clientId, serverId);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(0, kvtest::SendFrame(m_Client, clientId, MakeFrame(i, std::to_string(i))));
    ASSERT_TRUE(m_ClientEvents.WaitCount(EventKind::Received, 100));
    // The client recorded nothing but Received events, since a blocking connect raises no
    // Connected and Send recording is off. So events[i] is the echo of frame i.
    const std::vector<TcpEvent> events = m_ClientEvents.Events();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(std::to_string(i), kvtest::FramePayload(events[i].frame));
}

TEST_F(TcpProviderTest, OnSendHandlerThatSendsDoesNotDeadlock) {
    std::atomic<int> sends{0};
    m_ClientEvents.onSend = [&](int id) {
        // fetch_add returns the old value, so only the first three OnSend calls send. The cap
        // matters because a send may itself lead to another OnSend.
        if (sends.fetch_add(1) < 3)
            kvtest::SendFrame(m_Client, id, MakeFrame(11, "from OnSend"));
    };
    StartBoth();
    int id = -1;
    // The non-blocking form is needed here: its completion raises the first OnSend, which starts
    // the chain.
    ASSERT_EQ(1, m_Client.Connect(Loopback(), m_Port, id, 0));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
    EXPECT_EQ("from OnSend", kvtest::FramePayload(m_ServerEvents.Events().back().frame));
}

TEST_F(TcpProviderTest, BroadcastGivesEveryConnectionACopyAndTakesTheBuffer) {
    StartBoth();
    CKvBuffer* none = CKvBuffer::CreateBuffer(64);
    none->SetWriteOffset(12);
    // The extra reference keeps the buffer alive after SendBuffer has given up the one it was
    // handed, so that the count can still be read: 2 before the call, 1 after.
    none->AddRef();
    EXPECT_EQ(0, m_Server.SendBuffer(-1, none, 0, 0));  // no connection: still taken
    EXPECT_EQ(1, none->GetRefCount());
    none->Release();

    int ids[3], serverIds[3];
    for (int i = 0; i < 3; ++i)
        ConnectBlocking(ids[i], serverIds[i]);
    std::string frame = MakeFrame(3, "to all");
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(&frame[0], static_cast<int>(frame.size()), 1);
    buffer->AddRef();
    EXPECT_EQ(0, m_Server.SendBuffer(-1, buffer, 0, 0));
    // The count must be back at 1 as soon as the call returns, so no connection's queue may hold
    // on to this buffer itself.
    EXPECT_EQ(1, buffer->GetRefCount());
    buffer->Release();
    ASSERT_TRUE(m_ClientEvents.WaitCount(EventKind::Received, 3));
    // The total of three could also come from one client getting two frames, so the count is
    // checked per connection.
    for (int id : ids)
        EXPECT_EQ(1, m_ClientEvents.CountFor(id, EventKind::Received));
}

TEST_F(TcpProviderTest, QueriesAnswerForTableIdsAndRefuseOthers) {
    StartBoth();
    int clientId = -1, serverId = -1;
    ConnectBlocking(clientId, serverId);

    std::string ip;
    unsigned int port = 0;
    ASSERT_EQ(1, m_Client.GetPeerIp(clientId, ip, port));
    EXPECT_EQ("127.0.0.1", ip);
    // The client's peer port is the port the server listens on.
    EXPECT_EQ(static_cast<unsigned>(m_Port), port);
    unsigned int localPort = 0;
    ASSERT_EQ(1, m_Client.GetLocalIp(clientId, ip, localPort));
    unsigned int serverSeesPort = 0;
    ASSERT_EQ(1, m_Server.GetPeerIp(serverId, ip, serverSeesPort));
    // The two ends must agree: the client's own port is the one the server sees as its peer's.
    EXPECT_EQ(localPort, serverSeesPort);

    // The three refused calls below each log one line. Unstamped removes the varying part of the
    // log text so that it can be compared exactly.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, m_Client.GetPeerIp(987654, ip, port));
    EXPECT_EQ(-1, m_Client.GetLocalIp(987654, ip, port));
    EXPECT_EQ(-1, kvtest::SendFrame(m_Client, 987654, MakeFrame(1, "")));
    EXPECT_EQ("Send id 987654 error\nSend id 987654 error\nSend id 987654 error\n",
              kvtest::Unstamped(testing::internal::GetCapturedStdout()));

    CKvNetOption option;
    option.m_MaxPacketSize = 4096;
    option.m_Reserved7 = 77;
    EXPECT_EQ(1, m_Client.SetNetOption(clientId, option));
    CKvNetOption back;
    EXPECT_EQ(1, m_Client.GetNetOption(clientId, back));
    EXPECT_EQ(4096, back.m_MaxPacketSize);
    EXPECT_EQ(77, back.m_Reserved7);
    // For an unknown id the option and statistics calls return 0, whereas the address and send
    // calls above return -1.
    EXPECT_EQ(0, m_Client.SetNetOption(987654, option));
    EXPECT_EQ(0, m_Client.GetNetOption(987654, back));
    CKvNetStat stat;
    EXPECT_EQ(0, m_Client.GetNetStat(987654, stat));
    EXPECT_EQ(1, m_Client.SetNetOption(option));
    EXPECT_EQ(1, m_Client.GetNetOption(back));
    EXPECT_EQ(1, m_Client.GetNetStat(stat));
    int value = 5;
    // Returns 0 even for a connected id and must leave the output argument as it was, hence the 5
    // set beforehand.
    EXPECT_EQ(0, m_Client.GetBufferRate(clientId, 0, value));
    EXPECT_EQ(5, value);

    // The statistics count whole frames: 88 payload bytes plus the 12-byte header make the 100
    // expected on both sides.
    ASSERT_EQ(0, kvtest::SendFrame(m_Client, clientId, MakeFrame(1, std::string(88, 's'))));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
    ASSERT_EQ(1, m_Client.GetNetStat(clientId, stat));
    EXPECT_EQ(100, stat.m_SendBytes);
    EXPECT_EQ(1, stat.m_SendPackets);
    ASSERT_EQ(1, m_Server.GetNetStat(serverId, stat));
    EXPECT_EQ(100, stat.m_RecvBytes);
    EXPECT_EQ(1, stat.m_RecvPackets);
}

TEST_F(TcpProviderTest, MaxPacketSizeRefusesOnSendAndEndsConnectionOnReceive) {
    // The callback runs on the I/O thread, which also does the reading, so the limit is in place
    // before the connection's first frame is read.
    m_ServerEvents.onConnected = [&](int id) {
        CKvNetOption option;
        option.m_MaxPacketSize = 1000;
        m_Server.SetNetOption(id, option);
    };
    StartBoth();
    int clientId = -1, serverId = -1;
    ConnectBlocking(clientId, serverId);

    CKvNetOption small;
    small.m_MaxPacketSize = 500;
    ASSERT_EQ(1, m_Client.SetNetOption(clientId, small));
    testing::internal::CaptureStdout();
    // 489 + 12 = 501, one byte over the client's limit of 500. The frame is refused before it
    // leaves and the connection stays up.
    EXPECT_EQ(-1, kvtest::SendFrame(m_Client, clientId, MakeFrame(1, std::string(489, 'x'))));
    EXPECT_EQ("send packet too large! size 501,maxsize 500\n",
              kvtest::Unstamped(testing::internal::GetCapturedStdout()));

    // The client's own limit is raised so that its check lets the next frame through and the
    // server's limit of 1000 is the one that acts.
    small.m_MaxPacketSize = 262144;
    ASSERT_EQ(1, m_Client.SetNetOption(clientId, small));
    testing::internal::CaptureStdout();
    // 989 + 12 = 1001, one byte over what the server accepts. On the receiving side this ends the
    // connection instead of skipping the frame.
    ASSERT_EQ(0, kvtest::SendFrame(m_Client, clientId, MakeFrame(1, std::string(989, 'x'))));
    ASSERT_TRUE(m_ServerEvents.WaitCountFor(serverId, EventKind::Disconnect, 1));
    const std::string output = testing::internal::GetCapturedStdout();
    // The message is matched as it is logged, spelling included; changing the log text means
    // changing this string.
    EXPECT_NE(std::string::npos,
              output.find("recvice packet too larger or error,limit size 1000,current size 1001"));
    EXPECT_EQ(0, m_ServerEvents.Count(EventKind::Received));
    EXPECT_TRUE(m_ClientEvents.WaitCountFor(clientId, EventKind::Disconnect, 1));
}

TEST_F(TcpProviderTest, BadLengthWordClosesOnlyThatConnection) {
    m_Port = kvtest::StartOnFreePort(m_Server);
    ASSERT_NE(0, m_Port);
    kvtest::Fd healthy = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 1));
    const int healthyId = m_ServerEvents.ConnectedIds()[0];

    // The first three are shorter than the 12-byte header, -1 is negative, and 262145 is one past
    // 262144. No option is set here, so the default limit has to refuse the last two.
    const int32_t words[] = {0, 1, 4, -1, 262145, 600000};
    std::vector<kvtest::Fd> bad;
    for (int32_t word : words) {
        bad.push_back(kvtest::ConnectTo("127.0.0.1", m_Port));
        // Only the four length bytes are sent, so the server must end the connection on the word
        // alone, without waiting for a body.
        ASSERT_TRUE(kvtest::SendAll(bad.back().Get(), &word, 4));
    }
    for (kvtest::Fd& fd : bad)
        EXPECT_TRUE(kvtest::WaitPeerClosed(fd.Get()));
    // One Disconnect for each of the six bad connections; the healthy one is checked separately
    // below.
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Disconnect, 6));

    ASSERT_TRUE(kvtest::SendAll(healthy.Get(), MakeFrame(1, "still here")));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
    EXPECT_EQ(healthyId, m_ServerEvents.Events().back().id);
    EXPECT_EQ(0, m_ServerEvents.CountFor(healthyId, EventKind::Disconnect));
}

TEST_F(TcpProviderTest, IdleConnectionGoesOfflineAfterItsTimeOut) {
    m_ServerEvents.onConnected = [&](int id) {
        CKvNetOption option;
        option.m_OfflineTimeOut = 1000;
        m_Server.SetNetOption(id, option);
    };
    m_Port = kvtest::StartOnFreePort(m_Server);
    ASSERT_NE(0, m_Port);
    testing::internal::CaptureStdout();
    const long long start = kvtest::NowMs();
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Disconnect, 1, 5000));
    const long long elapsed = kvtest::NowMs() - start;
    const std::string output = testing::internal::GetCapturedStdout();
    const int id = m_ServerEvents.ConnectedIds()[0];
    // Slightly under the 1000 ms time-out, to leave room for clock rounding. The upper bound is
    // loose so that a busy machine doesn't fail the test.
    EXPECT_GE(elapsed, 950);
    EXPECT_LE(elapsed, 3000);
    EXPECT_NE(std::string::npos, output.find("[" + std::to_string(id) + "]connect is offline\n"));
    EXPECT_TRUE(kvtest::WaitPeerClosed(peer.Get()));
}

TEST_F(TcpProviderTest, ReceiveAllowanceSlowsOneConnectionWithoutHoldingOthers) {
    m_ServerEvents.onConnected = [&](int id) {
        // The listener records the event before it calls this, so a count of 1 means the first
        // connection, and only that one gets the allowance.
        if (m_ServerEvents.Count(EventKind::Connected) == 1) {
            CKvNetOption option;
            option.m_RecvBandWidth = 20000;
            m_Server.SetNetOption(id, option);
        }
    };
    m_Port = kvtest::StartOnFreePort(m_Server);
    ASSERT_NE(0, m_Port);
    kvtest::Fd slow = kvtest::ConnectTo("127.0.0.1", m_Port);
    // The slow peer must be reported before the fast one connects, because the order decides which
    // of them is limited.
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 1));
    const int slowId = m_ServerEvents.ConnectedIds()[0];
    kvtest::Fd fast = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 2));

    const long long start = kvtest::NowMs();
    std::string burst;
    // 4988 + 12 = 5000 bytes per frame, so four frames equal exactly one second of the 20000 bytes
    // per second allowed.
    for (int i = 0; i < 4; ++i)
        burst += MakeFrame(i, std::string(4988, 'b'));  // 20000 bytes: about one second
    ASSERT_TRUE(kvtest::SendAll(slow.Get(), burst));

    // While the slow one is held back, the other connection is served at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long long fastSent = kvtest::NowMs();
    ASSERT_TRUE(kvtest::SendAll(fast.Get(), MakeFrame(9, "quick")));
    // More frames in total than from the slow connection means the fast one's frame has arrived,
    // however many slow frames came through meanwhile.
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        return m_ServerEvents.Count(EventKind::Received) >
               m_ServerEvents.CountFor(slowId, EventKind::Received);
    }));
    EXPECT_LT(kvtest::NowMs() - fastSent, 500);

    ASSERT_TRUE(m_ServerEvents.WaitCountFor(slowId, EventKind::Received, 4, 5000));
    const long long elapsed = kvtest::NowMs() - start;
    // The nominal time is 1000 ms; the range leaves slack on both sides.
    EXPECT_GE(elapsed, 700);
    EXPECT_LE(elapsed, 3000);
}

TEST_F(TcpProviderTest, StartOnBusyPortFailsAndStartsNoThread) {
    kvtest::LoopbackListener busy(16, "0.0.0.0");
    ASSERT_TRUE(busy.Ok());
#ifdef __SANITIZE_THREAD__
    const int sanitizerThreads = 1;  // the thread sanitizer starts a thread of its own on demand
#else
    const int sanitizerThreads = 0;
#endif
    const int threadsBefore = ThreadCount();
    EXPECT_EQ(0, m_Server.Start(busy.Port()));
    EXPECT_LE(ThreadCount(), threadsBefore + sanitizerThreads);
    // The same provider object must still be able to start after a failed attempt.
    m_Port = kvtest::StartOnFreePort(m_Server);
    EXPECT_NE(0, m_Port);
    // A successful start adds two threads: from a baseline of 1 the count becomes 3, or at most 4
    // with the sanitizer's own thread.
    EXPECT_GE(ThreadCount(), threadsBefore + 2);
    EXPECT_LE(ThreadCount(), threadsBefore + 2 + sanitizerThreads);
}

TEST_F(TcpProviderTest, StopAndStartAgainOnTheSamePort) {
    StartBoth();
    int clientId = -1, serverId = -1;
    ConnectBlocking(clientId, serverId);
    ASSERT_EQ(1, m_Server.Stop());
    // Stop closes the connections, so the remote side is told even though the stopped side reports
    // nothing.
    ASSERT_TRUE(m_ClientEvents.WaitCountFor(clientId, EventKind::Disconnect, 1));
    EXPECT_EQ(0, m_ServerEvents.Count(EventKind::Disconnect));  // Stop reports nothing
    ASSERT_EQ(1, m_Server.Start(m_Port));
    // Events recorded before the restart are still in the list; the helper copes because it counts
    // from the current number, here 1.
    ConnectBlocking(clientId, serverId);
    EXPECT_EQ(0, kvtest::SendFrame(m_Client, clientId, MakeFrame(1, "again")));
    EXPECT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
}

TEST_F(TcpProviderTest, StopWithFramesPendingRaisesNothingAndFreesEverything) {
    // Taken before the start, so that the listening socket and all connections are included in the
    // final comparison.
    const int descriptorsBefore = kvtest::OpenDescriptorCount();
    std::atomic<bool> inHandler{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> lateEvents{0};
    m_ServerEvents.onFrame = [&](int, const unsigned char*, int) {
        // The flag is set only after Stop has returned, so this counts frame callbacks that begin
        // too late.
        if (stopped)
            ++lateEvents;
        // Only the first call sleeps. It holds the I/O thread for 300 ms, so Stop arrives while
        // other frames are still waiting.
        if (!inHandler.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    m_ServerEvents.onDisconnect = [&](int) { ++lateEvents; };
    m_Port = kvtest::StartOnFreePort(m_Server);
    ASSERT_NE(0, m_Port);
    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(kvtest::ConnectTo("127.0.0.1", m_Port));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 3));
    // Frames above 64 KiB live on the heap, so a frame left unreleased shows as a leak.
    const std::string big = MakeFrame(1, std::string(100000, 'p'));
    // Each peer writes 3 × 100012 bytes, which may fill the socket buffers and block, so the
    // writes need their own threads. The lambdas refer to elements of peers, so the vector must
    // not change until they are joined.
    std::vector<std::thread> writers;
    for (kvtest::Fd& peer : peers)
        writers.emplace_back([&] { kvtest::SendAll(peer.Get(), big + big + big); });
    // Stop must not be called before the I/O thread is inside the handler, or there might be no
    // frames pending.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return inHandler.load(); }));
    // One more connection is waiting to be carried out as well.
    kvtest::Fd late = kvtest::ConnectTo("127.0.0.1", m_Port);

    ASSERT_EQ(1, m_Server.Stop());
    stopped = true;
    // Joined only after Stop: closing the connections is what releases a writer blocked in a send.
    // Their results are ignored because failure is expected.
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(0, m_ServerEvents.Count(EventKind::Disconnect));
    EXPECT_EQ(0, lateEvents.load());
    // Three peers with three frames each make 9; fewer shows that Stop really cut off pending
    // work.
    EXPECT_LT(m_ServerEvents.Count(EventKind::Received), 9);
    // The test's own ends also count as open descriptors and have to be closed before the
    // comparison.
    peers.clear();
    late.Reset();
    EXPECT_EQ(descriptorsBefore, kvtest::OpenDescriptorCount());
}

TEST_F(TcpProviderTest, StopReturnsPromptlyWhileAcceptIsWaiting) {
    m_Port = kvtest::StartOnFreePort(m_Server);
    ASSERT_NE(0, m_Port);
    // Gives the accepting thread time to block in its wait, which is the state Stop has to
    // interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStdout();
    const long long start = kvtest::NowMs();
    EXPECT_EQ(1, m_Server.Stop());
    EXPECT_LT(kvtest::NowMs() - start, 500);
    // Being woken by Stop must not be logged as a failed accept.
    EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("accept fail"));
}

// Eight application threads send numbered frames to the same connections while the I/O
// threads read and echo: per connection and sender, every frame comes back once, in order.
TEST_F(TcpProviderTest, ConcurrentSendersLoseDuplicateAndReorderNothing) {
    constexpr int CONNECTIONS = 4;
    constexpr int SENDERS = 8;
    constexpr int FRAMES = 1500;
    m_ServerEvents.onFrame = [&](int id, const unsigned char* data, int length) {
        std::string frame(reinterpret_cast<const char*>(data), length);
        // A non-zero result means the frame was not taken. Dropping it would look like a loss, so
        // it is tried again.
        while (kvtest::SendFrame(m_Server, id, frame) != 0)
            std::this_thread::yield();
    };
    std::mutex mutex;
    // A missing key starts at 0, which is also the first number each sender uses, so no set-up is
    // needed.
    std::map<std::pair<int, int>, int> next;  // (connection, sender) -> next expected number
    std::atomic<int> errors{0}, received{0};
    // No queue limits: this is about order under contention, not refusals.
    CKvNetOption unlimited;
    // 0 switches the limit off. Both ends need it, because the echoes queue up on the server as
    // well.
    unlimited.m_MaxSendBufferSize = 0;
    m_ServerEvents.onConnected = [&](int id) { m_Server.SetNetOption(id, unlimited); };
    m_ClientEvents.onFrame = [&](int id, const unsigned char* data, int length) {
        std::string frame(reinterpret_cast<const char*>(data), length);
        const int sender = kvtest::FrameInt(frame, 4);
        const int number = kvtest::FrameInt(frame, 12);
        // The final check reads the map from the test's thread, so both sides take this mutex.
        std::lock_guard<std::mutex> lock(mutex);
        int& expected = next[{id, sender}];
        if (number != expected)
            ++errors;
        // Resuming from the number just seen keeps one gap from counting repeatedly: if 5 arrives
        // when 4 is expected, that is one error and 6 is expected next.
        expected = number + 1;
        ++received;
    };
    StartBoth();
    int ids[CONNECTIONS], serverIds[CONNECTIONS];
    for (int c = 0; c < CONNECTIONS; ++c) {
        ConnectBlocking(ids[c], serverIds[c]);
        m_Client.SetNetOption(ids[c], unlimited);
    }

    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < FRAMES; ++n) {
                for (int c = 0; c < CONNECTIONS; ++c) {
                    // The number is the first payload int, at offset 12 of the frame; the other 39
                    // ints are zero and pad the frame to 172 bytes.
                    int32_t body[40] = {n};
                    std::string frame =
                        MakeFrame(s, std::string(reinterpret_cast<char*>(body), sizeof(body)));
                    while (kvtest::SendFrame(m_Client, ids[c], frame) != 0)
                        std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    // 4 × 8 × 1500 = 48000 echoes.
    const int total = CONNECTIONS * SENDERS * FRAMES;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return received.load() >= total; }, 15000));
    // Duplicates could trail in after the total is reached; the pause lets them arrive before the
    // exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(total, received.load());
    EXPECT_EQ(0, errors.load());
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : next)
        EXPECT_EQ(FRAMES, entry.second);
}

// Peers that end while the server closes them gracefully: DisconnectLater with a large frame
// still queued, and the peer's FIN or reset arriving at about the same moment. No end is
// reported, a FIN peer reads the whole frame before its close, and every record leaves the
// table long before DisconnectLater's bound.
TEST_F(TcpProviderTest, DisconnectLaterRacingThePeersCloseLeavesQuietlyAndPromptly) {
    constexpr int PEERS = 24;
    constexpr int BIG = 150000;
    const std::string big = MakeFrame(9, std::string(BIG - 12, 'b'));
    m_ServerEvents.onFrame = [&](int id, const unsigned char*, int) {
        kvtest::SendFrame(m_Server, id, big);
        // Called with the 150000-byte frame just queued, so the close has to wait until that frame
        // is written out.
        m_Server.DisconnectLater(id);
    };
    StartBoth();
    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(kvtest::ConnectTo("127.0.0.1", m_Port));
        ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, i + 1));
    }
    const std::vector<int> ids = m_ServerEvents.ConnectedIds();
    for (int i = 0; i < PEERS; ++i) {
        const std::string frame = MakeFrame(1, "last words");
        // Two frames are sent, but the peer must read exactly one reply: the handler's
        // DisconnectLater has to keep a second one from going out.
        ASSERT_TRUE(kvtest::SendAll(peers[i].Get(), frame + frame));
        if (i % 2 == 0) {
            // Only the writing half is closed, so the peer sends a FIN but can still read the
            // reply.
            shutdown(peers[i].Get(), SHUT_WR);
        } else {
            // Lingering for zero seconds makes the close send a reset instead of a FIN.
            linger hard = {1, 0};
            setsockopt(peers[i].Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            peers[i].Reset();
        }
    }
    std::string expected = big;  // as stamped on the wire
    // Bytes 8 to 11 hold the third word, which the provider stamps on sending; the rest must
    // arrive as built.
    expected.replace(8, 4, reinterpret_cast<const char*>(&TCP_SEND_MARK), 4);
    // Only the even peers are read; the odd ones have reset their sockets and can receive nothing.
    for (int i = 0; i < PEERS; i += 2)
        EXPECT_TRUE(kvtest::RecvUntilClosed(peers[i].Get(), 10000) == expected) << "peer " << i;
    // GetNetStat returning 0 means that the id has left the table, the only sign available here
    // since no event is raised.
    for (int id : ids) {
        EXPECT_TRUE(kvtest::WaitUntil([&] {
            CKvNetStat stat;
            return m_Server.GetNetStat(id, stat) == 0;
        })) << "id "
            << id << " still in the table";
    }
    EXPECT_EQ(0, m_ServerEvents.Count(EventKind::Disconnect));
}

// A peer that never reads while the server fills its queue to the limit, then resets: one
// end is reported, and the next connection on the same number starts with an empty queue.
TEST_F(TcpProviderTest, StalledPeerThatResetsEndsOnceAndTheNumberStartsAfresh) {
    StartBoth();
    kvtest::Fd stalled(socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    // Set before connecting, because the receive window is negotiated then. A small window makes
    // the server's queue fill sooner.
    setsockopt(stalled.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(stalled.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 1));
    const int id = m_ServerEvents.ConnectedIds()[0];
    const std::string frame = MakeFrame(3, std::string(16000, 's'));
    testing::internal::CaptureStdout();
    int refused = 0;
    // Stops at the first refusal. The cap of 1000 frames of 16012 bytes, about 16 MB, only keeps
    // the loop from running forever.
    for (int i = 0; i < 1000 && refused == 0; ++i)
        refused += kvtest::SendFrame(m_Server, id, frame) != 0 ? 1 : 0;
    testing::internal::GetCapturedStdout();
    // Makes sure the queue limit was reached, rather than the loop merely running out.
    ASSERT_EQ(1, refused);
    linger hard = {1, 0};
    setsockopt(stalled.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    stalled.Reset();
    ASSERT_TRUE(m_ServerEvents.WaitCountFor(id, EventKind::Disconnect, 1));

    kvtest::Fd next = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 2));
    const int nextId = m_ServerEvents.ConnectedIds()[1];
    CKvNetStat stat;
    ASSERT_EQ(1, m_Server.GetNetStat(nextId, stat));
    // The new connection may have been given the same number as the old one, so frames or counts
    // left behind would show up here.
    EXPECT_EQ(0, stat.m_SendBufferSize);
    EXPECT_EQ(0, stat.m_SendBufferPacket);
    ASSERT_EQ(0, kvtest::SendFrame(m_Server, nextId, frame));
    std::string got(frame.size(), '\0');
    ASSERT_TRUE(kvtest::RecvExact(next.Get(), &got[0], got.size()));
    // Only the payloads are compared, because the header's third word is stamped on the way out.
    EXPECT_EQ(kvtest::FramePayload(frame), kvtest::FramePayload(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, m_ServerEvents.CountFor(id, EventKind::Disconnect));
    // Checked in total as well as for the first id, so that an end reported under a different
    // number is caught too.
    EXPECT_EQ(1, m_ServerEvents.Count(EventKind::Disconnect));
}

}  // namespace
