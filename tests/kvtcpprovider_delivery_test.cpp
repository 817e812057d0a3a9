// What the TCP provider delivers when peers end their stream as real peers do (FIN, RST or a bad
// length word in the same segment as whole frames), when the application disconnects in the
// middle of a stream, when one buffer is queued on several connections, how much one pass reads
// from a connection, and how many connections a burst of connects leaves in the table.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvsocketdata.h"
#include "kvnetlib/kvtcpprovider.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::EventKind;
using kvtest::MakeFrame;
using kvtest::RecordingListener;
using kvtest::TcpEvent;

// Frames of different lengths, each naming its place in the stream.
std::vector<std::string> NumberedFrames(int count) {
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(
            MakeFrame(100 + i, "frame " + std::to_string(i) + std::string(i * 7 % 50, 'x')));
    return frames;
}

std::string Joined(const std::vector<std::string>& frames) {
    std::string bytes;
    for (const std::string& frame : frames)
        bytes += frame;
    return bytes;
}

void SetInt(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof(value));
}

// ---- frames that arrive with the peer's end ---------------------------------------------------

enum class Ending { Fin, Reset, BadLengthWord };

struct EndingCase {
    Ending ending;
    int frames;
};

std::string EndingName(const testing::TestParamInfo<EndingCase>& info) {
    const char* names[] = {"Fin", "Reset", "BadLengthWord"};
    return std::string(names[static_cast<int>(info.param.ending)]) + "After" +
           std::to_string(info.param.frames);
}

class FramesBeforeThePeersEnd : public testing::TestWithParam<EndingCase> {};

TEST_P(FramesBeforeThePeersEnd, AreAllDeliveredInOrderAndThenTheDisconnect) {
    const EndingCase c = GetParam();
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));

    const std::vector<std::string> frames = NumberedFrames(c.frames);
    std::string bytes = Joined(frames);
    if (c.ending == Ending::BadLengthWord) {
        const int32_t word = 2;
        bytes.append(reinterpret_cast<const char*>(&word), sizeof(word));
    }
    if (c.ending == Ending::Reset) {
        linger hard = {1, 0};
        setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    // One write, then the end at once: the frames and the end reach the provider together.
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), bytes));
    if (c.ending == Ending::Fin)
        shutdown(peer.Get(), SHUT_WR);
    else if (c.ending == Ending::Reset)
        peer.Reset();

    ASSERT_TRUE(events.WaitCount(EventKind::Disconnect, 1));
    const std::vector<TcpEvent> seen = events.Events();
    ASSERT_EQ(frames.size() + 2, seen.size());
    EXPECT_EQ(EventKind::Connected, seen.front().kind);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(EventKind::Received, seen[i + 1].kind) << "event " << i + 1;
        EXPECT_EQ(frames[i], seen[i + 1].frame) << "frame " << i;
    }
    EXPECT_EQ(EventKind::Disconnect, seen.back().kind);
}

// 16 was the old per-pass frame count; 17 and 40 cross it.
INSTANTIATE_TEST_SUITE_P(PeerEndings, FramesBeforeThePeersEnd,
                         testing::Values(EndingCase{Ending::Fin, 1}, EndingCase{Ending::Fin, 10},
                                         EndingCase{Ending::Fin, 17}, EndingCase{Ending::Fin, 40},
                                         EndingCase{Ending::Reset, 1},
                                         EndingCase{Ending::Reset, 10},
                                         EndingCase{Ending::Reset, 40},
                                         EndingCase{Ending::BadLengthWord, 10},
                                         EndingCase{Ending::BadLengthWord, 40}),
                         EndingName);

// ---- the application's own Disconnect -----------------------------------------------------------

