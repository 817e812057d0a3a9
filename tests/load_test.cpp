// Many connections, eight application threads sending frames of mixed sizes, and a server that
// checks every frame for its place in its stream and its checksum, on both transports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvnetoption.h"
#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::Figure;

constexpr int TCP = 1;
constexpr int RUDP = 0;
// The figure lines of both tests spell out "senders=8", so a change here needs those two strings
// changed as well.
constexpr int SENDERS = 8;

// Records what the library reports through its callbacks. The ids are kept in the order in which
// connections complete, which need not be the order of the ConnectServer calls, and the mutex lets
// the test read them while more arrive.
class CollectingClient : public CKvClient {
public:
    void OnConnected(int id, int) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ids.push_back(id);
    }
    void OnDisconnect(int, int) override { disconnected++; }

    // Returns a copy made under the lock, so the caller can walk it while OnConnected goes on
    // adding.
    std::vector<int> Ids() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids;
    }
    size_t IdCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids.size();
    }

    std::atomic<int> disconnected{0};

private:
    std::mutex m_Mutex;
    std::vector<int> m_Ids;
};

// sentPerStream is indexed by stream number, the position in the `ids` given to RunSenders. An
// entry is both the number of frames accepted so far and the sequence number of the next one.
struct SendResult {
    int64_t frames = 0;
    int64_t refusals = 0;
    bool gaveUp = false;
    std::vector<uint32_t> sentPerStream;
};

