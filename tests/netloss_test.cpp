// Real packet loss: two network namespaces joined by a veth pair, both made and removed by the
// test, with nftables dropping a share of the packets in the input hook of each namespace (a
// drop in the output hook would make the sender's own send fail, which is not loss). A server
// and a client run as child processes, one in each namespace; the client sends frames, the
// server echoes each one, and both check every frame for its place and its checksum.
//
// Root only: it makes namespaces and interfaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvnetoption.h"
#include "kvnetlib/kvserver.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

using kvtest::Figure;

constexpr int RUDP = 0;
constexpr int TCP = 1;

// Every name and address the test uses. The addresses exist only inside the two namespaces;
// the names carry the process id so that runs in parallel do not meet.
struct LossNetwork {
    std::string serverNamespace = "kvloss-s-" + std::to_string(getpid());
    std::string clientNamespace = "kvloss-c-" + std::to_string(getpid());
    std::string serverLink = "kvls" + std::to_string(getpid() % 100000);
    std::string clientLink = "kvlc" + std::to_string(getpid() % 100000);
    const char* serverAddress = "10.231.0.1";
    const char* clientAddress = "10.231.0.2";
    const char* prefix = "/24";
    static constexpr int SERVER_PORT = 7231;
};

const auto Run = kvtest::RunShell;

const auto Capture = kvtest::ShellOutput;

// Makes the namespaces, the link and the loss rules; removes them again on destruction.
class ScopedLossNetwork {
public:
    ScopedLossNetwork(const LossNetwork& net, int lossPercent) : m_Net(net) {
        const std::string s = "ip -n " + net.serverNamespace + " ";
        const std::string c = "ip -n " + net.clientNamespace + " ";
        const char* rule =
            "add table inet kvloss; add chain inet kvloss input { type filter hook "
            "input priority 0; policy accept; }; add rule inet kvloss input "
            "numgen random mod 100 < %d counter drop";
        char nft[320];
        std::snprintf(nft, sizeof(nft), rule, lossPercent);
        m_Ok =
            Run("ip netns add " + net.serverNamespace) == 0 &&
            Run("ip netns add " + net.clientNamespace) == 0 &&
            Run("ip link add " + net.serverLink + " netns " + net.serverNamespace +
                " type veth peer name " + net.clientLink + " netns " + net.clientNamespace) == 0 &&
            Run(s + "addr add " + net.serverAddress + net.prefix + " dev " + net.serverLink) == 0 &&
            Run(c + "addr add " + net.clientAddress + net.prefix + " dev " + net.clientLink) == 0 &&
            Run(s + "link set " + net.serverLink + " up") == 0 &&
            Run(c + "link set " + net.clientLink + " up") == 0 && Run(s + "link set lo up") == 0 &&
            Run(c + "link set lo up") == 0 &&
            Run("ip netns exec " + net.serverNamespace + " nft '" + nft + "'") == 0 &&
            Run("ip netns exec " + net.clientNamespace + " nft '" + nft + "'") == 0;
    }
    ~ScopedLossNetwork() {
        Run("ip netns del " + m_Net.serverNamespace);  // takes the veth pair with it
        Run("ip netns del " + m_Net.clientNamespace);
    }
    bool Ok() const { return m_Ok; }

    // Packets the rules dropped in one namespace so far.
    long long Dropped(const std::string& ns) const {
        const std::string listing =
            Capture("ip netns exec " + ns + " nft list table inet kvloss 2>/dev/null");
        const size_t at = listing.find("packets ");
        return at == std::string::npos ? -1 : std::atoll(listing.c_str() + at + 8);
    }

private:
    LossNetwork m_Net;
    bool m_Ok = false;
};

std::string MissingTool() {
    if (geteuid() != 0)
        return "needs root to make network namespaces";
    if (Run("command -v ip") != 0)
        return "needs ip (iproute2)";
    if (Run("command -v nft") != 0)
        return "needs nft (nftables)";
    return std::string();
}

bool EnterNamespace(const std::string& ns) {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// What one side saw, written by the child into a pipe.
struct Outcome {
    int64_t received = 0;
    int64_t gaps = 0;
    int64_t repeats = 0;
    int64_t corrupt = 0;
    int disconnected = 0;
    int echoRefused = 0;
    int started = 0;
    int64_t ms = 0;
};

// Echoes every frame. A TCP connection's send queue gets room for every echo of the run: an
// echo refused on the I/O thread could not be retried there, and would be lost.
class EchoServer : public kvtest::CheckingServer {
public:
    void OnConnected(int id, int flag) override {
        CKvNetOption option;
        if (GetNetOption(id, option) == 1) {
            option.m_MaxSendBufferSize = 64 << 20;
            SetNetOption(id, option);
        }
        kvtest::CheckingServer::OnConnected(id, flag);
    }
    void OnRecvice(int id, unsigned char* data, int length, int flag) override {
        kvtest::CheckingServer::OnRecvice(id, data, length, flag);
        if (Send(id, data, length, 0, 0) != 0)
            echoRefused++;
    }
    std::atomic<int> echoRefused{0};
};

class CheckingClient : public CKvClient {
public:
    void OnConnected(int, int) override { connected++; }
    void OnDisconnect(int, int) override { disconnected++; }
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        tally.Add(id, data, length);
    }
    kvtest::FrameTally tally;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
};