TEST(TcpDisconnectMidStream, NoFrameFollowsADisconnectMadeInTheFrameCallback) {
    constexpr int CONNECTIONS = 20;
    constexpr int FRAMES = 10;
    constexpr int LAST_WANTED = 3;
    RecordingListener events;
    // Declared before the provider, so that it outlives the I/O thread that writes it.
    std::map<int, int> framesSeen;  // the I/O thread only
    CKvTcpProvider server;
    events.onFrame = [&](int id, const unsigned char*, int) {
        if (++framesSeen[id] == LAST_WANTED)
            server.Disconnect(id, 0);
    };
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < CONNECTIONS; ++i)
        peers.push_back(kvtest::ConnectTo("127.0.0.1", port));
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, CONNECTIONS));
    const std::string stream = Joined(NumberedFrames(FRAMES));
    for (kvtest::Fd& peer : peers)
        ASSERT_TRUE(kvtest::SendAll(peer.Get(), stream));
    // A peer sees its close once the provider has carried out the Disconnect; frames that were
    // queued before it would have been delivered by then.
    for (kvtest::Fd& peer : peers)
        EXPECT_TRUE(kvtest::WaitPeerClosed(peer.Get()));

    for (int id : events.ConnectedIds()) {
        EXPECT_EQ(LAST_WANTED, events.CountFor(id, EventKind::Received)) << "id " << id;
        EXPECT_EQ(0, events.CountFor(id, EventKind::Disconnect)) << "id " << id;
    }
}

TEST(TcpDisconnectMidStream, NoFrameFollowsADisconnectMadeOnAnotherThread) {
    RecordingListener events;
    CKvTcpProvider server;
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    bool disconnected = false;
    // The first frame's callback holds the I/O thread until the test thread's Disconnect has
    // returned; the other frames of the same write are read and queued by then.
    events.onFrame = [&](int, const unsigned char*, int) {
        std::unique_lock<std::mutex> lock(mutex);
        if (inCallback)
            return;
        inCallback = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return disconnected; });
    };
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const int id = events.ConnectedIds()[0];
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), Joined(NumberedFrames(10))));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inCallback; }));
    }
    EXPECT_EQ(1, server.Disconnect(id, 0));
    {
        std::lock_guard<std::mutex> lock(mutex);
        disconnected = true;
    }
    changed.notify_all();

    EXPECT_TRUE(kvtest::WaitPeerClosed(peer.Get()));
    EXPECT_EQ(1, events.CountFor(id, EventKind::Received));
    EXPECT_EQ(0, events.CountFor(id, EventKind::Disconnect));
}

// A Disconnect of a connection whose end is already reported (cleanup code in OnDisconnect)
// leaves alone a later connection that the system gave the same socket number: a blocking
// reconnect made in the callback, or peers accepted while the callback runs.
enum class NextConnection { ReconnectedInTheCallback, AcceptedDuringTheCallback };

class DisconnectAfterTheEnd : public testing::TestWithParam<NextConnection> {};

