// The TCP provider with many connections: more than one fixed-size select set's worth, the
// table's limit of 512, descriptors above 1023, and an accept loop that survives refusals and
// running out of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvtcpprovider.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::EventKind;
using kvtest::MakeFrame;
using kvtest::RecordingListener;

char* Loopback() {
    return const_cast<char*>("127.0.0.1");
}

class ManyConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kvtest::RaiseDescriptorLimit() < 2200)
            GTEST_SKIP() << "needs a descriptor limit of at least 2200";
        m_Server.SetListener(&m_ServerEvents);
        m_Port = kvtest::StartOnFreePort(m_Server);
        ASSERT_NE(0, m_Port);
    }

    RecordingListener m_ServerEvents;
    CKvTcpProvider m_Server;
    int m_Port = 0;
};

TEST_F(ManyConnectionsTest, ServesFourHundredConnectionsWithDescriptorsAbove1023) {
    // Push the connections' descriptors past what a select set could hold.
    std::vector<kvtest::Fd> fillers;
    while (fillers.empty() || fillers.back().Get() < 1100)
        fillers.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));

    m_ServerEvents.onFrame = [&](int id, const unsigned char* data, int length) {
        kvtest::SendFrame(m_Server, id, std::string(reinterpret_cast<const char*>(data), length));
    };
    RecordingListener clientEvents;
    CKvTcpProvider client;
    client.SetListener(&clientEvents);
    ASSERT_EQ(1, client.Start(0));

    constexpr int COUNT = 400;
    std::vector<int> ids(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(1, client.Connect(Loopback(), m_Port, ids[i], 1)) << i;
        if (i % 8 == 7) {
            ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, i + 1));
        }
    }
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, COUNT, 15000));
    EXPECT_GT(ids.back(), 1023);

    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(0, kvtest::SendFrame(client, ids[i], MakeFrame(i, "n" + std::to_string(i))));
    ASSERT_TRUE(clientEvents.WaitCount(EventKind::Received, COUNT, 15000));
    for (int i = 0; i < COUNT; ++i) {
        const std::vector<kvtest::TcpEvent> events = clientEvents.EventsFor(ids[i]);
        ASSERT_EQ(1u, events.size()) << i;
        EXPECT_EQ(i, kvtest::FrameInt(events[0].frame, 4));
        EXPECT_EQ("n" + std::to_string(i), kvtest::FramePayload(events[0].frame));
    }
    EXPECT_EQ(COUNT, m_ServerEvents.Count(EventKind::Received));
    client.Stop();
}

TEST_F(ManyConnectionsTest, RefusesThe513thAndKeepsAcceptingOnceTheCountDrops) {
    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < MAX_TCP_CONNECTIONS; ++i) {
        peers.push_back(kvtest::ConnectTo("127.0.0.1", m_Port));
        ASSERT_TRUE(peers.back().Valid()) << i;
        // A tight connect loop outruns any accept thread on loopback; with the listening
        // backlog of 10 the system would then drop handshakes and retry after a second.
        if (i % 8 == 7) {
            ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, i + 1));
        }
    }
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, MAX_TCP_CONNECTIONS, 15000));

    testing::internal::CaptureStdout();
    kvtest::Fd refused = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(refused.Valid());  // the system completes the handshake; the provider closes it
    EXPECT_TRUE(kvtest::WaitPeerClosed(refused.Get()));
    kvtest::Fd refusedAgain = kvtest::ConnectTo("127.0.0.1", m_Port);
    EXPECT_TRUE(kvtest::WaitPeerClosed(refusedAgain.Get()));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, output.find("connect count limit to 512"));
    EXPECT_EQ(MAX_TCP_CONNECTIONS, m_ServerEvents.Count(EventKind::Connected));

    peers.front().Reset();
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Disconnect, 1));
    kvtest::Fd admitted = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, MAX_TCP_CONNECTIONS + 1));
    ASSERT_TRUE(kvtest::SendAll(admitted.Get(), MakeFrame(5, "admitted")));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));
    EXPECT_EQ("admitted", kvtest::FramePayload(m_ServerEvents.Events().back().frame));
}