void WriteOutcome(int fd, const Outcome& outcome) {
    if (write(fd, &outcome, sizeof(outcome)) != static_cast<ssize_t>(sizeof(outcome)))
        _exit(3);
}

// The server child: serves until the parent closes `stopFd`, then reports what it received.
[[noreturn]] void ServerChild(const LossNetwork& net, int type, int stopFd, int resultFd) {
    Outcome outcome;
    if (EnterNamespace(net.serverNamespace)) {
        EchoServer server;
        outcome.started =
            server.InitServer(type) == 1 && server.StartServer(LossNetwork::SERVER_PORT) == 1;
        char byte;
        while (read(stopFd, &byte, 1) > 0) {
        }
        outcome.received = server.tally.Received();
        outcome.gaps = server.tally.Gaps();
        outcome.repeats = server.tally.Repeats() + server.tally.WrongIds();
        outcome.corrupt = server.tally.Corrupt();
        outcome.disconnected = server.disconnected.load();
        outcome.echoRefused = server.echoRefused.load();
        server.StopServer();
    }
    WriteOutcome(resultFd, outcome);
    _exit(0);
}

// The client child: sends `frames` frames and waits for every echo, or for the end of the
// connection, or for the time limit; then reports and waits to be killed.
[[noreturn]] void ClientChild(const LossNetwork& net, int type, int frames, int timeLimitMs,
                              int resultFd) {
    Outcome outcome;
    if (EnterNamespace(net.clientNamespace)) {
        CheckingClient client;
        outcome.started = client.InitClient(type) == 1 && client.StartClient() == 1;
        int id = -1;
        const long long start = kvtest::NowMs();
        // The server may still be starting, and connects are lost like anything else.
        bool connected = false;
        while (outcome.started && !connected && kvtest::NowMs() - start < 20000) {
            if (client.ConnectServer(const_cast<char*>(net.serverAddress), LossNetwork::SERVER_PORT,
                                     id, type == TCP ? 1 : 0) == 1) {
                connected = type == TCP ||
                            kvtest::WaitUntil([&] { return client.connected.load() > 0; }, 5000);
            }
            if (!connected) {
                client.Disconnect(id, 0);
                usleep(200000);
            }
        }
        const long long sendStart = kvtest::NowMs();
        for (int i = 0; connected && i < frames && client.disconnected.load() == 0; ++i) {
            std::string frame = kvtest::MakeCheckedFrame(0, static_cast<uint32_t>(i), 64);
            while (client.Send(id, reinterpret_cast<unsigned char*>(&frame[0]),
                               static_cast<int>(frame.size()), 0, 0) != 0 &&
                   client.disconnected.load() == 0 && kvtest::NowMs() - start < timeLimitMs)
                usleep(1000);
        }
        kvtest::WaitUntil(
            [&] { return client.tally.Received() >= frames || client.disconnected.load() > 0; },
            timeLimitMs);
        outcome.ms = kvtest::NowMs() - sendStart;
        outcome.received = client.tally.Received();
        outcome.gaps = client.tally.Gaps();
        outcome.repeats = client.tally.Repeats() + client.tally.WrongIds();
        outcome.corrupt = client.tally.Corrupt();
        outcome.disconnected = client.disconnected.load();
        // Stopping would end the server's side of the connection before the server reports;
        // the parent kills this process once the server has.
        WriteOutcome(resultFd, outcome);
        for (;;)
            pause();
    }
    WriteOutcome(resultFd, outcome);
    _exit(0);
}

bool ReadOutcome(int fd, Outcome& outcome) {
    return read(fd, &outcome, sizeof(outcome)) == static_cast<ssize_t>(sizeof(outcome));
}

struct Exchange {
    Outcome server;
    Outcome client;
    long long droppedAtServer = -1;
    long long droppedAtClient = -1;
};