TEST_P(DisconnectAfterTheEnd, SparesTheNextConnectionOnTheSameNumber) {
    const bool reconnect = GetParam() == NextConnection::ReconnectedInTheCallback;
    RecordingListener events;
    CKvTcpProvider provider;
    kvtest::LoopbackListener remote;
    ASSERT_TRUE(remote.Ok());
    int port = 0;
    std::atomic<int> oldId{-1};
    std::atomic<int> reconnectedId{-1};
    // Peers that connect during the callback, made now so that they do not take the freed
    // number themselves. A blocked accept has its number already, so the freed one goes to the
    // second of them.
    std::vector<kvtest::Fd> accepted;
    for (int i = 0; i < 2; ++i)
        accepted.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
    events.onDisconnect = [&](int id) {
        if (id != oldId.load())
            return;
        if (reconnect) {
            provider.Disconnect(id, 0);
            int next = -1;
            if (provider.Connect(const_cast<char*>("127.0.0.1"), remote.Port(), next, 1) == 1)
                reconnectedId = next;
            return;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (kvtest::Fd& peer : accepted) {
            connect(peer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the accept thread's
        }
        provider.Disconnect(id, 0);
    };
    provider.SetListener(&events);
    port = kvtest::StartOnFreePort(provider);
    ASSERT_NE(0, port);
    kvtest::Fd first;
    int id = -1;
    if (reconnect) {
        ASSERT_EQ(1, provider.Connect(const_cast<char*>("127.0.0.1"), remote.Port(), id, 1));
        first = remote.Accept();
    } else {
        first = kvtest::ConnectTo("127.0.0.1", port);
        ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
        id = events.ConnectedIds()[0];
    }
    ASSERT_TRUE(first.Valid());
    oldId = id;
    shutdown(first.Get(), SHUT_WR);  // the peer closes; the callback disconnects
    std::vector<int> laterIds;
    std::vector<kvtest::Fd> laterPeers;
    if (reconnect) {
        ASSERT_TRUE(kvtest::WaitUntil([&] { return reconnectedId.load() >= 0; }));
        laterIds.push_back(reconnectedId);
        laterPeers.push_back(remote.Accept());
    } else {
        ASSERT_TRUE(events.WaitCount(EventKind::Connected, 3));
        laterIds = {events.ConnectedIds()[1], events.ConnectedIds()[2]};
        laterPeers = std::move(accepted);
    }
    // The later connections stay and carry frames both ways.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < laterIds.size(); ++i) {
        const std::string out = MakeFrame(5, "to a later connection");
        ASSERT_EQ(0, kvtest::SendFrame(provider, laterIds[i], out))
            << "id " << laterIds[i] << " (the ended one was " << id << ")";
        std::string got(out.size(), '\0');
        ASSERT_TRUE(kvtest::RecvExact(laterPeers[i].Get(), &got[0], got.size()));
        EXPECT_EQ(kvtest::FramePayload(out), kvtest::FramePayload(got));
        ASSERT_TRUE(kvtest::SendAll(laterPeers[i].Get(), MakeFrame(6, "back")));
        EXPECT_TRUE(events.WaitCountFor(laterIds[i], EventKind::Received, 1));
    }
    EXPECT_EQ(1, events.CountFor(id, EventKind::Disconnect));
    provider.Stop();
}

INSTANTIATE_TEST_SUITE_P(Numbers, DisconnectAfterTheEnd,
                         testing::Values(NextConnection::ReconnectedInTheCallback,
                                         NextConnection::AcceptedDuringTheCallback),
                         [](const testing::TestParamInfo<NextConnection>& info) {
                             return std::string(info.param ==
                                                        NextConnection::ReconnectedInTheCallback
                                                    ? "ReconnectedInTheCallback"
                                                    : "AcceptedDuringTheCallback");
                         });

// ---- one buffer on several send queues -------------------------------------------------------

constexpr int BIG_FRAME = 200000;

struct SharedBufferCase {
    const char* name;
    bool sameConnection;  // both sends to the slow connection, or the second to another one
};

class OneBufferQueuedTwice : public testing::TestWithParam<SharedBufferCase> {};

TEST_P(OneBufferQueuedTwice, EachQueueSendsTheWholeFrameAndCountersReturnToZero) {
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    // The slow peer reads nothing yet and takes little, so its frame stays half-sent.
    kvtest::Fd slow(socket(AF_INET, SOCK_STREAM, 0));
    SetInt(slow.Get(), SOL_SOCKET, SO_RCVBUF, 4096);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(slow.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const int slowId = events.ConnectedIds()[0];
    SetInt(slowId, SOL_SOCKET, SO_SNDBUF, 4096);
    kvtest::Fd other = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 2));
    const int otherId = events.ConnectedIds()[1];

    CKvBuffer* buffer = CKvBuffer::CreateBuffer(BIG_FRAME);
    ASSERT_NE(nullptr, buffer);
    for (int i = 0; i < BIG_FRAME; ++i)
        buffer->GetData()[i] = static_cast<char>(i * 31 + i / 997);
    buffer->SetWriteOffset(BIG_FRAME);
    const int secondId = GetParam().sameConnection ? slowId : otherId;
    buffer->AddRef();
    ASSERT_EQ(0, server.SendBuffer(slowId, buffer, 0, 0));
    buffer->AddRef();
    ASSERT_EQ(0, server.SendBuffer(secondId, buffer, 0, 0));
    std::string expected(buffer->GetData(), BIG_FRAME);
    buffer->Release();
    const int32_t length = BIG_FRAME;
    std::memcpy(&expected[0], &length, 4);
    std::memcpy(&expected[8], &TCP_SEND_MARK, 4);

    const std::string slowStream = GetParam().sameConnection ? expected + expected : expected;
    std::string got(slowStream.size(), '\0');
    ASSERT_TRUE(kvtest::RecvExact(slow.Get(), &got[0], got.size(), 20000));
    EXPECT_TRUE(got == slowStream) << "the slow peer's stream is not the frame(s) queued";
    if (!GetParam().sameConnection) {
        std::string otherGot(expected.size(), '\0');
        ASSERT_TRUE(kvtest::RecvExact(other.Get(), &otherGot[0], otherGot.size(), 20000));
        EXPECT_TRUE(otherGot == expected) << "the other peer's stream is not the frame";
    }

    for (int id : {slowId, otherId}) {
        EXPECT_TRUE(kvtest::WaitUntil([&] {
            CKvNetStat stat;
            return server.GetNetStat(id, stat) == 1 && stat.m_SendBufferSize == 0 &&
                   stat.m_SendBufferPacket == 0;
        })) << "id "
            << id << " keeps bytes or frames counted as queued";
    }
    // A queue whose counters came back to zero takes frames again.
    const std::string after = MakeFrame(7, "after");
    ASSERT_EQ(0, kvtest::SendFrame(server, slowId, after));
    std::string afterGot(after.size(), '\0');
    ASSERT_TRUE(kvtest::RecvExact(slow.Get(), &afterGot[0], afterGot.size()));
    EXPECT_EQ(kvtest::FramePayload(after), kvtest::FramePayload(afterGot));
}

