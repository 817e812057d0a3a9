// A client that disconnects and connects again to the same server, many times, over a link
// that loses its disconnect notices: a network namespace of the test's own, whose loopback
// drops with nftables either exactly the client's notices (ENet's DISCONNECT command) or a
// share of every packet. Every frame carries the number of the client's connection it was
// sent on and its place there; each side checks that a connection gets only its own frames,
// every one of them up to where it ended, in order.
//
// Root only: it makes a namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvrudpprovider.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

constexpr int SERVER_PORT = 7240;  // inside the test's own namespace
char SERVER_ADDRESS[] = "127.0.0.1";
constexpr int FRAMES_EACH = 200;
// The client ends each connection once this many echoes came: the rest are still on their way,
// and the server keeps sending them until it learns of the end.
constexpr int ECHOES_BEFORE_END = 30;

const auto Run = kvtest::RunShell;

const auto Capture = kvtest::ShellOutput;

std::string MissingTool() {
    if (geteuid() != 0) {
        return "needs root to make a network namespace";
    }
    for (const char* tool : {"ip", "nft"}) {
        if (Run(std::string("command -v ") + tool) != 0) {
            return std::string("needs ") + tool;
        }
    }
    return std::string();
}

// ENet's datagram, as the client sends it: a 2-byte peer id whose top bit says a 2-byte sent
// time follows, then the first command's header, whose low 4 bits are the command (4:
// DISCONNECT). A notice is the only command of its datagram.
const char* const DROP_NOTICES =
    "add rule inet kvrudpids input udp dport 7240 @th,64,8 & 0x80 == 0 "
    "@th,80,8 & 0x0f == 4 counter drop; "
    "add rule inet kvrudpids input udp dport 7240 @th,64,8 & 0x80 == 0x80 "
    "@th,96,8 & 0x0f == 4 counter drop";
const char* const DROP_TEN_PERCENT =
    "add rule inet kvrudpids input numgen random mod 100 < 10 counter drop";

// The namespace and its rules; removed again on destruction.
class LossyLoopback {
public:
    explicit LossyLoopback(const char* rules)
        : m_Namespace("kvrudpids-" + std::to_string(getpid())) {
        m_Ok = Run("ip netns add " + m_Namespace) == 0 &&
               Run("ip -n " + m_Namespace + " link set lo up") == 0 &&
               Run("ip netns exec " + m_Namespace +
                   " nft 'add table inet kvrudpids; add chain inet kvrudpids input { type "
                   "filter hook input priority 0; policy accept; }; " +
                   rules + "'") == 0;
    }
    ~LossyLoopback() { Run("ip netns del " + m_Namespace); }
    bool Ok() const { return m_Ok; }
    const std::string& Name() const { return m_Namespace; }

    // Packets the rules dropped so far.
    long long Dropped() const {
        const std::string listing =
            Capture("ip netns exec " + m_Namespace + " nft list table inet kvrudpids");
        long long total = 0;
        for (size_t at = listing.find("packets "); at != std::string::npos;
             at = listing.find("packets ", at + 1)) {
            total += std::atoll(listing.c_str() + at + 8);
        }
        return total;
    }

private:
    std::string m_Namespace;
    bool m_Ok = false;
};

// Runs `work` on a thread of its own inside the namespace: the sockets it makes belong there.
bool RunIn(const std::string& ns, const std::function<void()>& work) {
    bool entered = false;
    std::thread thread([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (entered) {
            work();
        }
    });
    thread.join();
    return entered;
}

// A frame: the 12-byte head, then the client's connection number and the frame's place.
std::vector<unsigned char> MakeFrame(uint32_t connection, uint32_t place) {
    std::vector<unsigned char> frame(20);
    const int32_t head[3] = {20, 1, 0};
    std::memcpy(frame.data(), head, sizeof(head));
    std::memcpy(frame.data() + 12, &connection, 4);
    std::memcpy(frame.data() + 16, &place, 4);
    return frame;
}

bool ReadFrame(const unsigned char* data, int length, uint32_t& connection, uint32_t& place) {
    if (length != 20) {
        return false;
    }
    std::memcpy(&connection, data + 12, 4);
    std::memcpy(&place, data + 16, 4);
    return true;
}

// What one side found wrong: frames of another connection, places skipped or repeated.
struct Faults {
    std::atomic<int> foreign{0};
    std::atomic<int> gaps{0};
    std::atomic<int> malformed{0};
};

// Echoes every frame on the connection it came from; checks that each of its connections
// gets frames of one client connection only, in order from the first.
class EchoServer : public CKvNetListener {
public:
    explicit EchoServer(CKvRudpProvider& provider) : m_Provider(provider) {}
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        uint32_t connection, place;
        if (!ReadFrame(data, length, connection, place)) {
            ++faults.malformed;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            auto seen = m_Seen.find(id);
            if (seen == m_Seen.end()) {
                seen = m_Seen.emplace(id, Seen{connection, place}).first;
                faults.gaps += place != 0;
            } else if (seen->second.connection != connection) {
                ++faults.foreign;
            } else {
                faults.gaps += place != seen->second.place + 1;
                seen->second.place = place;
            }
        }
        m_Provider.SendData(id, data, length, 0);
    }
    void OnDisconnect(int id, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Seen.erase(id);
    }
    Faults faults;

private:
    struct Seen {
        uint32_t connection;
        uint32_t place;
    };
    CKvRudpProvider& m_Provider;
    std::mutex m_Lock;
    std::map<int, Seen> m_Seen;
};