// Everything up to here runs before any thread of the library exists, so the children may
// use the library after fork.
bool RunExchange(int type, int lossPercent, int frames, int timeLimitMs, Exchange& result,
                 std::string& failure) {
    LossNetwork net;
    ScopedLossNetwork network(net, lossPercent);
    if (!network.Ok()) {
        failure = "could not make the namespaces, the veth pair or the loss rules";
        return false;
    }
    int stop[2], serverResult[2], clientResult[2];
    if (pipe(stop) != 0 || pipe(serverResult) != 0 || pipe(clientResult) != 0) {
        failure = "pipe";
        return false;
    }
    // Each child keeps only its own ends: the server sees the end of `stop` only once every
    // copy of its write end is closed.
    const pid_t server = fork();
    if (server == 0) {
        for (int fd : {stop[1], serverResult[0], clientResult[0], clientResult[1]})
            close(fd);
        ServerChild(net, type, stop[0], serverResult[1]);
    }
    close(stop[0]);
    const pid_t client = fork();
    if (client == 0) {
        for (int fd : {stop[1], serverResult[0], serverResult[1], clientResult[0]})
            close(fd);
        ClientChild(net, type, frames, timeLimitMs, clientResult[1]);
    }
    close(serverResult[1]);
    close(clientResult[1]);
    const bool gotClient = ReadOutcome(clientResult[0], result.client);
    close(stop[1]);  // the client is done: the server reports
    const bool gotServer = ReadOutcome(serverResult[0], result.server);
    result.droppedAtServer = network.Dropped(net.serverNamespace);
    result.droppedAtClient = network.Dropped(net.clientNamespace);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    waitpid(server, nullptr, 0);
    close(serverResult[0]);
    close(clientResult[0]);
    if (!gotClient || !gotServer || !result.client.started || !result.server.started) {
        failure = "a child did not start or did not report";
        return false;
    }
    return true;
}

std::string Describe(const Exchange& e) {
    return "client_received=" + std::to_string(e.client.received) +
           " server_received=" + std::to_string(e.server.received) +
           " gaps=" + std::to_string(e.client.gaps + e.server.gaps) +
           " repeats=" + std::to_string(e.client.repeats + e.server.repeats) +
           " corrupt=" + std::to_string(e.client.corrupt + e.server.corrupt) +
           " disconnected=" + std::to_string(e.client.disconnected + e.server.disconnected) +
           " echo_refused=" + std::to_string(e.server.echoRefused) +
           " dropped_packets=" + std::to_string(e.droppedAtServer + e.droppedAtClient) +
           " ms=" + std::to_string(e.client.ms);
}

class NetworkLoss : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = MissingTool();
        if (!missing.empty())
            GTEST_SKIP() << "real network loss test skipped: " << missing;
    }
};

void ExpectNoGapOrReorder(const Exchange& e) {
    EXPECT_EQ(0, e.server.echoRefused);
    EXPECT_EQ(0, e.client.gaps + e.server.gaps);
    EXPECT_EQ(0, e.client.repeats + e.server.repeats);
    EXPECT_EQ(0, e.client.corrupt + e.server.corrupt);
}

TEST_F(NetworkLoss, RudpAtTenPercentDeliversEveryFrameInOrder) {
    const int frames = 10000;
    Exchange e;
    std::string failure;
    ASSERT_TRUE(RunExchange(RUDP, 10, frames, 60000, e, failure)) << failure;
    ExpectNoGapOrReorder(e);
    EXPECT_EQ(frames, e.client.received) << Describe(e);
    EXPECT_EQ(frames, e.server.received);
    EXPECT_EQ(0, e.client.disconnected + e.server.disconnected);
    EXPECT_GT(e.droppedAtServer + e.droppedAtClient, 0) << "the rules dropped nothing";
    Figure("netloss_rudp_10", "frames=" + std::to_string(frames) + " " + Describe(e));
}

TEST_F(NetworkLoss, RudpAtTwentyPercentDeliversInOrderOrDisconnects) {
    const int frames = 10000;
    Exchange e;
    std::string failure;
    ASSERT_TRUE(RunExchange(RUDP, 20, frames, 60000, e, failure)) << failure;
    ExpectNoGapOrReorder(e);
    const bool complete = e.client.received == frames && e.server.received == frames;
    const bool ended = e.client.disconnected + e.server.disconnected > 0;
    EXPECT_TRUE(complete || ended) << Describe(e);
    Figure("netloss_rudp_20", std::string(complete ? "outcome=all_arrived" : "outcome=disconnect") +
                                  " frames=" + std::to_string(frames) + " " + Describe(e));
}

TEST_F(NetworkLoss, TcpAtTenPercentDeliversEveryFrameInOrder) {
    const int frames = 10000;
    Exchange e;
    std::string failure;
    ASSERT_TRUE(RunExchange(TCP, 10, frames, 60000, e, failure)) << failure;
    ExpectNoGapOrReorder(e);
    EXPECT_EQ(frames, e.client.received) << Describe(e);
    EXPECT_EQ(frames, e.server.received);
    EXPECT_EQ(0, e.client.disconnected + e.server.disconnected);
    Figure("netloss_tcp_10", "frames=" + std::to_string(frames) + " " + Describe(e));
}

}  // namespace