INSTANTIATE_TEST_SUITE_P(SendQueues, OneBufferQueuedTwice,
                         testing::Values(SharedBufferCase{"ToTwoConnections", false},
                                         SharedBufferCase{"TwiceToOneConnection", true}),
                         [](const testing::TestParamInfo<SharedBufferCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- how much one pass reads from one connection ------------------------------------------------

struct PassCase {
    int frameSize;
    int frames;
    int framesPerPass;  // what a pass takes while enough is waiting
};

class OnePassOfAConnection : public testing::TestWithParam<PassCase> {};

// Drives the I/O thread's passes by hand over a socket pair, so that each pass's frames can be
// told apart: the frames a pass reads are the ones the next pass delivers.
TEST_P(OnePassOfAConnection, ReadsSixteenFramesOrSixtyFourKiBWhicheverComesFirst) {
    const PassCase c = GetParam();
    RecordingListener events;
    CKvTcpProvider provider;  // not started: this thread is its I/O thread
    provider.SetListener(&events);
    kvtest::AcceptedPair accepted = kvtest::AcceptSocketPair(provider);
    ASSERT_NE(nullptr, accepted.record);
    kvtest::Fd& peer = accepted.peer;
    SetInt(peer.Get(), SOL_SOCKET, SO_SNDBUF, 4 << 20);

    std::vector<std::string> frames;
    for (int i = 0; i < c.frames; ++i)
        frames.push_back(
            MakeFrame(i, std::string(c.frameSize - 12, static_cast<char>('a' + i % 26))));
    const std::string stream = Joined(frames);
    std::thread writer([&] { kvtest::SendAll(peer.Get(), stream); });
    // Everything the socket pair holds is waiting before the first pass reads.
    const size_t enough = std::min(
        stream.size(), static_cast<size_t>(c.framesPerPass + 1) * static_cast<size_t>(c.frameSize));
    EXPECT_TRUE(kvtest::WaitUntil([&] {
        int waiting = 0;
        return ioctl(accepted.id, FIONREAD, &waiting) == 0 &&
               static_cast<size_t>(waiting) >= enough;
    }));

    std::vector<int> perPass;
    const long long deadline = kvtest::NowMs() + 20000;
    int delivered = 0;
    while (delivered < c.frames && kvtest::NowMs() < deadline) {
        provider.SelectOnce(100);
        const int now = events.Count(EventKind::Received);
        if (now > delivered)
            perPass.push_back(now - delivered);
        delivered = now;
    }
    writer.join();

    ASSERT_EQ(c.frames, delivered);
    ASSERT_FALSE(perPass.empty());
    EXPECT_EQ(c.framesPerPass, perPass.front()) << "the first pass had all it could take";
    for (int n : perPass)
        EXPECT_LE(n, c.framesPerPass);
    const std::vector<TcpEvent> seen = events.Events();
    for (int i = 0; i < c.frames; ++i)
        EXPECT_TRUE(seen[static_cast<size_t>(i) + 1].frame == frames[static_cast<size_t>(i)])
            << "frame " << i;
}

// 16-byte frames stop at the frame count, 20000-byte frames at the fourth frame (80000 bytes
// reach 64 KiB), and frames above 64 KiB one at a time.
INSTANTIATE_TEST_SUITE_P(FrameSizes, OnePassOfAConnection,
                         testing::Values(PassCase{16, 40, 16}, PassCase{20000, 8, 4},
                                         PassCase{100000, 3, 1}),
                         [](const testing::TestParamInfo<PassCase>& info) {
                             return std::to_string(info.param.frameSize) + "Bytes";
                         });

// What a pass leaves whole in the receive space is cut by the passes after it without another
// read, down to the last frame: a peer that writes 16k+1 frames at once and then goes quiet gets
// every one of them.
class FramesLeftWholeByAPass : public testing::TestWithParam<int> {};

TEST_P(FramesLeftWholeByAPass, AreDeliveredThoughThePeerThenGoesQuiet) {
    const int count = GetParam();
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const std::vector<std::string> frames = NumberedFrames(count);
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), Joined(frames)));

    EXPECT_TRUE(events.WaitCount(EventKind::Received, count))
        << events.Count(EventKind::Received) << " of " << count << " delivered";
    EXPECT_TRUE(events.ReceivedFrames() == frames);
    EXPECT_EQ(0, events.Count(EventKind::Disconnect));
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(FrameCounts, FramesLeftWholeByAPass, testing::Values(16, 17, 32, 33, 49),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Frames";
                         });

