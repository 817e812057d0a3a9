// Connect time limits: an address whose handshakes are dropped (a loopback listener with a full
// backlog) or a UDP port that answers nothing ends every kind of connect within the host's
// limit, with KvError::TimedOut, instead of after the system's or ENet's retries.
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvfail.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvsocketex.h"
#include "kvnetlib/kvtcpconnector.h"
#include "support/endreasons.h"
#include "support/loopback.h"

namespace {

using kvtest::End;
using kvtest::EndClient;
using kvtest::EndServer;
using kvtest::NowMs;
using kvtest::WaitUntil;

constexpr int LIMIT_MS = 1000;
// What a connect may take beyond its limit before the test calls it unbounded; the system's
// own retries take 135 s on TCP and 31.5 s on reliable UDP.
constexpr int MARGIN_MS = 1500;
// A tick of the millisecond clock and the test's own clock may disagree by this much.
constexpr int EARLY_MS = 50;

TEST(ConnectLimitClamp, SecondsBecomeMillisecondsWithoutWrapping) {
    struct Case {
        int seconds;
        int ms;
    };
    const Case cases[] = {
        {-1, -1},
        {0, 0},
        {1, 1000},
        {CONNECT_TIMEOUT_DEFAULT_MS / 1000, CONNECT_TIMEOUT_DEFAULT_MS},
        {INT_MAX / 1000, INT_MAX / 1000 * 1000},
        {INT_MAX / 1000 + 1, INT_MAX},
        // 2^32 / 1000 s: a product taken modulo 2^32 would be 0.7 s.
        {4294967, INT_MAX},
        {4294968, INT_MAX},
        {INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, KvSecondsToMs(c.seconds)) << c.seconds << " s";
    }
}

TEST(ConnectLimitSetting, HostTakesEveryLimitFromZeroToIntMaxAndRefusesNegatives) {
    struct Case {
        int ms;
        int result;
        int kept;
    };
    const Case cases[] = {
        {0, 1, 0},
        {1, 1, 1},
        {CONNECT_TIMEOUT_DEFAULT_MS, 1, CONNECT_TIMEOUT_DEFAULT_MS},
        {INT_MAX, 1, INT_MAX},
        {-1, 0, CONNECT_TIMEOUT_DEFAULT_MS},
        {INT_MIN, 0, CONNECT_TIMEOUT_DEFAULT_MS},
    };
    for (const Case& c : cases) {
        EndClient client;
        EXPECT_EQ(CONNECT_TIMEOUT_DEFAULT_MS, client.GetConnectTimeout());
        EXPECT_EQ(c.result, client.SetConnectTimeout(c.ms)) << c.ms;
        EXPECT_EQ(c.kept, client.GetConnectTimeout()) << c.ms;
        if (c.result == 0) {
            EXPECT_EQ(KvError::OutOfRange, NetLibGetLastError());
        }
    }
}

// A loopback address whose connection requests are dropped, owned so that the test can close
// it: an attempt of old code still waiting then meets a refusal at its next retry, and the test
// ends instead of hanging.
struct BlackHole {
    BlackHole() : listener(new kvtest::FullBacklogListener) {}
    bool Ok() const { return listener->Ok(); }
    void Close() { listener.reset(); }
    std::unique_ptr<kvtest::FullBacklogListener> listener;
};

// A blocking call on a thread of its own, timed; Wait gives it `ms` to return.
class TimedCall {
public:
    explicit TimedCall(std::function<int()> call)
        : m_Thread([this, call] {
              const long long start = NowMs();
              m_Result = call();
              m_Reason = NetLibGetLastError();
              m_Took = NowMs() - start;
          }) {}
    ~TimedCall() { Join(); }
    bool Wait(int ms) {
        return WaitUntil([this] { return m_Took.load() >= 0; }, ms);
    }
    void Join() {
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }
    int Result() const { return m_Result.load(); }
    KvError Reason() const { return m_Reason.load(); }
    long long Took() const { return m_Took.load(); }

private:
    std::atomic<int> m_Result{-1};
    std::atomic<KvError> m_Reason{KvError::None};
    std::atomic<long long> m_Took{-1};
    std::thread m_Thread;
};

class TcpConnectLimit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Hole.Ok());
        ASSERT_EQ(1, m_Client.InitClient(NET_TYPE_TCP));
        ASSERT_EQ(1, m_Client.StartClient());
        // Set after the start: it holds for the connects started from then on.
        ASSERT_EQ(1, m_Client.SetConnectTimeout(LIMIT_MS));
    }
    void TearDown() override { m_Hole.Close(); }

    EndClient m_Client;
    BlackHole m_Hole;
};

