// Connects of the TCP provider that depend on Zevero.ini: through a real SOCKS 4 server
// (Debian's danted) for destination port 20987, directly for every other port.
#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvnetlib/kvtcpprovider.h"
#include "support/dante.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::EventKind;
using kvtest::MakeFrame;
using kvtest::RecordingListener;

// Drops the const of a string literal, so code given this pointer must not write through it;
// changing a literal is undefined behaviour.
char* Loopback() {
    return const_cast<char*>("127.0.0.1");
}

std::string ProxyIni(int port) {
    return "[proxy]\nip=127.0.0.1\nport=" + std::to_string(port) + "\n";
}

class TcpProxyTest : public ::testing::Test {
protected:
    // Prepares an echo server but does not start it, because only the test of the proxied route
    // needs it on the fixed port. The client is started on port 0 and is ready when a test body
    // begins.
    void SetUp() override {
        m_Server.SetListener(&m_ServerEvents);
        m_Client.SetListener(&m_ClientEvents);
        m_ServerEvents.onFrame = [&](int id, const unsigned char* data, int length) {
            kvtest::SendFrame(m_Server, id,
                              std::string(reinterpret_cast<const char*>(data), length));
        };
        ASSERT_EQ(1, m_Client.Start(0));
    }

    // The listeners are declared before the providers that get pointers to them. Members are
    // destroyed in reverse order, so both providers are gone before their listeners are.
    RecordingListener m_ServerEvents;
    RecordingListener m_ClientEvents;
    CKvTcpProvider m_Server;
    CKvTcpProvider m_Client;
};

TEST_F(TcpProxyTest, ConnectToPort20987GoesThroughProxyBlockingOrNot) {
    // The proxied route is tied to this one port, so the test cannot pick a free one and is
    // skipped when the port is in use.
    if (m_Server.Start(TCP_PROXY_DEST_PORT) != 1)
        GTEST_SKIP() << "port " << TCP_PROXY_DEST_PORT << " is taken; a proxied connect needs "
                     << "the loopback server on it";
    kvtest::DanteServer dante;
    ASSERT_TRUE(dante.Ok()) << dante.Error();
    kvtest::ScopedModuleIni ini(ProxyIni(dante.Port()));

    for (int block : {1, 0}) {
        SCOPED_TRACE(block);
        // Both passes share one client, so events are counted against this baseline: 0 before the
        // first connect, 1 before the second. It must be read before Connect, as the event comes
        // from another thread.
        const int connectedBefore = m_ClientEvents.Count(EventKind::Connected);
        int id = -1;
        const long long start = kvtest::NowMs();
        ASSERT_EQ(1, m_Client.Connect(Loopback(), TCP_PROXY_DEST_PORT, id, block));
        // The bound holds for block 0 too: a non-blocking connect through the proxy still returns
        // only after the pause.
        EXPECT_GE(kvtest::NowMs() - start, 900);  // the SOCKS client pauses before its request

        std::string ip;
        unsigned int port = 0;
        ASSERT_EQ(1, m_Client.GetPeerIp(id, ip, port));
        EXPECT_EQ(static_cast<unsigned>(dante.Port()), port);  // the socket ends at the proxy
        // The connection id is used here as the socket descriptor. Both passes expect the
        // non-blocking flag, so a blocking connect must leave it set as well.
        EXPECT_TRUE((fcntl(id, F_GETFL) & O_NONBLOCK) != 0);

        // Usable at once, and OnConnected follows from the I/O thread.
        const std::string payload = "via proxy " + std::to_string(block);
        ASSERT_EQ(0, kvtest::SendFrame(m_Client, id, MakeFrame(1, payload)));
        ASSERT_TRUE(m_ClientEvents.WaitCountFor(id, EventKind::Received, 1));
        EXPECT_EQ(payload, kvtest::FramePayload(m_ClientEvents.EventsFor(id).back().frame));
        // There is no separate wait for Connected; the check relies on it having been recorded
        // before the echo arrived. The two counts together rule out a repeated event and one
        // raised under another id.
        EXPECT_EQ(connectedBefore + 1, m_ClientEvents.Count(EventKind::Connected));
        EXPECT_EQ(1, m_ClientEvents.CountFor(id, EventKind::Connected));
    }
}

TEST_F(TcpProxyTest, ConnectToAnotherPortGoesDirectlyWhileProxyIsSet) {
    RecordingListener otherEvents;
    CKvTcpProvider other;
    other.SetListener(&otherEvents);
    const int otherPort = kvtest::StartOnFreePort(other);
    ASSERT_NE(0, otherPort);
    // A connect sent to this proxy address could not succeed, so the success below shows that the
    // proxy was bypassed.
    kvtest::ReservedPort noProxy;  // nothing listens there
    ASSERT_TRUE(noProxy.Ok());
    kvtest::ScopedModuleIni ini(ProxyIni(noProxy.Port()));

    int id = -1;
    ASSERT_EQ(1, m_Client.Connect(Loopback(), otherPort, id, 1));
    std::string ip;
    unsigned int port = 0;
    ASSERT_EQ(1, m_Client.GetPeerIp(id, ip, port));
    EXPECT_EQ(static_cast<unsigned>(otherPort), port);
    EXPECT_TRUE(otherEvents.WaitCount(EventKind::Connected, 1));
}

TEST_F(TcpProxyTest, UnreachableProxyFailsTheConnectWithNoEvent) {
    kvtest::ReservedPort noProxy;
    ASSERT_TRUE(noProxy.Ok());
    kvtest::ScopedModuleIni ini(ProxyIni(noProxy.Port()));
    int id = -1;
    EXPECT_EQ(0, m_Client.Connect(Loopback(), TCP_PROXY_DEST_PORT, id, 0));
    // The absence of an event cannot be waited for, so this pause gives a stray one from the I/O
    // thread time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m_ClientEvents.Events().empty());
    EXPECT_EQ(0, m_ServerEvents.Count(EventKind::Connected));
}

}  // namespace
