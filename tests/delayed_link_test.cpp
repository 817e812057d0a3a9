// A link with real delay and loss: two network namespaces joined through a third, where a hub
// (vde_switch) and a wire filter (wirefilter, 20 ms each way) sit between two bridges, with
// nftables dropping 10 % of the packets in the input hook of each end, as in the network-loss
// test. This kernel has no netem, so the delay comes from the wire filter. Everything is made
// and removed by the test; each side of a connection makes its sockets on a thread that has
// entered its namespace.
//
// Root only, and needs vde-switch, vde-wirefilter, iproute2 and nftables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvnetoption.h"
#include "kvnetlib/kvpacket.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/recordinghosts.h"

namespace {

using kvtest::MakeFrame;
using kvtest::RecordingClient;
using kvtest::RecordingServer;

// The wire filter's command line and the round-trip check in the quality test both read this, so a
// change moves the two together.
constexpr int DELAY_MS = 20;
// The nftables rule draws a number from 0 to 99 and drops the packet when it is below this, so 10
// loses ten values in a hundred. Both ends carry the rule, so a packet and its answer both get
// through about 0.9 * 0.9 = 81 % of the time.
constexpr int LOSS_PERCENT = 10;
// Both addresses must stay in one /24: the middle namespace only bridges frames, so the ends reach
// each other as neighbours and no route is set up.
const char* const SERVER_ADDRESS = "10.233.0.1";
const char* const CLIENT_ADDRESS = "10.233.0.2";

const auto Run = kvtest::RunShell;

const auto Capture = kvtest::ShellOutput;

// Returns the reason to skip, or an empty string when the tests can run. It stops at the first
// obstacle, so a machine lacking several tools names only one of them.
std::string MissingTool() {
    if (geteuid() != 0) {
        return "needs root to make network namespaces";
    }
    for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
        if (Run(std::string("command -v ") + tool) != 0) {
            return std::string("needs ") + tool;
        }
    }
    return std::string();
}