// ---- the connection limit -------------------------------------------------------------------

TEST(TcpConnectionLimit, BurstWhileTheIOThreadIsBusyLeavesAtMost512) {
    constexpr int CONNECTS = 600;
    if (kvtest::RaiseDescriptorLimit() < 2 * CONNECTS + 100)
        GTEST_SKIP() << "too few descriptors for " << CONNECTS << " connections on both ends";
    RecordingListener events;
    CKvTcpProvider server;
    std::atomic<bool> first{true};
    // A slow first OnConnected keeps the I/O thread away while the accept thread takes the
    // burst, so accepted connections pile up on their way into the table.
    events.onConnected = [&](int) {
        if (first.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    testing::internal::CaptureStdout();
    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < CONNECTS; ++i)
        peers.push_back(kvtest::ConnectTo("127.0.0.1", port));
    EXPECT_TRUE(events.WaitCount(EventKind::Connected, MAX_TCP_CONNECTIONS, 30000));
    auto closedPeers = [&] {
        int closed = 0;
        for (kvtest::Fd& peer : peers) {
            pollfd entry = {peer.Get(), POLLIN, 0};
            char byte;
            if (poll(&entry, 1, 0) == 1 && recv(peer.Get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0)
                ++closed;
        }
        return closed;
    };
    EXPECT_TRUE(
        kvtest::WaitUntil([&] { return closedPeers() == CONNECTS - MAX_TCP_CONNECTIONS; }, 10000))
        << closedPeers() << " peers closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(MAX_TCP_CONNECTIONS, events.Count(EventKind::Connected));
    EXPECT_NE(std::string::npos, output.find("connect count limit to 512"));
    server.Stop();
}

// ---- Stop with a connect still queued ---------------------------------------------------------

// A record that delivered frames and one whose connect is still queued at Stop share the pool,
// and often the address: Stop must take their locks in the same order as the I/O thread does
// (the thread sanitizer reports the inversion otherwise), and free and close the queued one.
TEST(TcpStop, ConnectStillQueuedAtStopIsFreedAfterFramesWereDelivered) {
    RecordingListener events;
    CKvTcpProvider provider;  // not started: this thread is its I/O thread
    provider.SetListener(&events);
    kvtest::AcceptedPair accepted = kvtest::AcceptSocketPair(provider);
    ASSERT_NE(nullptr, accepted.record);
    kvtest::Fd& peer = accepted.peer;
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), MakeFrame(1, "one") + MakeFrame(2, "two")));
    for (int pass = 0; pass < 20 && events.Count(EventKind::Received) < 2; ++pass)
        provider.SelectOnce(100);
    ASSERT_EQ(2, events.Count(EventKind::Received));
    peer.Reset();
    for (int pass = 0; pass < 20 && events.Count(EventKind::Disconnect) == 0; ++pass)
        provider.SelectOnce(100);
    ASSERT_EQ(1, events.Count(EventKind::Disconnect));

    kvtest::FullBacklogListener pending;
    ASSERT_TRUE(pending.Ok());
    const int descriptors = kvtest::OpenDescriptorCount();
    int id = -1;
    ASSERT_EQ(1, provider.Connect(const_cast<char*>("127.0.0.1"), pending.Port(), id, 0));
    EXPECT_EQ(descriptors + 1, kvtest::OpenDescriptorCount());
    EXPECT_EQ(1, provider.Stop());
    EXPECT_EQ(descriptors, kvtest::OpenDescriptorCount()) << "the queued connect's socket";
}