// Stream s goes to ids[s]; sender t owns the streams s with s % SENDERS == t, so that each
// stream has one sending thread and its order is defined. A refused send (queue limits) is
// retried: the test is about what arrives, not about the limits.
SendResult RunSenders(CKvHost& host, const std::vector<int>& ids, int framesPerSender) {
    SendResult result;
    // Sized before the threads start and never resized while they run. Since a stream has one
    // sender, each element is touched by one thread only and needs no lock.
    result.sentPerStream.assign(ids.size(), 0);
    std::atomic<int64_t> frames{0}, refusals{0};
    std::atomic<bool> gaveUp{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t) {
        senders.emplace_back([&, t] {
            std::vector<size_t> mine;
            // Sender 3, for example, gets the streams 3, 11, 19 and so on.
            for (size_t s = static_cast<size_t>(t); s < ids.size(); s += SENDERS)
                mine.push_back(s);
            // With fewer ids than senders some own no stream, and the modulo below would divide by
            // zero.
            if (mine.empty())
                return;
            uint32_t seed = 977u * static_cast<uint32_t>(t + 1);
            for (int i = 0; i < framesPerSender && !gaveUp; ++i) {
                // Goes round the sender's own streams. With 500 ids sender 0 has 63 of them, so
                // 1000 frames give 16 to each of the first 55 streams and 15 to the other 8.
                const size_t stream = mine[static_cast<size_t>(i) % mine.size()];
                // Built once, outside the retry loop, with the stream's current count as its
                // sequence number. The count goes up only after Send accepts the frame, so a
                // refusal repeats the same frame and leaves no hole in the numbering.
                std::string frame = kvtest::MakeCheckedFrame(static_cast<uint32_t>(stream),
                                                             result.sentPerStream[stream],
                                                             kvtest::MixedPayloadSize(seed));
                // The 30 seconds are for one frame, not for the whole run, so a long soak does not
                // hit them as long as each frame gets through.
                const long long deadline = kvtest::NowMs() + 30000;
                while (host.Send(ids[stream], reinterpret_cast<unsigned char*>(&frame[0]),
                                 static_cast<int>(frame.size()), 0, 0) != 0) {
                    refusals++;
                    if (kvtest::NowMs() > deadline) {
                        // The other senders see this before their next frame. One that is retrying
                        // goes on until its frame is accepted or its own deadline passes.
                        gaveUp = true;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                result.sentPerStream[stream]++;
                frames++;
            }
        });
    }
    // The threads use `result` and the atomics by reference, so all must have ended before the
    // totals are copied and returned.
    for (std::thread& sender : senders)
        sender.join();
    result.frames = frames;
    result.refusals = refusals;
    result.gaveUp = gaveUp;
    return result;
}

// ASSERT macros need a void function and leave only this one; the calling test goes on to its
// disconnect checks and its figure line.
void ExpectEveryFrameArrived(kvtest::CheckingServer& server, const SendResult& sent,
                             int timeoutMs) {
    ASSERT_FALSE(sent.gaveUp) << "a send stayed refused for 30 s";
    // Waits for at least the sent number, so that a surplus also ends the wait at once and then
    // fails the exact comparison below.
    EXPECT_TRUE(
        kvtest::WaitUntil([&] { return server.tally.Received() >= sent.frames; }, timeoutMs))
        << server.tally.Summary() << " of " << sent.frames;
    EXPECT_TRUE(server.tally.Clean()) << server.tally.Summary();
    EXPECT_EQ(sent.frames, server.tally.Received());
    // Compares stream by stream, because a frame lost in one and a surplus in another would cancel
    // out in the total. Numbers start at 0, so 16 frames are 0 to 15 and the next expected is 16.
    for (size_t s = 0; s < sent.sentPerStream.size(); ++s)
        ASSERT_EQ(sent.sentPerStream[s], server.tally.NextOf(static_cast<uint32_t>(s)))
            << "stream " << s;
}

TEST(LoadTcp, FiveHundredConnectionsEightSendersLoseNothing) {
    // Both ends live in this process, so 500 connections take 1000 descriptors before listeners,
    // pipes and the like.
    ASSERT_GT(kvtest::RaiseDescriptorLimit(), 1100);
    const int connections = 500;
    const int framesPerSender = 1000 * kvtest::SoakFactor();

    kvtest::CheckingServer server;
    ASSERT_EQ(1, server.InitServer(TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    CollectingClient client;
    ASSERT_EQ(1, client.InitClient(TCP));
    ASSERT_EQ(1, client.StartClient());

    std::vector<int> ids;
    CKvNetOption roomy;
    // 4 << 20 is 4194304 bytes, set on each connection right after its connect and before any
    // frame is sent.
    roomy.m_MaxSendBufferSize = 4 << 20;
    for (int i = 0; i < connections; ++i) {
        int id = -1;
        ASSERT_EQ(1, client.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, 1)) << i;
        ASSERT_EQ(1, client.SetNetOption(id, roomy));
        ids.push_back(id);
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() == connections; }, 20000))
        << server.connected.load();

    // The time runs until the server has checked the last frame, not just until the last Send
    // returned.
    const long long start = kvtest::NowMs();
    const SendResult sent = RunSenders(client, ids, framesPerSender);
    ExpectEveryFrameArrived(server, sent, 120000);
    const long long elapsed = kvtest::NowMs() - start;

    EXPECT_EQ(0, server.disconnected.load());
    EXPECT_EQ(0, client.disconnected.load());
    Figure("tcp_load", "connections=" + std::to_string(connections) +
                           " senders=8 frames=" + std::to_string(sent.frames) + " " +
                           server.tally.Summary() + " refusals=" + std::to_string(sent.refusals) +
                           " ms=" + std::to_string(elapsed));
    // Stopped after the disconnect counts were checked, so that the shutdown itself cannot show up
    // in them.
    client.StopClient();
    server.StopServer();
}

TEST(LoadRudp, TwoHundredConnectionsEightSendersLoseNothing) {
    const int connections = 200;
    const int framesPerSender = 1000 * kvtest::SoakFactor();

    kvtest::CheckingServer server;
    ASSERT_EQ(1, server.InitServer(RUDP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    CollectingClient client;
    ASSERT_EQ(1, client.InitClient(RUDP));
    ASSERT_EQ(1, client.StartClient());
    // The id from ConnectServer is not kept here. The sending ids come from OnConnected, so they
    // belong to connections that are known to be complete.
    for (int i = 0; i < connections; ++i) {
        int id = -1;
        ASSERT_EQ(1, client.ConnectServer(const_cast<char*>("127.0.0.1"), port, id, 0)) << i;
    }
    // The two ends learn of a connection at different times, so each count is awaited on its own
    // before the sending starts.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return client.IdCount() == static_cast<size_t>(connections); }, 20000))
        << client.IdCount();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() == connections; }, 20000));

    const long long start = kvtest::NowMs();
    const SendResult sent = RunSenders(client, client.Ids(), framesPerSender);
    ExpectEveryFrameArrived(server, sent, 180000);
    const long long elapsed = kvtest::NowMs() - start;

    EXPECT_EQ(0, server.disconnected.load());
    EXPECT_EQ(0, client.disconnected.load());
    Figure("rudp_load", "connections=" + std::to_string(connections) +
                            " senders=8 frames=" + std::to_string(sent.frames) + " " +
                            server.tally.Summary() + " refusals=" + std::to_string(sent.refusals) +
                            " ms=" + std::to_string(elapsed));
    client.StopClient();
    server.StopServer();
}

}  // namespace