// The namespaces, links, hub, wire filter and loss rules of one test program.
class DelayedLossyLink {
public:
    // Builds the path by running shell commands in order. A packet from server to client passes
    // vs, vsm, bridge brs, tapA, the hub, the wire filter, tapB, bridge brc, vcm and vc. The
    // bridges share no other link, so nothing can cross without the filter's delay.
    DelayedLossyLink() {
        // The process id keeps the names of programs running at once apart. Cutting it to five
        // digits bounds the interface names: "kdsm" plus five digits is 9 characters, and Linux
        // allows 15.
        const std::string tag = std::to_string(getpid() % 100000);
        m_Server = "kvdly-s-" + tag;
        m_Client = "kvdly-c-" + tag;
        m_Middle = "kvdly-m-" + tag;
        m_Dir = "/tmp/kvdly-" + tag;
        const std::string m = "ip -n " + m_Middle + " ";
        const std::string vs = "kds" + tag, vsm = "kdsm" + tag, vc = "kdc" + tag,
                          vcm = "kdcm" + tag, tapA = "kdta" + tag, tapB = "kdtb" + tag,
                          brs = "kdbs" + tag, brc = "kdbc" + tag;
        // The braces and semicolons mean something to the shell too, so the last two steps wrap
        // this text in single quotes; it must not contain one itself.
        char drop[320];
        std::snprintf(drop, sizeof(drop),
                      "add table inet kvdly; add chain inet kvdly input { type filter hook "
                      "input priority 0; policy accept; }; add rule inet kvdly input "
                      "numgen random mod 100 < %d counter drop",
                      LOSS_PERCENT);
        // The order matters: namespaces come before the links placed in them, the hub before the
        // filter that plugs into its socket, and both taps before they join a bridge. The sleep
        // gives the hub time to open that socket, and the endless sleep piped into the filter
        // keeps its standard input from ending. The loop waits up to about 50 * 0.1 = 5 s for tapB
        // but succeeds even if it never appears; the step that adds tapB to its bridge then fails
        // instead.
        const std::vector<std::string> steps = {
            "mkdir -p " + m_Dir,
            "ip netns add " + m_Server,
            "ip netns add " + m_Client,
            "ip netns add " + m_Middle,
            "ip link add " + vs + " netns " + m_Server + " type veth peer name " + vsm + " netns " +
                m_Middle,
            "ip link add " + vc + " netns " + m_Client + " type veth peer name " + vcm + " netns " +
                m_Middle,
            "ip -n " + m_Server + " addr add " + SERVER_ADDRESS + "/24 dev " + vs,
            "ip -n " + m_Client + " addr add " + CLIENT_ADDRESS + "/24 dev " + vc,
            "ip -n " + m_Server + " link set " + vs + " up",
            "ip -n " + m_Client + " link set " + vc + " up",
            m + "link set " + vsm + " up",
            m + "link set " + vcm + " up",
            "ip netns exec " + m_Middle + " vde_switch --daemon --hub --tap " + tapA + " --sock " +
                m_Dir + "/switch </dev/null",
            "sleep 0.3",
            "ip netns exec " + m_Middle + " setsid -f sh -c 'sleep infinity | wirefilter -v " +
                m_Dir + "/switch:tap://" + tapB + " -d " + std::to_string(DELAY_MS) +
                "' </dev/null",
            "for i in $(seq 50); do ip -n " + m_Middle + " link show " + tapB +
                " && break; sleep 0.1; done",
            m + "link add " + brs + " type bridge",
            m + "link add " + brc + " type bridge",
            m + "link set " + vsm + " master " + brs,
            m + "link set " + tapA + " master " + brs,
            m + "link set " + vcm + " master " + brc,
            m + "link set " + tapB + " master " + brc,
            m + "link set " + brs + " up",
            m + "link set " + brc + " up",
            m + "link set " + tapA + " up",
            m + "link set " + tapB + " up",
            "ip netns exec " + m_Server + " nft '" + drop + "'",
            "ip netns exec " + m_Client + " nft '" + drop + "'",
        };
        m_Ok = true;
        // Later steps build on earlier ones, so the first failure ends the run and its command is
        // kept for the test's message. The destructor still removes whatever was made up to there.
        for (const std::string& step : steps) {
            if (Run(step) != 0) {
                m_Failure = step;
                m_Ok = false;
                break;
            }
        }
    }
    // Works on a link built only in part as well: the results of the commands are ignored, and
    // when the middle namespace was never made the list of processes is empty. Processes go first
    // because a running one keeps its namespace alive after the name is deleted.
    ~DelayedLossyLink() {
        // Only this test's processes run in the middle namespace: the hub and the filter.
        std::istringstream pids(Capture("ip netns pids " + m_Middle + " 2>/dev/null"));
        for (int pid; pids >> pid;) {
            kill(pid, SIGTERM);
        }
        Run("sleep 0.2");
        // No link is deleted by name: veth pairs and bridges disappear with the namespaces that
        // hold them.
        for (const std::string& ns : {m_Server, m_Client, m_Middle}) {
            Run("ip netns del " + ns);
        }
        Run("rm -rf " + m_Dir);
    }
    bool Ok() const { return m_Ok; }
    const std::string& Failure() const { return m_Failure; }
    const std::string& ServerNamespace() const { return m_Server; }
    const std::string& ClientNamespace() const { return m_Client; }

private:
    std::string m_Server, m_Client, m_Middle, m_Dir, m_Failure;
    bool m_Ok = false;
};

// Runs `work` on a thread of its own inside network namespace `ns`: sockets it makes belong
// there. False when the namespace could not be entered.
bool RunIn(const std::string& ns, const std::function<void()>& work) {
    bool entered = false;
    // setns moves only the calling thread, so the caller stays in its own namespace. A socket
    // keeps the namespace it was made in, which lets other threads use it later.
    std::thread thread([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // CLONE_NEWNET makes the kernel refuse a descriptor that is not a network namespace. Once
        // the thread has entered, its membership no longer depends on the descriptor, which can be
        // closed before the work runs.
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (entered) {
            work();
        }
    });
    // The thread writes to locals of this function and of the caller through references, so it has
    // to finish before either reads them.
    thread.join();
    return entered;
}