TEST_F(ManyConnectionsTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
    // One connection first, so that everything the threads set up lazily is in place.
    kvtest::Fd first = kvtest::ConnectTo("127.0.0.1", m_Port);
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 1));
    ASSERT_TRUE(kvtest::SendAll(first.Get(), MakeFrame(1, "warm")));
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 1));

    testing::internal::CaptureStdout();
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 32;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    // Every descriptor but one is taken; the client socket gets that one, accept finds none.
    std::vector<kvtest::Fd> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.emplace_back(fd);
    }
    fillers.pop_back();
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", m_Port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fillers.clear();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(peer.Valid());
    EXPECT_NE(std::string::npos, output.find("accept fail")) << output;
    ASSERT_TRUE(m_ServerEvents.WaitCount(EventKind::Connected, 2));
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), MakeFrame(1, "later")));
    EXPECT_TRUE(m_ServerEvents.WaitCount(EventKind::Received, 2));
}

// Peers that connect and leave at once, many at a time, against a small limit: some send a frame,
// some reset, some are disconnected by the server as they arrive, and the system hands their
// socket numbers to the next ones. Every connection's events keep their order (connected, frames,
// one end), and once they are gone the limit admits as many as before.
TEST(TcpConnectionChurn, EventsKeepTheirOrderAndTheLimitIsWholeAgainAfterwards) {
    constexpr int LIMIT = 16;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 400;
    std::mutex mutex;
    std::vector<std::pair<char, int>> log;  // in callback order: C, R, D (end), X (Disconnect)
    std::atomic<int> serial{0};
    std::atomic<bool> churning{true};
    RecordingListener events;
    CKvTcpProvider server;
    events.onConnected = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        log.emplace_back('C', id);
        if (churning && ++serial % 5 == 0) {
            server.Disconnect(id, 0);
            log.emplace_back('X', id);
        }
    };
    events.onFrame = [&](int id, const unsigned char*, int) {
        std::lock_guard<std::mutex> lock(mutex);
        log.emplace_back('R', id);
    };
    events.onDisconnect = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        log.emplace_back('D', id);
    };
    server.SetListener(&events);
    ASSERT_EQ(1, server.SetMaxConnections(LIMIT));
    testing::internal::CaptureStdout();
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    std::vector<std::thread> peers;
    for (int t = 0; t < THREADS; ++t) {
        peers.emplace_back([port, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            for (int round = 0; round < ROUNDS; ++round) {
                kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
                if (!peer.Valid())
                    continue;
                const unsigned how = random() % 4;
                if (how != 0)
                    kvtest::SendAll(peer.Get(), MakeFrame(round, "churn"));
                if (how == 1) {
                    linger reset = {1, 0};
                    setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                }
                if (how == 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            }
        });
    }
    for (std::thread& peer : peers)
        peer.join();
    // Quiet: every connection that was admitted has ended.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            std::map<int, bool> open;
            for (const auto& entry : log) {
                if (entry.first == 'C')
                    open[entry.second] = true;
                else if (entry.first == 'D' || entry.first == 'X')
                    open[entry.second] = false;
            }
            for (const auto& entry : open)
                if (entry.second)
                    return false;
            return true;
        },
        15000))
        << "a connection was never ended";
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::map<int, char> state;  // last event per id
        for (size_t i = 0; i < log.size(); ++i) {
            const char kind = log[i].first;
            const int id = log[i].second;
            const char before = state.count(id) ? state[id] : 'D';
            const bool open = before == 'C' || before == 'R';
            if (kind == 'C')
                EXPECT_FALSE(open) << "event " << i << ": id " << id << " connected twice";
            else
                EXPECT_TRUE(open) << "event " << i << ": " << kind << " for id " << id
                                  << " after its end";
            state[id] = kind;
        }
    }

    churning = false;
    // The limit is whole again: LIMIT fresh peers are admitted, the next one is refused.
    const int connectedBefore = events.Count(EventKind::Connected);
    std::vector<kvtest::Fd> fresh;
    for (int i = 0; i < LIMIT; ++i)
        fresh.push_back(kvtest::ConnectTo("127.0.0.1", port));
    EXPECT_TRUE(events.WaitCount(EventKind::Connected, connectedBefore + LIMIT))
        << events.Count(EventKind::Connected) - connectedBefore << " of " << LIMIT << " admitted";
    kvtest::Fd refused = kvtest::ConnectTo("127.0.0.1", port);
    EXPECT_TRUE(kvtest::WaitPeerClosed(refused.Get()));
    testing::internal::GetCapturedStdout();
    server.Stop();
}