TEST_F(TcpConnectLimit, ConnectInProgressEndsWithOnDisconnectWithinTheLimit) {
    int id = -1;
    const long long start = NowMs();
    ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", m_Hole.listener->Port(), id, 0));
    End end{};
    ASSERT_TRUE(m_Client.WaitEnd(end, LIMIT_MS + MARGIN_MS)) << "no OnDisconnect in time";
    EXPECT_EQ(id, end.id);
    EXPECT_EQ(KvError::TimedOut, end.reason);
    EXPECT_GE(end.atMs - start, LIMIT_MS - EARLY_MS);
    EXPECT_TRUE(m_Client.Connected().empty());
}

TEST_F(TcpConnectLimit, BlockingConnectReturnsZeroWithinTheLimit) {
    const int port = m_Hole.listener->Port();
    TimedCall call([&] {
        int id = -1;
        return m_Client.ConnectServer("127.0.0.1", port, id, 1);
    });
    const bool returned = call.Wait(LIMIT_MS + MARGIN_MS);
    m_Hole.Close();
    call.Join();
    ASSERT_TRUE(returned) << "took " << call.Took() << " ms";
    EXPECT_EQ(0, call.Result());
    EXPECT_EQ(KvError::TimedOut, call.Reason());
    EXPECT_GE(call.Took(), LIMIT_MS - EARLY_MS);
    EXPECT_TRUE(m_Client.Ends().empty());
}

TEST_F(TcpConnectLimit, ConnectsThatCompleteAreNotEndedByTheirLimit) {
    kvtest::LoopbackListener live;
    ASSERT_TRUE(live.Ok());
    ASSERT_EQ(1, m_Client.SetConnectTimeout(200));
    int blocking = -1;
    int inProgress = -1;
    ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", live.Port(), blocking, 1));
    ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", live.Port(), inProgress, 0));
    ASSERT_TRUE(WaitUntil([&] { return m_Client.Connected().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(m_Client.Ends().empty());
}

// Connects to the black hole started among connects that complete, some of them disconnected
// or closed later before their limit: each of the others ends once, timed out, about at its
// limit; the cut ones raise nothing; the completed ones stay up and keep their frames' way.
TEST_F(TcpConnectLimit, ConnectsTimingOutAmongOthersThatCompleteEndAloneAndInTime) {
    constexpr int EACH = 24;
    constexpr int SHORT_LIMIT_MS = 300;
    EndServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    ASSERT_EQ(1, m_Client.SetConnectTimeout(SHORT_LIMIT_MS));
    std::set<int> held, cut, live;
    const long long start = NowMs();
    for (int i = 0; i < EACH; ++i) {
        int id = -1;
        ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", m_Hole.listener->Port(), id, 0));
        if (i % 4 == 0) {
            EXPECT_EQ(1, m_Client.Disconnect(id, 0));
            cut.insert(id);
        } else if (i % 4 == 1) {
            EXPECT_EQ(1, m_Client.DisconnectLater(id));
            cut.insert(id);
        } else {
            held.insert(id);
        }
        ASSERT_EQ(1, m_Client.ConnectServer("127.0.0.1", server.GetListenPort(), id, 0));
        live.insert(id);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Client.Ends().size() >= held.size(); },
                          SHORT_LIMIT_MS + MARGIN_MS));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * SHORT_LIMIT_MS));
    const std::vector<End> ends = m_Client.Ends();
    std::set<int> ended;
    for (const End& end : ends) {
        EXPECT_TRUE(ended.insert(end.id).second) << "two ends for " << end.id;
        EXPECT_EQ(1u, held.count(end.id)) << "an end for a connect cut or completed: " << end.id;
        EXPECT_EQ(KvError::TimedOut, end.reason) << NetLibErrorText(end.reason);
        EXPECT_GE(end.atMs - start, SHORT_LIMIT_MS - EARLY_MS);
        EXPECT_LE(end.atMs - start, SHORT_LIMIT_MS + MARGIN_MS);
    }
    EXPECT_EQ(held, ended);
    const std::vector<int> connected = m_Client.Connected();
    EXPECT_EQ(live, std::set<int>(connected.begin(), connected.end()));
    for (int id : live) {
        CKvPacket packet(64);
        packet.SetType(1, true);
        packet << 7;
        EXPECT_EQ(0, m_Client.SendPacket(id, packet, 0, 0))
            << id << ": " << NetLibErrorText(NetLibGetLastError());
    }
    EXPECT_TRUE(WaitUntil([&] {
        int sent = 0;
        for (int id : live) {
            CKvNetStat stat;
            sent += m_Client.GetNetStat(id, stat) == 1 && stat.m_SendPackets == 1 ? 1 : 0;
        }
        return sent == EACH;
    })) << "a completed connection stopped sending";
}

