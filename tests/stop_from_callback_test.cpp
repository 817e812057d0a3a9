// Stop... and Release... called from inside a callback or from Run, on both transports: they would
// wait for the very thread that runs the callback, so they refuse at once, log why, and leave the
// host working; the controlling thread stops it afterwards as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvnetprovider.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvserver.h"
#include "support/loadcheck.h"
#include "support/loopback.h"

namespace {

// The order must match KINDS in StopCaseName, which uses the value as an index.
enum class Callback { Connected, Packet, Disconnect };

struct StopCase {
    int transport;  // NET_TYPE_TCP or NET_TYPE_RUDP
    Callback callback;
};

// Ends the process if a test is still running after its time: a stop that waits for its own
// thread never returns, and the test would otherwise hang until the runner kills it.
class Watchdog {
public:
    // The thread starts during construction and checks every 20 ms whether the test is done, so a
    // normal end is delayed by little more than that.
    explicit Watchdog(int seconds)
        : m_Thread([this, seconds] {
              const auto deadline =
                  std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
              while (!m_Done.load()) {
                  if (std::chrono::steady_clock::now() > deadline) {
                      std::fprintf(stderr, "watchdog: a stop from a callback hung\n");
                      // Exits without running destructors or exit handlers, which could themselves
                      // wait for the thread that hangs. The nonzero status makes the run count as
                      // failed.
                      std::_Exit(3);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Watchdog() {
        // Must come before the join; otherwise the thread would run on to its deadline and end the
        // process.
        m_Done = true;
        m_Thread.join();
    }

private:
    // Declared before the thread, because members are initialised in this order and the thread
    // reads the flag at once.
    std::atomic<bool> m_Done{false};
    std::thread m_Thread;
};

// A server that, in one kind of callback, tries to stop and to release itself.
class StoppingServer : public CKvServer {
public:
    explicit StoppingServer(Callback when) : m_When(when) {}
    // Releases here, not only in the base class, while the overrides and the atomics they use
    // still exist.
    ~StoppingServer() override { ReleaseServer(); }

    void OnConnected(int, int) override { TryToStop(Callback::Connected); }
    void OnRecvPacket(int, CKvPacket&, int) override { TryToStop(Callback::Packet); }
    void OnDisconnect(int, int) override { TryToStop(Callback::Disconnect); }

    // -1 means not tried yet, so the 0 that the test expects can only come from a call that
    // returned.
    std::atomic<int> stopResult{-1};
    std::atomic<int> releaseResult{-1};
    std::atomic<bool> tried{false};

private:
    void TryToStop(Callback kind) {
        // Makes one attempt per server at most: later callbacks of the same kind, such as the one
        // for the second client, leave the host alone.
        if (kind != m_When || tried.load())
            return;
        stopResult = StopServer();
        releaseResult = ReleaseServer();
        // Set last, because the test waits for this flag and then reads both results.
        tried = true;
    }

    Callback m_When;
};

class ConnectingClient : public CKvClient {
public:
    // Releases while the override and its flag are still there, as the server above does.
    ~ConnectingClient() override { ReleaseClient(); }
    void OnConnected(int, int) override { connected = true; }
    std::atomic<bool> connected{false};
};

// The host's provider, through a subclass's view of the protected member.
class ProviderAccess : public CKvServer {
public:
    static CKvNetProvider* Of(CKvServer& host) {
        return static_cast<ProviderAccess&>(host).m_NetProvider;
    }
};

CKvNetProvider* ProviderOf(CKvServer& host) {
    return ProviderAccess::Of(host);
}

int Occurrences(const std::string& contents, const std::string& text) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches would count as
    // well; the refusal texts used here can't overlap themselves.
    for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1))
        ++n;
    return n;
}

class StopFromCallback : public testing::TestWithParam<StopCase> {};

TEST_P(StopFromCallback, IsRefusedAtOnceAndTheHostStopsLaterAsUsual) {
    const StopCase c = GetParam();
    // Declared first and so destroyed last: a hang in the destructors of the hosts below is caught
    // too.
    Watchdog watchdog(60);
    const std::string refusal = "stop from a callback refused";
    testing::internal::CaptureStdout();  // every log line is printed there too
    StoppingServer server(c.callback);
    ConnectingClient client;
    ASSERT_EQ(1, server.InitServer(c.transport));
    ASSERT_EQ(1, client.InitClient(c.transport));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    // The start asked for port 0, so the system chose the port and it has to be read back.
    const int port = server.GetListenPort();
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    ASSERT_EQ(1, client.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.connected.load(); }));
    CKvPacket packet;
    packet.SetType(10, true);
    packet.Write(12345);
    // Sent in all cases, though it triggers the attempt only in the Packet case; the other kinds
    // ignore it.
    ASSERT_EQ(0, client.SendPacket(id, packet, 0, 0));
    // Connecting and sending already cause the other two callbacks, but a disconnect has to be
    // brought about from the client's side.
    if (c.callback == Callback::Disconnect) {
        ASSERT_TRUE(kvtest::WaitUntil([&] { return server.GetStart() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the packet first
        client.Disconnect(id, 0);
    }

    // The attempt runs on another thread, so the results may be read only after this wait.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.tried.load(); }, 10000));
    EXPECT_EQ(0, server.stopResult.load());
    EXPECT_EQ(0, server.releaseResult.load());
    // A refusal must leave no trace: the host still counts as started, although both Stop and
    // Release were called.
    EXPECT_EQ(1, server.GetStart()) << "a refused stop changed the host";
    // Two refusals, one logged for StopServer and one for ReleaseServer. Reading the output also
    // ends the capture, so later lines are not counted.
    EXPECT_EQ(2, Occurrences(testing::internal::GetCapturedStdout(), refusal));

    // Still serving: a second connection is made and reported.
    ConnectingClient second;
    ASSERT_EQ(1, second.InitClient(c.transport));
    ASSERT_EQ(1, second.StartClient());
    int secondId = -1;
    ASSERT_EQ(1, second.ConnectServer(const_cast<char*>("127.0.0.1"), port, secondId, 0));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return second.connected.load(); }));