// A stop with connections open, then a new start: the limit admits as many as before.
TEST(TcpConnectionLimit, AStopWithConnectionsOpenLeavesTheWholeLimitToTheNextStart) {
    constexpr int LIMIT = 4;
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    ASSERT_EQ(1, server.SetMaxConnections(LIMIT));
    for (int run = 0; run < 2; ++run) {
        const int port = kvtest::StartOnFreePort(server);
        ASSERT_NE(0, port);
        const int before = events.Count(EventKind::Connected);
        std::vector<kvtest::Fd> peers;
        for (int i = 0; i < LIMIT; ++i) {
            peers.push_back(kvtest::ConnectTo("127.0.0.1", port));
            ASSERT_TRUE(events.WaitCount(EventKind::Connected, before + i + 1))
                << "start " << run + 1 << ", connection " << i + 1 << " of " << LIMIT;
        }
        testing::internal::CaptureStdout();  // the refusal's line
        kvtest::Fd refused = kvtest::ConnectTo("127.0.0.1", port);
        const bool closed = kvtest::WaitPeerClosed(refused.Get());
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(closed) << "start " << run + 1 << ": one more is refused";
        EXPECT_EQ(before + LIMIT, events.Count(EventKind::Connected));
        ASSERT_EQ(1, server.Stop());  // with LIMIT connections open
    }
}

// Threads that send to connections (one id, or all of them) while others come and go: every
// send finds its connection or is refused, and the table is never read while it changes.
TEST(TcpConnectionChurn, SendsFromOtherThreadsMeetConnectionsComingAndGoing) {
    constexpr int SENDERS = 4;
    constexpr int CHURNERS = 2;
    constexpr long long CHURN_MS = 1500;
    std::mutex mutex;
    std::vector<int> live;  // ids between their OnConnected and OnDisconnect
    std::map<int, int> opened, ended;
    RecordingListener events;
    CKvTcpProvider server;
    events.onConnected = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        live.push_back(id);
        ++opened[id];
    };
    events.onDisconnect = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        live.erase(std::remove(live.begin(), live.end(), id), live.end());
        ++ended[id];
    };
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    testing::internal::CaptureStdout();  // a line for each send to an id that has gone
    std::atomic<bool> churning{true};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < CHURNERS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            const long long end = kvtest::NowMs() + CHURN_MS;
            while (kvtest::NowMs() < end) {
                kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
                if (random() % 2 == 0) {
                    linger reset = {1, 0};
                    setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            }
        });
    }
    for (int t = 0; t < SENDERS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 100));
            const std::string frame = MakeFrame(t, "to whoever is there");
            while (churning) {
                int id = -1;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!live.empty())
                        id = live[random() % live.size()];
                }
                // Every eighth send goes to all connections.
                if (random() % 8 == 0)
                    id = -1;
                taken += kvtest::SendFrame(server, id, frame) == 0 ? 1 : 0;
            }
        });
    }
    for (int t = 0; t < CHURNERS; ++t)
        threads[static_cast<size_t>(t)].join();
    churning = false;
    for (size_t t = CHURNERS; t < threads.size(); ++t)
        threads[t].join();
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(kvtest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return live.empty();
    })) << "a connection never ended";
    server.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    // Socket numbers come back, so the connections are counted, not the ids.
    int connections = 0;
    for (const auto& entry : opened)
        connections += entry.second;
    EXPECT_GT(connections, 10) << "too little churn to mean anything";
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(opened, ended) << "each connection ends once";
}

}  // namespace