// The client's side: the connection each id was opened as, and what came back on each.
class ReconnectingClient : public CKvNetListener {
public:
    void Open(int id, uint32_t connection) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Id = id;
        m_Opened[id] = Opened{connection, 0};
    }
    // OnConnected may come before Connect has returned the id.
    void OnConnected(int id, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Connected.insert(id);
    }
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        uint32_t connection, place;
        if (!ReadFrame(data, length, connection, place)) {
            ++faults.malformed;
            return;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        auto opened = m_Opened.find(id);
        if (opened == m_Opened.end() || connection != opened->second.connection) {
            ++faults.foreign;
            return;
        }
        faults.gaps += place != opened->second.echoes;
        opened->second.echoes = place + 1;
    }
    bool Connected() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Connected.count(m_Id) != 0;
    }
    int Echoes() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return static_cast<int>(m_Opened[m_Id].echoes);
    }
    Faults faults;

private:
    struct Opened {
        uint32_t connection;
        uint32_t echoes;
    };
    std::mutex m_Lock;
    int m_Id = 0;  // the connection now open
    std::map<int, Opened> m_Opened;
    std::set<int> m_Connected;
};

struct Outcome {
    int completed = 0;  // connections that got ECHOES_BEFORE_END echoes in time
    long long dropped = 0;
    long long ms = 0;
};

// The listeners come first, so that they outlive the providers' service threads.
struct Reconnects {
    ReconnectingClient clientEvents;
    CKvRudpProvider serverProvider;
    EchoServer serverEvents{serverProvider};
    CKvRudpProvider clientProvider;

    bool Run(const LossyLoopback& link, int connections, int connectLimitMs, Outcome& outcome) {
        serverProvider.SetListener(&serverEvents);
        clientProvider.SetListener(&clientEvents);
        bool started = false;
        RunIn(link.Name(), [&] {
            started = serverProvider.Start(SERVER_PORT) == 1 && clientProvider.Start(0) == 1;
        });
        if (!started) {
            return false;
        }
        const long long begin = kvtest::NowMs();
        for (uint32_t connection = 1; connection <= static_cast<uint32_t>(connections);
             ++connection) {
            int id = 0;
            if (clientProvider.Connect(SERVER_ADDRESS, SERVER_PORT, id, 0) != 1) {
                break;
            }
            clientEvents.Open(id, connection);
            if (!kvtest::WaitUntil([&] { return clientEvents.Connected(); }, connectLimitMs)) {
                clientProvider.Disconnect(id, 0);
                continue;
            }
            for (uint32_t place = 0; place < FRAMES_EACH; ++place) {
                std::vector<unsigned char> frame = MakeFrame(connection, place);
                clientProvider.SendData(id, frame.data(), static_cast<int>(frame.size()), 0);
            }
            outcome.completed += kvtest::WaitUntil(
                [&] { return clientEvents.Echoes() >= ECHOES_BEFORE_END; }, connectLimitMs);
            clientProvider.Disconnect(id, 0);
        }
        outcome.ms = kvtest::NowMs() - begin;
        outcome.dropped = link.Dropped();
        clientProvider.Stop();
        serverProvider.Stop();
        return true;
    }
};

class RudpReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = MissingTool();
        if (!missing.empty()) {
            GTEST_SKIP() << "reconnect test skipped: " << missing;
        }
    }

    void ExpectOnlyOwnFrames(const char* rules, int connections, int connectLimitMs,
                             const char* figure) {
        LossyLoopback link(rules);
        ASSERT_TRUE(link.Ok()) << "could not make the namespace or its rules";
        Reconnects run;
        Outcome outcome;
        ASSERT_TRUE(run.Run(link, connections, connectLimitMs, outcome));
        const Faults& client = run.clientEvents.faults;
        const Faults& server = run.serverEvents.faults;
        const std::string figures = "connections=" + std::to_string(connections) +
                                    " completed=" + std::to_string(outcome.completed) +
                                    " client_foreign=" + std::to_string(client.foreign.load()) +
                                    " client_gaps=" + std::to_string(client.gaps.load()) +
                                    " server_foreign=" + std::to_string(server.foreign.load()) +
                                    " server_gaps=" + std::to_string(server.gaps.load()) +
                                    " dropped_packets=" + std::to_string(outcome.dropped) +
                                    " ms=" + std::to_string(outcome.ms);
        EXPECT_GT(outcome.dropped, 0) << "the rules dropped nothing";
        EXPECT_EQ(0, client.foreign.load()) << figures;
        EXPECT_EQ(0, client.gaps.load()) << figures;
        EXPECT_EQ(0, server.foreign.load()) << figures;
        EXPECT_EQ(0, server.gaps.load()) << figures;
        EXPECT_EQ(0, client.malformed.load() + server.malformed.load());
        EXPECT_EQ(connections, outcome.completed) << figures;
        kvtest::Figure(figure, figures);
    }
};

TEST_F(RudpReconnect, EveryNoticeLostStillGivesEachConnectionOnlyItsOwnFrames) {
    ExpectOnlyOwnFrames(DROP_NOTICES, 50, 5000, "rudp_reconnect_notices_lost");
}

TEST_F(RudpReconnect, TenPercentLossStillGivesEachConnectionOnlyItsOwnFrames) {
    // Fewer rounds: each lost packet of a connection's start costs ENet's first time-out.
    ExpectOnlyOwnFrames(DROP_TEN_PERCENT, 30, 10000, "rudp_reconnect_ten_percent");
}

}  // namespace