    EXPECT_EQ(1, second.StopClient());
    EXPECT_EQ(1, client.StopClient());
    // The same two calls that returned 0 in the callback return 1 from the controlling thread.
    EXPECT_EQ(1, server.StopServer());
    // The destructor calls this once more, so a second release has to be harmless.
    EXPECT_EQ(1, server.ReleaseServer());
}

std::string StopCaseName(const testing::TestParamInfo<StopCase>& info) {
    // Indexed by the value of Callback: TCP with Packet, value 1, gives TcpOnRecvPacket.
    static const char* const KINDS[] = {"OnConnected", "OnRecvPacket", "OnDisconnect"};
    return std::string(info.param.transport == NET_TYPE_TCP ? "Tcp" : "Rudp") +
           KINDS[static_cast<int>(info.param.callback)];
}

INSTANTIATE_TEST_SUITE_P(EachTransportAndCallback, StopFromCallback,
                         testing::Values(StopCase{NET_TYPE_TCP, Callback::Connected},
                                         StopCase{NET_TYPE_TCP, Callback::Packet},
                                         StopCase{NET_TYPE_TCP, Callback::Disconnect},
                                         StopCase{NET_TYPE_RUDP, Callback::Connected},
                                         StopCase{NET_TYPE_RUDP, Callback::Packet},
                                         StopCase{NET_TYPE_RUDP, Callback::Disconnect}),
                         StopCaseName);