namespace hostile {

// Payload of frame `index` from peer `serial`: says both, and a filler that depends on them.
std::string PeerPayload(int serial, int index, int size) {
    std::string payload = std::to_string(serial) + ":" + std::to_string(index) + ":";
    for (int i = static_cast<int>(payload.size()); i < size; ++i)
        payload += static_cast<char>('a' + (serial * 7 + index * 3 + i) % 26);
    return payload;
}

bool ParsePayload(const std::string& payload, int& serial, int& index) {
    return std::sscanf(payload.c_str(), "%d:%d:", &serial, &index) == 2;
}

// Frames parsed from the bytes a peer has read so far; the rest stays in `bytes`.
std::vector<std::string> TakeFrames(std::string& bytes) {
    std::vector<std::string> frames;
    while (bytes.size() >= 4) {
        int32_t length = 0;
        std::memcpy(&length, bytes.data(), 4);
        if (length < 12 || static_cast<size_t>(length) > bytes.size())
            break;
        frames.push_back(bytes.substr(0, static_cast<size_t>(length)));
        bytes.erase(0, static_cast<size_t>(length));
    }
    return frames;
}

struct Connection {
    int id = -1;
    int serial = -1;      // the peer's, from its first frame
    int nextIndex = 0;    // the frame expected next
    bool cut = false;     // Disconnect or DisconnectLater returned on the I/O thread
    int cutBy = 0;        // 1 Disconnect, 2 DisconnectLater
    bool appCut = false;  // ... on an application thread: a callback begun before may finish
    bool ended = false;   // OnDisconnect came
};

}  // namespace hostile

// Peers that trickle, reset while the server echoes, half-close, stop reading or read to the
// end; application threads that send, broadcast, disconnect and close later meanwhile, and the
// echoing callback that does both too. Every frame reaches the server once, in order, intact;
// nothing comes for a connection once a callback's Disconnect or DisconnectLater returns; every
// other connection ends once; echoes reach the reading peers in order; and once the provider
// has stopped, every buffer it took is back in the pools.
class HostileChurn : public testing::TestWithParam<bool> {};