// A peer that stops reading while frames of every size (packed small ones, large ones kept
// whole) are queued to it until refused, then reads an odd amount, then the rest: at every
// look the queue figures and the sent ones add up to what was accepted, and every frame
// arrives once, in order, intact.
TEST(TcpQueueFigures, AddUpToWhatWasAcceptedWhileAStalledPeerReadsInOddAmounts) {
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd peer(socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(peer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const int id = events.ConnectedIds().front();

    std::string expected;
    int64_t frames = 0;
    for (int i = 0;; ++i) {
        // Sizes from 12 bytes to 3 KiB: both sides of the packing limit, and blocks filled
        // unevenly.
        const int size = 12 + (i * 397) % 3000;
        const std::string frame = MakeFrame(
            i, std::string(static_cast<size_t>(size - 12), static_cast<char>('a' + i % 26)));
        if (kvtest::SendFrame(server, id, frame) != 0)
            break;
        expected += frame;
        // The sender marks each frame's subtype.
        const int32_t mark = TCP_SEND_MARK;
        std::memcpy(&expected[expected.size() - frame.size() + FRAME_SUBTYPE_OFFSET], &mark,
                    sizeof(mark));
        ++frames;
    }
    ASSERT_GT(frames, 100);
    auto figuresAddUp = [&](CKvNetStat& stat) {
        return server.GetNetStat(id, stat) == 1 &&
               stat.m_SendBytes + stat.m_SendBufferSize == static_cast<int64_t>(expected.size()) &&
               stat.m_SendPackets + stat.m_SendBufferPacket == frames;
    };
    CKvNetStat stat;
    EXPECT_TRUE(figuresAddUp(stat))
        << stat.m_SendBytes << " sent + " << stat.m_SendBufferSize << " queued of "
        << expected.size() << "; " << stat.m_SendPackets << " + " << stat.m_SendBufferPacket
        << " of " << frames;

    std::string got;
    auto read = [&](size_t want) {
        char chunk[4096];
        while (got.size() < want) {
            const size_t ask = std::min(sizeof(chunk), want - got.size());
            pollfd p = {peer.Get(), POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t n = recv(peer.Get(), chunk, ask, 0);
            if (n <= 0)
                return false;
            got.append(chunk, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(read(7777));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(figuresAddUp(stat))
        << "after an odd read: " << stat.m_SendBytes << " + " << stat.m_SendBufferSize << ", "
        << stat.m_SendPackets << " + " << stat.m_SendBufferPacket;
    ASSERT_TRUE(read(expected.size()));
    EXPECT_TRUE(got == expected) << "bytes differ from what was accepted";
    EXPECT_TRUE(kvtest::WaitUntil([&] {
        return figuresAddUp(stat) && stat.m_SendBufferSize == 0 && stat.m_SendBufferPacket == 0;
    })) << stat.m_SendBufferSize
        << " bytes, " << stat.m_SendBufferPacket << " frames still counted";
    server.Stop();
}

}  // namespace
