// The I/O thread's pass: deadlines kept in order, and the receive space under trickles,
// frame boundaries anywhere and a receive allowance.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvnetoption.h"
#include "kvnetlib/kvsocketdata.h"
#include "kvnetlib/kvtcpprovider.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::EventKind;
using kvtest::MakeFrame;
using kvtest::RecordingListener;

// Inactivity deadlines that all come due while the I/O thread is held up in a callback end
// their connections in deadline order, not in the table's order.
TEST(TcpPassDeadlines, ConnectionsDueTogetherGoOfflineInTheOrderOfTheirTimeOuts) {
    // Time-outs of the six idle connections, in the order they connected.
    const std::vector<int> timeouts = {600, 300, 900, 400, 800, 500};
    RecordingListener events;
    std::atomic<bool> holdOnce{true};
    events.onFrame = [&](int, const unsigned char*, int) {
        if (holdOnce.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    std::vector<kvtest::Fd> peers;
    for (size_t i = 0; i <= timeouts.size(); ++i) {
        peers.push_back(kvtest::ConnectTo("127.0.0.1", port));
        ASSERT_TRUE(events.WaitCount(EventKind::Connected, static_cast<int>(i) + 1));
    }
    const std::vector<int> ids = events.ConnectedIds();
    for (size_t i = 0; i < timeouts.size(); ++i) {
        CKvNetOption option;
        ASSERT_EQ(1, server.GetNetOption(ids[i], option));
        option.m_OfflineTimeOut = timeouts[i];
        ASSERT_EQ(1, server.SetNetOption(ids[i], option));
    }
    // The last connection's frame holds the I/O thread until every deadline above has passed.
    ASSERT_TRUE(kvtest::SendAll(peers.back().Get(), MakeFrame(1, "hold")));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(events.WaitCount(EventKind::Disconnect, static_cast<int>(timeouts.size()), 10000));
    testing::internal::GetCapturedStdout();

    std::vector<int> order;
    for (const kvtest::TcpEvent& e : events.Events())
        if (e.kind == EventKind::Disconnect)
            order.push_back(e.id);
    std::vector<size_t> byTimeout(timeouts.size());
    for (size_t i = 0; i < byTimeout.size(); ++i)
        byTimeout[i] = i;
    std::sort(byTimeout.begin(), byTimeout.end(),
              [&](size_t a, size_t b) { return timeouts[a] < timeouts[b]; });
    std::vector<int> expected;
    for (size_t i : byTimeout)
        expected.push_back(ids[i]);
    EXPECT_EQ(expected, order);
    EXPECT_EQ(0, events.CountFor(ids.back(), EventKind::Disconnect));
    server.Stop();
}

// One wait reports every connection that is ready, however many there are: frames written on
// many connections at once are all read after one wait and delivered by the next pass.
TEST(TcpPassReadiness, OneWaitReportsEveryReadyConnection) {
    constexpr int CONNECTIONS = 40;
    RecordingListener events;
    CKvTcpProvider provider;  // not started: this thread drives its passes
    provider.SetListener(&events);
    std::vector<kvtest::AcceptedPair> pairs;
    for (int i = 0; i < CONNECTIONS; ++i) {
        pairs.push_back(kvtest::AcceptSocketPair(provider));
        ASSERT_NE(nullptr, pairs.back().record);
    }
    provider.SelectOnce(0);  // takes the connections in
    ASSERT_EQ(CONNECTIONS, events.Count(EventKind::Connected));
    for (kvtest::AcceptedPair& pair : pairs)
        ASSERT_TRUE(kvtest::SendAll(pair.peer.Get(), MakeFrame(1, "ready")));

    EXPECT_EQ(CONNECTIONS, provider.SelectOnce(1000)) << "ready descriptors after one wait";
    provider.SelectOnce(0);
    EXPECT_EQ(CONNECTIONS, events.Count(EventKind::Received))
        << "frames delivered after two passes";
}

struct TrickleCase {
    const char* name;
    int maxSegment;     // the peer writes segments of 1 to maxSegment bytes
    int recvBandWidth;  // bytes per second, 0: none
};

class TcpPassReceiveSpace : public testing::TestWithParam<TrickleCase> {};

// Every frame sent arrived, whole and in order (compared without printing megabytes).
void ExpectSameFrames(const std::vector<std::string>& sent, const std::vector<std::string>& got) {
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(sent[i] == got[i]) << "frame " << i << " of " << sent[i].size() << " bytes";
}

// Frames of every size class, cut into random segments with pauses between some of them: every
// frame arrives whole and in order, a receive allowance still bounds the rate, and once the
// peer is quiet the connection holds no receive space.
TEST_P(TcpPassReceiveSpace, FramesCutAnywhereArriveWholeInOrderAndLeaveNoSpaceBehind) {
    const TrickleCase c = GetParam();
    RecordingListener events;
    CKvTcpProvider provider;  // not started: this thread drives its passes
    provider.SetListener(&events);
    kvtest::AcceptedPair accepted = kvtest::AcceptSocketPair(provider);
    ASSERT_NE(nullptr, accepted.record);
    kvtest::Fd& peer = accepted.peer;
    CKvSocketData* record = accepted.record;
    record->m_NetOption.m_MaxPacketSize = 512000;
    record->m_NetOption.m_RecvBandWidth = c.recvBandWidth;

    std::vector<std::string> frames;
    size_t total = 0;
    int type = 0;
    for (int size : {12, 13, 100, 4096, 16383, 16384, 16385, 20000, 65535, 65536, 100000, 12, 5000,
                     300000, 16}) {
        ++type;
        frames.push_back(MakeFrame(
            type, std::string(static_cast<size_t>(size) - 12, static_cast<char>('a' + type % 26))));
        total += frames.back().size();
    }
    std::string stream;
    for (const std::string& f : frames)
        stream += f;
    std::thread writer([&] {
        std::mt19937 random(7);
        for (size_t sent = 0; sent < stream.size();) {
            const size_t n =
                std::min(stream.size() - sent, 1 + static_cast<size_t>(random() % c.maxSegment));
            ASSERT_TRUE(kvtest::SendAll(peer.Get(), stream.data() + sent, n));
            sent += n;
            if (random() % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const long long start = kvtest::NowMs();
    const long long deadline = start + 60000;
    while (events.Count(EventKind::Received) < static_cast<int>(frames.size()) &&
           kvtest::NowMs() < deadline)
        provider.SelectOnce(50);
    const long long elapsed = kvtest::NowMs() - start;
    writer.join();

    ExpectSameFrames(frames, events.ReceivedFrames());
    EXPECT_EQ(0, events.Count(EventKind::Disconnect));
    EXPECT_TRUE(record->m_RecvSpace.IsEmpty());
    EXPECT_TRUE(record->m_RecvList.empty());
    if (c.recvBandWidth > 0) {
        // The allowance starts with a second's worth at most, so the rest takes its time.
        const double floorMs = (static_cast<double>(total) / c.recvBandWidth - 1.0) * 1000 * 0.8;
        EXPECT_GE(static_cast<double>(elapsed), floorMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, TcpPassReceiveSpace,
                         testing::Values(TrickleCase{"Trickle", 61, 0},
                                         TrickleCase{"Segments", 70000, 0},
                                         TrickleCase{"AllowanceBound", 70000, 400000}),
                         [](const testing::TestParamInfo<TrickleCase>& info) {
                             return std::string(info.param.name);
                         });

// Frames at the size boundaries (the direct-read size, the receive space's size, the largest
// frame accepted), each with its length word arriving one byte per pass, then one past the
// largest: every frame before it whole, then the end.
TEST(TcpPassReceiveSpace, BoundarySizesWithTheLengthWordAByteAtATime) {
    RecordingListener events;
    CKvTcpProvider provider;  // not started: this thread drives its passes
    provider.SetListener(&events);
    kvtest::AcceptedPair accepted = kvtest::AcceptSocketPair(provider);
    ASSERT_NE(nullptr, accepted.record);
    kvtest::Fd& peer = accepted.peer;
    accepted.record->m_NetOption.m_MaxPacketSize = 512000;
    provider.SelectOnce(0);

    std::vector<std::string> frames;
    int type = 0;
    for (int size : {16384, 65536, 16383, 512000, 65535, 13}) {
        ++type;
        frames.push_back(MakeFrame(
            type, std::string(static_cast<size_t>(size) - 12, static_cast<char>('a' + type))));
    }
    std::thread writer([&] {
        for (const std::string& frame : frames) {
            for (int i = 0; i < 4; ++i) {
                ASSERT_TRUE(kvtest::SendAll(peer.Get(), frame.data() + i, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(kvtest::SendAll(peer.Get(), frame.data() + 4, frame.size() - 4));
        }
        const std::string tooLarge = MakeFrame(99, std::string(512001 - 12, 'z'));
        kvtest::SendAll(peer.Get(), tooLarge.data(), 12);
    });
    const long long deadline = kvtest::NowMs() + 30000;
    while (events.Count(EventKind::Disconnect) == 0 && kvtest::NowMs() < deadline)
        provider.SelectOnce(20);
    writer.join();

    ExpectSameFrames(frames, events.ReceivedFrames());
    EXPECT_EQ(1, events.Count(EventKind::Disconnect));
    EXPECT_EQ(EventKind::Disconnect, events.Events().back().kind);
}

}  // namespace