TEST_P(HostileChurn, PeersAndEndsFromEveryThreadLeaveNothingBehind) {
    using hostile::Connection;
    const bool stopWhileBusy = GetParam();
    constexpr int PEER_THREADS = 3;
    constexpr int APP_THREADS = 3;
    constexpr long long CHURN_MS = 2000;
    const size_t objectsBefore = CKvBuffer::s_alloc.GetUsedCount();
    const size_t blocksBefore =
        CKvBuffer::s_allocdata1k.GetUsedCount() + CKvBuffer::s_allocdata4k.GetUsedCount() +
        CKvBuffer::s_allocdata16k.GetUsedCount() + CKvBuffer::s_allocdata64k.GetUsedCount();

    std::mutex mutex;
    std::vector<Connection> connections;  // every connection ever opened, in order
    std::map<int, size_t> current;        // id -> its connection's index, until it ends
    std::vector<std::string> faults;
    std::mt19937 ioRandom(7);  // the I/O thread's
    CKvTcpProvider server;
    RecordingListener events;
    std::atomic<bool> stopped{false};
    auto fault = [&](const std::string& text) {
        if (stopped)
            faults.push_back("a callback after Stop returned");
        if (faults.size() < 20)
            faults.push_back(text);
    };
    events.onConnected = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            fault("OnConnected after Stop returned");
        if (current.count(id) != 0 && !connections[current[id]].cut &&
            !connections[current[id]].appCut)
            fault("OnConnected for a live id " + std::to_string(id));
        current[id] = connections.size();
        connections.push_back(Connection{});
        connections.back().id = id;
    };
    events.onFrame = [&](int id, const unsigned char* data, int length) {
        const std::string frame(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        int action = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped)
                fault("OnRecvice after Stop returned");
            auto it = current.find(id);
            if (it == current.end() || connections[it->second].cut) {
                fault(std::string("OnRecvice after ") +
                      (it == current.end()                  ? "the end"
                       : connections[it->second].cutBy == 1 ? "Disconnect"
                                                            : "DisconnectLater") +
                      " of " + std::to_string(id));
                return;
            }
            Connection& c = connections[it->second];
            int serial = -1, index = -1;
            const std::string payload = kvtest::FramePayload(frame);
            if (!hostile::ParsePayload(payload, serial, index) ||
                (c.serial >= 0 && serial != c.serial) || index != c.nextIndex ||
                payload != hostile::PeerPayload(serial, index, static_cast<int>(payload.size())))
                fault("frame out of order or damaged on " + std::to_string(id) + ": " +
                      payload.substr(0, 24) + " expected index " + std::to_string(c.nextIndex));
            c.serial = serial;
            c.nextIndex = index + 1;
            const unsigned roll = ioRandom() % 100;
            action = roll < 2 ? 1 : roll < 4 ? 2 : 0;
            c.cut = action != 0;
            c.cutBy = action;
        }
        if (action == 1)
            server.Disconnect(id, 0);
        else if (action == 2)
            server.DisconnectLater(id);
        else
            kvtest::SendFrame(server, id, MakeFrame(1, kvtest::FramePayload(frame)));
    };
    events.onDisconnect = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            fault("OnDisconnect after Stop returned");
        auto it = current.find(id);
        if (it == current.end()) {
            fault("OnDisconnect for no connection: " + std::to_string(id));
            return;
        }
        Connection& c = connections[it->second];
        if (c.cut)
            fault(std::string("OnDisconnect after ") +
                  (c.cutBy == 1 ? "Disconnect" : "DisconnectLater") + " of " + std::to_string(id));
        c.ended = true;
        current.erase(it);
    };
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    testing::internal::CaptureStdout();
    std::atomic<int> serials{0};
    std::atomic<int> echoedInOrder{0}, echoFaults{0}, readers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < PEER_THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            const long long end = kvtest::NowMs() + CHURN_MS;
            while (kvtest::NowMs() < end) {
                const int serial = serials++;
                kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
                if (!peer.Valid()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const int mode = static_cast<int>(random() % 5);
                if (mode == 3) {
                    const int small = 4096;  // stops reading: the server's queue backs up
                    setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
                }
                const int frames = static_cast<int>(random() % 40) + 1;
                std::string bytes;
                for (int i = 0; i < frames; ++i)
                    bytes += MakeFrame(
                        3, hostile::PeerPayload(serial, i, static_cast<int>(random() % 1500) + 12));
                // Trickles the first pieces, the rest in one write.
                size_t at = 0;
                for (int piece = 0; piece < 5 && at < bytes.size(); ++piece) {
                    const size_t n = std::min<size_t>(random() % 7 + 1, bytes.size() - at);
                    kvtest::SendAll(peer.Get(), bytes.data() + at, n);
                    at += n;
                }
                kvtest::SendAll(peer.Get(), bytes.data() + at, bytes.size() - at);
                const linger hard = {1, 0};
                switch (mode) {
                    case 0:  // resets while the server echoes
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                        setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
                        break;
                    case 1:  // closes at once, unread echoes draw a reset
                        break;
                    case 2:  // half-closes, then reads to the server's end
                        shutdown(peer.Get(), SHUT_WR);
                        kvtest::WaitPeerClosed(peer.Get(), 3000);
                        break;
                    case 3:  // never reads
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
                        break;
                    default: {  // reads the echoes in order, then closes
                        ++readers;
                        std::string got;
                        int next = 0;
                        const long long until = kvtest::NowMs() + 3000;
                        while (next < frames && kvtest::NowMs() < until) {
                            char chunk[4096];
                            pollfd p = {peer.Get(), POLLIN, 0};
                            if (poll(&p, 1, 50) <= 0)
                                continue;
                            const ssize_t n = recv(peer.Get(), chunk, sizeof(chunk), 0);
                            if (n <= 0)
                                break;  // the application ended it
                            got.append(chunk, static_cast<size_t>(n));
                            for (const std::string& f : hostile::TakeFrames(got)) {
                                if (kvtest::FrameInt(f, 4) != 1)
                                    continue;  // an application thread's frame
                                int s = -1, index = -1;
                                const std::string payload = kvtest::FramePayload(f);
                                const bool intact =
                                    hostile::ParsePayload(payload, s, index) && s == serial &&
                                    index == next &&
                                    payload == hostile::PeerPayload(
                                                   s, index, static_cast<int>(payload.size()));
                                echoFaults += intact ? 0 : 1;
                                ++next;
                            }
                        }
                        echoedInOrder += next;
                        break;
                    }
                }
            }
        });
    }
    std::atomic<bool> churning{true};
    for (int t = 0; t < APP_THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 100));
            const std::string frame = MakeFrame(2, std::string(random() % 3000 + 12, 'x'));
            while (churning) {
                const unsigned roll = random() % 1000;
                if (roll >= 6) {
                    int id = -1;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (!current.empty()) {
                            auto it = current.begin();
                            std::advance(it, static_cast<long>(random() % current.size()));
                            id = it->first;
                        }
                    }
                    kvtest::SendFrame(server, roll < 100 ? -1 : id, frame);
                    continue;
                }
                // Held across the call, so that the id still names the connection picked (the
                // provider makes no callback under its own lock but OnSend, which takes none).
                // Only one not cut yet: a second Disconnect of a number may meet the next
                // connection that gets it, whose OnConnected has begun.
                std::lock_guard<std::mutex> lock(mutex);
                if (current.empty())
                    continue;
                auto it = current.begin();
                std::advance(it, static_cast<long>(random() % current.size()));
                if (connections[it->second].cut || connections[it->second].appCut)
                    continue;
                if (roll < 3)
                    server.Disconnect(it->first, 0);
                else
                    server.DisconnectLater(it->first);
                connections[it->second].appCut = true;
            }
        });
    }
    if (stopWhileBusy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(CHURN_MS / 2));
        // On a thread of its own, whose end gives back what its cache holds of the records'
        // buffers, so that the pools' figures show only what is really kept.
        std::thread([&] { server.Stop(); }).join();
        stopped = true;
    }
    for (int t = 0; t < PEER_THREADS; ++t)
        threads[static_cast<size_t>(t)].join();
    churning = false;
    for (size_t t = PEER_THREADS; t < threads.size(); ++t)
        threads[t].join();

    // Connections that no callback cut end on their own: every peer has closed.
    const bool allEnded = stopWhileBusy || kvtest::WaitUntil(
                                               [&] {
                                                   std::lock_guard<std::mutex> lock(mutex);
                                                   for (const auto& entry : current)
                                                       if (!connections[entry.second].cut &&
                                                           !connections[entry.second].appCut)
                                                           return false;
                                                   return true;
                                               },
                                               20000);
    std::thread([&] { server.Stop(); }).join();
    testing::internal::GetCapturedStdout();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(allEnded) << "a connection whose peer closed never ended";
    for (const std::string& text : faults)
        ADD_FAILURE() << text;
    EXPECT_GT(connections.size(), 100u) << "too little churn to mean anything";
    EXPECT_EQ(0, echoFaults.load());
    EXPECT_GT(echoedInOrder.load(), 0) << readers.load() << " reading peers got no echo";
    const size_t blocksAfter =
        CKvBuffer::s_allocdata1k.GetUsedCount() + CKvBuffer::s_allocdata4k.GetUsedCount() +
        CKvBuffer::s_allocdata16k.GetUsedCount() + CKvBuffer::s_allocdata64k.GetUsedCount();
    EXPECT_EQ(objectsBefore, CKvBuffer::s_alloc.GetUsedCount()) << "buffer objects kept";
    EXPECT_EQ(blocksBefore, blocksAfter) << "data blocks kept";
}

INSTANTIATE_TEST_SUITE_P(TcpConnectionChurn, HostileChurn, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "StopWhileBusy" : "ToTheEnd";
                         });