// Run, on the host's own thread, is refused in the same way: Stop... would wait for that thread.
class StoppingFromRun : public CKvServer {
public:
    ~StoppingFromRun() override { ReleaseServer(); }
    // Goes through three stages: wait for the test's signal, try to stop and release, then idle
    // until the real stop.
    int Run(int) override {
        // Also watches m_Stop, so a host stopped before the signal, for instance after a failed
        // assertion, can still leave Run.
        while (!go.load() && !m_Stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait may have ended through m_Stop alone, and then no attempt is made.
        if (go.load()) {
            stopResult = StopServer();
            releaseResult = ReleaseServer();
            tried = true;
        }
        // Keeps the host's thread alive after the refusal, so the test checks a host that is still
        // running and then stops it from outside.
        while (!m_Stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    std::atomic<bool> go{false};
    std::atomic<int> stopResult{-1};
    std::atomic<int> releaseResult{-1};
    std::atomic<bool> tried{false};
};

class StopFromRun : public testing::TestWithParam<int> {};

TEST_P(StopFromRun, IsRefusedAtOnceAndTheHostStopsLaterAsUsual) {
    Watchdog watchdog(60);
    testing::internal::CaptureStdout();
    StoppingFromRun server;
    ASSERT_EQ(1, server.InitServer(GetParam()));
    // Run is called on the host's own thread, which is enabled here ahead of the start.
    ASSERT_EQ(1, server.SetEnableThread(1));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    // Given only after StartServerAt has returned, so the attempt meets a fully started host.
    server.go = true;
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.tried.load(); }, 10000));
    EXPECT_EQ(0, server.stopResult.load());
    EXPECT_EQ(0, server.releaseResult.load());
    EXPECT_EQ(1, server.GetStart()) << "a refused stop changed the host";
    // The refused calls must not have closed the listening port either.
    EXPECT_NE(0, server.GetListenPort());
    // The wording differs from the refusal in a callback, so this also shows which of the two
    // checks caught the call. Again there is one line for each call.
    EXPECT_EQ(2, Occurrences(testing::internal::GetCapturedStdout(),
                             "stop from the host's thread refused"));
    EXPECT_EQ(1, server.StopServer());
    EXPECT_EQ(1, server.ReleaseServer());
}

INSTANTIATE_TEST_SUITE_P(BothTransports, StopFromRun, testing::Values(NET_TYPE_TCP, NET_TYPE_RUDP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == NET_TYPE_TCP ? "Tcp" : "Rudp");
                         });

// A provider used without a host refuses in the same way.
class StoppingListener : public CKvNetListener {
public:
    explicit StoppingListener(CKvNetProvider& provider) : m_Provider(provider) {}
    void OnConnected(int, int) override {
        // Only the first connection makes the attempt; the result is stored before the flag that
        // the test waits for.
        if (!tried.load()) {
            stopResult = m_Provider.Stop();
            tried = true;
        }
    }
    std::atomic<int> stopResult{-1};
    std::atomic<bool> tried{false};

private:
    // Not owned. The provider belongs to the host, which the test declares before the listener and
    // which therefore outlives it.
    CKvNetProvider& m_Provider;
};

class ProviderStopFromCallback : public testing::TestWithParam<int> {};

TEST_P(ProviderStopFromCallback, ReturnsZeroOnTheProvidersOwnThread) {
    const int transport = GetParam();
    Watchdog watchdog(60);
    CKvServer host;  // makes the provider of the transport; its own callbacks are not used
    ASSERT_EQ(1, host.InitServer(transport));
    CKvNetProvider* provider = ProviderOf(host);
    StoppingListener listener(*provider);
    // Set before the start, so that even the first connection is reported to this listener.
    provider->SetListener(&listener);
    // Starts the provider directly; the host's own StartServerAt is never called in this test.
    ASSERT_EQ(1, provider->StartAt("127.0.0.1", 0));
    const int port = provider->GetListenPort();
    ConnectingClient client;
    ASSERT_EQ(1, client.InitClient(transport));
    ASSERT_EQ(1, client.StartClient());
    int id = -1;
    ASSERT_EQ(1, client.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return listener.tried.load(); }, 10000));
    EXPECT_EQ(0, listener.stopResult.load());
    EXPECT_EQ(1, client.StopClient());
    // Started directly, the provider is also stopped directly, on the controlling thread and
    // before the listener goes out of scope.
    EXPECT_EQ(1, provider->Stop());
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ProviderStopFromCallback,
                         testing::Values(NET_TYPE_TCP, NET_TYPE_RUDP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == NET_TYPE_TCP ? "Tcp" : "Rudp");
                         });

}  // namespace
