// How a connection ends and how frames travel: DisconnectLater delivers everything accepted
// before it, Disconnect drops what waits; unreliable and unsequenced sends on reliable UDP, and
// the same flags ignored on TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvpacket.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

namespace {

using kvtest::MakeFrame;
using kvtest::RecordingClient;
using kvtest::RecordingServer;
using kvtest::SeedOf;

// Becomes the suffix of each test's name, so a failure tells which transport it was; gtest accepts
// only letters, digits and underscores here.
std::string TransportName(const testing::TestParamInfo<int>& info) {
    return info.param == NET_TYPE_TCP ? "Tcp" : "Rudp";
}

// Seeds of the frames `record` received, in order; -1 for a damaged frame.
std::vector<int> Seeds(kvtest::HostRecord& record) {
    std::vector<int> seeds;
    for (const kvtest::Received& received : record.FramesCopy()) {
        seeds.push_back(SeedOf(received.frame));
    }
    return seeds;
}

// The seeds 0 to n - 1, so Count(3) is {0, 1, 2}. Comparing this with Seeds catches a lost,
// repeated, reordered or damaged frame in one check.
std::vector<int> Count(int n) {
    std::vector<int> seeds;
    for (int i = 0; i < n; ++i) {
        seeds.push_back(i);
    }
    return seeds;
}

class DisconnectLater : public testing::TestWithParam<int> {};

// Queues a hundred frames, asks for the close at once, and compares what the client holds only
// after its own disconnect was raised, when no more can come.
TEST_P(DisconnectLater, HundredQueuedFramesArriveInOrderBeforeThePeersDisconnect) {
    RecordingServer server;
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));

    constexpr int FRAMES = 100;
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(0, kvtest::Send(server, serverId, MakeFrame(9, 4000, i)));
    }
    ASSERT_EQ(1, server.DisconnectLater(serverId));
    // Carries seed 100, one past the last expected, so it would also show up in the comparison
    // below if it were delivered after all.
    EXPECT_EQ(-1, kvtest::Send(server, serverId, MakeFrame(9, 10, FRAMES))) << "closing";
    EXPECT_EQ(0, server.DisconnectLater(serverId)) << "already closing";

    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Disconnected() == 1; }, 15000));
    EXPECT_EQ(Count(FRAMES), Seeds(client.m_Record)) << "every frame, in order, before the close";
    // An event that must not come can't be waited for, so the test allows it 300 ms to appear
    // before checking the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, server.m_Record.Disconnected()) << "nothing is raised locally";
    std::string ip;
    unsigned port = 0;
    // Polled, since the closing side may let go of the id a little later than the client sees the
    // end.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.GetPeerIp(serverId, ip, port) == -1; }))
        << "the connection has gone on the closing side too";
}

TEST_P(DisconnectLater, AReplyFromTheCallbackArrivesBeforeTheClose) {
    RecordingServer server;
    // Set before the pair connects, so the handler is in place for the first frame. It replies and
    // then closes from within the receive callback: the request's seed 5 comes back as 1005.
    server.m_OnFrame = [](CKvHost& host, int id, const std::string& frame) {
        kvtest::Send(host, id, MakeFrame(10, 32, SeedOf(frame) + 1000));
        host.DisconnectLater(id);
    };
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));
    ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(9, 32, 5)));

    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Disconnected() == 1; }, 15000));
    EXPECT_EQ(std::vector<int>{1005}, Seeds(client.m_Record));
    EXPECT_EQ(0, server.m_Record.Disconnected());
}

TEST_P(DisconnectLater, FramesArrivingAfterItAreDroppedUnseen) {
    RecordingServer server;
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, GetParam(), clientId, serverId));
    // The peer keeps sending and never closes on its own: its frames after the call reach no
    // callback, and its own OnDisconnect still comes.
    ASSERT_EQ(0, kvtest::Send(server, serverId, MakeFrame(9, 100, 1)));
    // Shows that the connection delivers frames before the close begins. The client sends its own
    // only after DisconnectLater has returned, so the server's count must stay at zero.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Frames() == 1; }));
    ASSERT_EQ(1, server.DisconnectLater(serverId));
    for (int i = 0; i < 20; ++i) {
        // The result is left unchecked because the connection may end partway through the loop,
        // after which a send can be refused.
        kvtest::Send(client, clientId, MakeFrame(9, 100, i));
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Record.Disconnected() == 1; }, 15000));
    EXPECT_EQ(0, server.m_Record.Frames());
    EXPECT_EQ(0, server.m_Record.Disconnected());
}

// Runs each DisconnectLater test once per transport, with TransportName supplying the suffix.
INSTANTIATE_TEST_SUITE_P(Transports, DisconnectLater, testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                         TransportName);

// One way of sending: the flags handed to Send and the payload size given to MakeFrame.
struct FlagCase {
    int reserved;
    int payload;  // above ENet's fragment size, a packet travels in unreliable fragments
};

// gtest finds this by argument-dependent lookup, so it must stay in FlagCase's namespace; without
// it a failing case would be printed as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* out) {
    *out << "reserved " << c.reserved << " payload " << c.payload;
}

// The tuple holds the transport first and the flags with their size second, in the order Combine
// lists them below.
class SendFlags : public testing::TestWithParam<std::tuple<int, FlagCase>> {};

// Loopback loses nothing, so every frame arrives whole whatever the flags; one at a time, so
// that no socket buffer overflows.
TEST_P(SendFlags, FramesArriveWholeOnBothTransports) {
    const int type = std::get<0>(GetParam());
    const FlagCase c = std::get<1>(GetParam());
    RecordingServer server;
    RecordingClient client;
    int clientId = 0, serverId = 0;
    ASSERT_TRUE(kvtest::ConnectPair(server, client, type, clientId, serverId));
    constexpr int FRAMES = 10;
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(0, kvtest::Send(client, clientId, MakeFrame(11, c.payload, i), c.reserved, 1));
        // Waiting for frame i before sending the next also keeps the order fixed: even unsequenced
        // frames can't overtake one another, which is why the comparison with Count below holds
        // for every flag.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Frames() == i + 1; })) << i;
    }
    EXPECT_EQ(Count(FRAMES), Seeds(server.m_Record));
}

// Two transports times five flag cases make ten runs. The sizes cover frames that fit one datagram
// (100 bytes) and frames that must be split (60000).
INSTANTIATE_TEST_SUITE_P(
    Modes, SendFlags,
    testing::Combine(testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                     testing::Values(FlagCase{KV_SEND_UNRELIABLE, 100},
                                     FlagCase{KV_SEND_UNRELIABLE, 60000},
                                     FlagCase{KV_SEND_UNSEQUENCED, 100},
                                     FlagCase{KV_SEND_UNSEQUENCED, 60000},
                                     FlagCase{KV_SEND_UNRELIABLE | KV_SEND_UNSEQUENCED, 3000})));

}  // namespace