// The I/O thread waits in a blocking connect made from its own callback; every other connection
// of the host waits with it, but no longer than the limit, and the host goes on afterwards.
TEST(TcpConnectLimitInCallback, BlockingConnectInOnConnectedHoldsTheHostAtMostTheLimit) {
    BlackHole hole;
    ASSERT_TRUE(hole.Ok());
    kvtest::LoopbackListener live;
    ASSERT_TRUE(live.Ok());
    const int holePort = hole.listener->Port();
    std::atomic<int> result{-1};
    std::atomic<KvError> reason{KvError::None};
    std::atomic<long long> took{-1};
    std::atomic<bool> first{true};
    EndClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.SetConnectTimeout(LIMIT_MS));
    client.m_OnConnected = [&](CKvClient& host, int) {
        if (!first.exchange(false)) {
            return;
        }
        const long long start = NowMs();
        int id = -1;
        result = host.ConnectServer("127.0.0.1", holePort, id, 1);
        reason = NetLibGetLastError();
        took = NowMs() - start;
    };
    ASSERT_EQ(1, client.StartClient());
    int firstId = -1;
    ASSERT_EQ(1, client.ConnectServer("127.0.0.1", live.Port(), firstId, 0));
    ASSERT_TRUE(WaitUntil([&] { return !first.load(); }));
    // A connect made while the callback waits is reported once the wait is over.
    const long long secondStart = NowMs();
    int secondId = -1;
    ASSERT_EQ(1, client.ConnectServer("127.0.0.1", live.Port(), secondId, 0));
    const bool reported =
        WaitUntil([&] { return client.Connected().size() == 2; }, LIMIT_MS + MARGIN_MS);
    const long long held = NowMs() - secondStart;
    hole.Close();
    ASSERT_TRUE(WaitUntil([&] { return took.load() >= 0; }, 30000));
    ASSERT_TRUE(reported) << "the host was held " << held << " ms; the connect took " << took.load()
                          << " ms, connected " << client.Connected().size();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(KvError::TimedOut, reason.load());
    EXPECT_GE(took.load(), LIMIT_MS - EARLY_MS);
    EXPECT_LE(took.load(), LIMIT_MS + MARGIN_MS);
    EXPECT_TRUE(client.Ends().empty());
}