// The parameter is the transport. Building the link is slow, so the tests of a suite share one,
// made before the first and removed after the last.
class DelayedLink : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        if (MissingTool().empty()) {
            s_Link = new DelayedLossyLink();
        }
    }
    static void TearDownTestSuite() {
        delete s_Link;
        s_Link = nullptr;
    }
    void SetUp() override {
        // This must come before s_Link is used: the pointer stays null when a tool is missing. A
        // missing tool skips the test, while a link that could not be built fails it.
        const std::string missing = MissingTool();
        if (!missing.empty()) {
            GTEST_SKIP() << "delayed link test skipped: " << missing;
        }
        ASSERT_TRUE(s_Link->Ok()) << "could not build the link: " << s_Link->Failure();
    }

    // A server in one namespace and a connected client in the other; false on failure.
    bool Connect(RecordingServer& server, RecordingClient& client, int& clientId, int& serverId) {
        const int type = GetParam();
        int port = 0;
        // Only the calls that start the hosts and connect run inside the namespaces. The port
        // doubles as the result of the server's start: it stays 0 when the namespace cannot be
        // entered or the start fails, and the client then does not try to connect.
        if (server.InitServer(type) != 1 || client.InitClient(type) != 1 ||
            !RunIn(s_Link->ServerNamespace(), [&] {
                port = server.StartServerAt(SERVER_ADDRESS, 0) == 1 ? server.GetListenPort() : 0;
            })) {
            return false;
        }
        // Connects are lost like anything else; ENet retries its own, TCP's kernel too.
        bool started = false;
        RunIn(s_Link->ClientNamespace(), [&] {
            char host[32];
            std::snprintf(host, sizeof(host), "%s", SERVER_ADDRESS);
            started = port != 0 && client.StartClient() == 1 &&
                      client.ConnectServer(host, port, clientId, 0) == 1;
        });
        // The connect is only in progress when ConnectServer returns, so both sides are watched
        // until each has recorded the connection. The 30 s leave room for several lost handshakes.
        if (!started || !kvtest::WaitUntil(
                            [&] {
                                return client.m_Record.Connected() == 1 &&
                                       server.m_Record.Connected() == 1;
                            },
                            30000)) {
            return false;
        }
        // The wait above saw exactly one connection on the server, so the first id exists and
        // belongs to this client.
        serverId = server.m_Record.ConnectedIds()[0];
        return true;
    }

    static DelayedLossyLink* s_Link;
};

DelayedLossyLink* DelayedLink::s_Link = nullptr;

std::string TransportName(const testing::TestParamInfo<int>& info) {
    return info.param == NET_TYPE_TCP ? "Tcp" : "Rudp";
}

TEST_P(DelayedLink, QualityShowsTheDelayAndTheLoss) {
    RecordingServer server;
    // The server echoes each frame, so both sides send data and have a round trip and
    // retransmissions of their own to report.
    server.m_OnFrame = [](CKvHost& host, int id, const std::string& frame) {
        kvtest::Send(host, id, frame);
    };
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(Connect(server, client, clientId, serverId));

    // Bursts of frames, each answered before the next burst: enough round trips for the
    // smoothed figures to settle, and enough packets for the loss to show.
    constexpr int BURSTS = 40;
    constexpr int PER_BURST = 10;
    for (int burst = 0; burst < BURSTS; ++burst) {
        for (int i = 0; i < PER_BURST; ++i) {
            ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(7, 200, burst * PER_BURST + i)));
        }
        // The count runs over the whole test: burst 0 waits for 10 answers, burst 39 for 400.
        // Equality is enough because nothing more is sent until it is met.
        ASSERT_TRUE(kvtest::WaitUntil(
            [&] { return client.m_Record.Frames() == (burst + 1) * PER_BURST; }, 30000))
            << "burst " << burst;
    }

    std::string figures;
    // Each host knows the connection by its own id, so the id is chosen along with the host.
    for (CKvHost* host : {static_cast<CKvHost*>(&client), static_cast<CKvHost*>(&server)}) {
        const char* side = host == &client ? "client" : "server";
        CKvNetQuality quality;
        ASSERT_EQ(1, host->GetNetQuality(host == &client ? clientId : serverId, quality)) << side;
        // Two crossings of 20 ms make 40000 us; a tenth is allowed for timer inaccuracy, so the
        // floor is 36000 us.
        EXPECT_GE(quality.m_RoundTripUs, 2 * DELAY_MS * 1000 * 9 / 10) << side;
        EXPECT_LE(quality.m_RoundTripUs, 1000000) << side;
        EXPECT_GE(quality.m_RoundTripVarUs, 0) << side;
        EXPECT_GT(quality.m_Retransmits, 0) << side;
        figures += std::string(" ") + side + "_rtt_us=" + std::to_string(quality.m_RoundTripUs) +
                   " " + side + "_rttvar_us=" + std::to_string(quality.m_RoundTripVarUs) + " " +
                   side + "_loss=" + std::to_string(quality.m_LossPer65536) + " " + side +
                   "_retransmits=" + std::to_string(quality.m_Retransmits);
    }
    // The loss is a share of 65536, so 10 % would read about 6554. It is checked on the client
    // alone; the server's value is only printed.
    CKvNetQuality quality;
    ASSERT_EQ(1, client.GetNetQuality(clientId, quality));
    EXPECT_GT(quality.m_LossPer65536, 0) << "the sender of most packets sees the loss";
    EXPECT_LE(quality.m_LossPer65536, 65536);
    kvtest::Figure(GetParam() == NET_TYPE_TCP ? "delayed_link_tcp" : "delayed_link_rudp",
                   "delay_ms=" + std::to_string(DELAY_MS) +
                       " loss_percent=" + std::to_string(LOSS_PERCENT) + figures);
}