TEST(RudpConnectLimit, ConnectToAPortThatAnswersNothingEndsWithinTheLimit) {
    kvtest::ReservedPort silent(kvtest::ReservedPort::UDP);
    ASSERT_TRUE(silent.Ok());
    EndClient client;
    // Set before the provider exists: it is handed over at the initialisation.
    ASSERT_EQ(1, client.SetConnectTimeout(LIMIT_MS));
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    const long long start = NowMs();
    ASSERT_EQ(1, client.ConnectServer("127.0.0.1", silent.Port(), id, 0));
    End end{};
    ASSERT_TRUE(client.WaitEnd(end, LIMIT_MS + MARGIN_MS)) << "no OnDisconnect in time";
    EXPECT_EQ(id, end.id);
    EXPECT_EQ(KvError::TimedOut, end.reason);
    EXPECT_GE(end.atMs - start, LIMIT_MS - EARLY_MS);
    EXPECT_TRUE(client.Connected().empty());
}

// A proxied connect waits in the caller for the SOCKS exchange, which has its own bound (the
// pause plus 4 s); a shorter host limit ends it sooner.
TEST_F(TcpConnectLimit, ProxiedConnectEndsAtTheHostLimitWhenThatIsShorter) {
    kvtest::LoopbackListener proxy;
    ASSERT_TRUE(proxy.Ok());
    // Takes the request and never answers.
    kvtest::ScriptedPeer silent(proxy, [](int fd) { kvtest::RecvUntilClosed(fd, 8000); });
    kvtest::ScopedModuleIni ini("[proxy]\nip=127.0.0.1\nport=" + std::to_string(proxy.Port()) +
                                "\n");
    ASSERT_EQ(1, m_Client.SetConnectTimeout(500));
    TimedCall call([&] {
        int id = -1;
        return m_Client.ConnectServer("127.0.0.1", TCP_PROXY_DEST_PORT, id, 1);
    });
    ASSERT_TRUE(call.Wait(500 + MARGIN_MS)) << "took " << call.Took() << " ms";
    EXPECT_EQ(0, call.Result());
    EXPECT_EQ(KvError::TimedOut, call.Reason());
    EXPECT_GE(call.Took(), 500 - EARLY_MS);
}

// The blocking framed socket's limit is in seconds; the largest ones must still wait, not wrap
// into a wait of a fraction of a second.
TEST(SocketExConnectLimit, LimitsInSecondsHoldFromOneSecondToTheLargest) {
    BlackHole hole;
    ASSERT_TRUE(hole.Ok());
    const int port = hole.listener->Port();
    {
        CKvSocketEx socket;
        TimedCall call([&] { return socket.Connect("127.0.0.1", port, 1); });
        ASSERT_TRUE(call.Wait(1000 + MARGIN_MS));
        EXPECT_EQ(0, call.Result());
        EXPECT_EQ(KvError::TimedOut, call.Reason());
        EXPECT_GE(call.Took(), 1000 - EARLY_MS);
    }
    for (int seconds : {4294967, 4294968, INT_MAX}) {
        CKvSocketEx socket;
        ASSERT_EQ(1, socket.OpenSocket());
        // Taken before the call, which owns the object from then on.
        const int fd = socket.GetSocket();
        TimedCall call([&] { return socket.Connect("127.0.0.1", port, seconds); });
        EXPECT_FALSE(call.Wait(1200)) << seconds << " s ended after " << call.Took() << " ms";
        // Shutting the socket down abandons the attempt and ends the wait at once.
        ::shutdown(fd, SHUT_RDWR);
        EXPECT_TRUE(call.Wait(2000));
    }
}

// Every call that takes a host or an address takes a string literal.
TEST(HostStrings, CallsTakingAnAddressTakeStringLiterals) {
    EndServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    EndClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    EXPECT_EQ(1, client.ConnectServer("127.0.0.1", port, id, 1));
    CKvSocketEx framed;
    EXPECT_EQ(1, framed.Connect("127.0.0.1", port, 2));
    CKvSocket plain;
    std::string ip;
    EXPECT_EQ(1, plain.GetIPbyName("127.0.0.1", ip));
    EXPECT_EQ("127.0.0.1", ip);
    EXPECT_EQ(1, plain.Connect("127.0.0.1", port));
    // The form that takes a modifiable string is still there for existing callers.
    char text[] = "127.0.0.1";
    EXPECT_EQ(1, client.ConnectServer(text, port, id, 1));
}

}  // namespace