INSTANTIATE_TEST_SUITE_P(Transports, DelayedLink, testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                         TransportName);

// A suite of its own lets this test run on RUDP alone, without repeating the quality test. It also
// builds and removes its own link through the inherited suite functions.
class DelayedRudpLink : public DelayedLink {};

// Position-like updates on one channel, unreliable and sequenced; a log on another, reliable.
TEST_P(DelayedRudpLink, UnreliableStreamKeepsFlowingWhileTheReliableOneStaysOrdered) {
    RecordingServer server;
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(Connect(server, client, clientId, serverId));

    constexpr int FRAMES = 400;
    constexpr int RELIABLE = 21;
    constexpr int UPDATE = 22;
    // Both kinds carry the same seeds, 0 to 399, on separate channels, so a reliable frame waiting
    // to be resent does not hold back the updates. The 5 ms pause spreads the sends over at least
    // 2 s, many round trips, instead of one burst.
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(RELIABLE, 100, i), 0, 0));
        ASSERT_EQ(0,
                  kvtest::Send(client, clientId, MakeFrame(UPDATE, 100, i), KV_SEND_UNRELIABLE, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Lists the seeds of one type in the order the server received them. The packet object is
    // built only to read the type, and the cast is there because its constructor takes a
    // modifiable pointer.
    auto framesOf = [&](int type) {
        std::vector<int> seeds;
        for (const kvtest::Received& received : server.m_Record.FramesCopy()) {
            CKvPacket packet(
                reinterpret_cast<unsigned char*>(const_cast<char*>(received.frame.data())),
                static_cast<int>(received.frame.size()));
            if (packet.GetType() == type) {
                seeds.push_back(kvtest::SeedOf(received.frame));
            }
        }
        return seeds;
    };
    // Only the reliable frames can be waited for by number, since a lost update never comes. Their
    // completion also marks the point at which the updates are counted.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return static_cast<int>(framesOf(RELIABLE).size()) == FRAMES; }, 60000))
        << framesOf(RELIABLE).size();
    std::vector<int> expected;
    for (int i = 0; i < FRAMES; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, framesOf(RELIABLE)) << "every reliable frame, in order";

    const std::vector<int> updates = framesOf(UPDATE);
    // With a tenth dropped, about 360 of the 400 updates should arrive. The bounds, above 200 and
    // below 400, leave wide room for chance while still showing that loss took place.
    EXPECT_LT(static_cast<int>(updates.size()), FRAMES) << "nothing of the stream was lost?";
    EXPECT_GT(static_cast<int>(updates.size()), FRAMES / 2) << "the stream stalled";
    // Gaps are allowed, repeats and steps back are not: 4 then 7 passes, 7 then 7 or 7 then 6
    // fails.
    for (size_t i = 1; i < updates.size(); ++i) {
        ASSERT_LT(updates[i - 1], updates[i]) << "a stale update was delivered after a newer one";
    }
    EXPECT_GE(updates.back(), FRAMES * 9 / 10) << "the stream stopped before its end";
    kvtest::Figure("delayed_link_unreliable",
                   "sent=" + std::to_string(FRAMES) +
                       " updates_arrived=" + std::to_string(updates.size()) +
                       " reliable_arrived=" + std::to_string(framesOf(RELIABLE).size()));
}

INSTANTIATE_TEST_SUITE_P(Rudp, DelayedRudpLink, testing::Values(NET_TYPE_RUDP), TransportName);

}  // namespace
