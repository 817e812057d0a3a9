// How a TCP connection ends when the server cannot write to it any more (the peer reset or
// closed while the server was sending), and when the application closes it with
// DisconnectLater: which frames are still delivered, what is refused, and that the end comes.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kverror.h"
#include "kvnetlib/kvtcpprovider.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::EventKind;
using kvtest::MakeFrame;
using kvtest::RecordingListener;
using kvtest::TcpEvent;

// Holds the I/O thread in a callback until opened, so that what the peers do meanwhile reaches
// a server that has read only part of their bytes.
class Gate {
public:
    void PassOrWait() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Held = true;
        m_Changed.notify_all();
        m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Open; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Held; });
    }
    // Opens the gate when it goes out of scope, so that a test that fails early does not hold
    // the provider's Stop.
    struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.Open(); }
    };

    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Open = true;
        }
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Held = false;
    bool m_Open = false;
};

std::string Joined(const std::vector<std::string>& frames) {
    std::string bytes;
    for (const std::string& frame : frames)
        bytes += frame;
    return bytes;
}

// Frame `index` of peer `peer`, `size` bytes, naming both.
std::string PeerFrame(int peer, int index, int size) {
    char text[32];
    std::snprintf(text, sizeof(text), "p%04d f%04d ", peer, index);
    std::string payload(text);
    payload.resize(static_cast<size_t>(size) - 12, static_cast<char>('a' + (peer + index) % 26));
    return MakeFrame(index, payload);
}

int PeerOf(const std::string& frame) {
    return std::atoi(kvtest::FramePayload(frame).c_str() + 1);
}

// Bytes the peer's kernel still holds for sending: unsent or not yet acknowledged.
int Unacknowledged(int fd) {
    int queued = -1;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// What the sends to one connection came to, kept by the thread that sends to it.
struct SendRecord {
    int accepted = 0;
    int refused = 0;
    int acceptedAfterRefusal = 0;
    int queuedAfterRefusal = 0;  // bytes or frames the connection still counted as queued
    int heldAfterRefusal = 0;    // buffers handed over before the refusal and not yet released
    std::vector<CKvBuffer*> handedOver;
};

// Sends a copy of `frame`, keeping a reference of our own to see when the provider lets it go.
void SendCounted(CKvTcpProvider& server, int id, const std::string& frame, SendRecord& record) {
    CKvBuffer* buffer =
        CKvBuffer::CreateBuffer(const_cast<char*>(frame.data()), static_cast<int>(frame.size()), 1);
    ASSERT_NE(nullptr, buffer);
    buffer->AddRef();
    if (server.SendBuffer(id, buffer, 0, 0) == 0) {
        record.accepted += 1;
        record.acceptedAfterRefusal += record.refused > 0 ? 1 : 0;
        record.handedOver.push_back(buffer);
        return;
    }
    buffer->Release();
    buffer->Release();
    if (record.refused++ > 0)
        return;
    CKvNetStat stat;
    if (server.GetNetStat(id, stat) == 1 && (stat.m_SendBufferSize != 0 || stat.m_SendBufferPacket))
        record.queuedAfterRefusal += 1;
    for (CKvBuffer* handed : record.handedOver)
        record.heldAfterRefusal += handed->GetRefCount() > 1 ? 1 : 0;
}

void ReleaseAll(SendRecord& record) {
    for (CKvBuffer* buffer : record.handedOver)
        buffer->Release();
    record.handedOver.clear();
}

// ---- frames that wait while the peer ends and a write fails ------------------------------------

enum class PeerEnd {
    Reset,                // SO_LINGER 0
    Close,                // nothing unread: a FIN, and the server's next segment draws a reset
    CloseWithUnreadData,  // the kernel resets for it
};
enum class Writer { FrameCallback, OtherThread };

struct WriteFailureCase {
    PeerEnd end;
    Writer writer;
};

std::string WriteFailureName(const testing::TestParamInfo<WriteFailureCase>& info) {
    const char* ends[] = {"Reset", "Close", "CloseWithUnreadData"};
    return std::string(ends[static_cast<int>(info.param.end)]) +
           (info.param.writer == Writer::FrameCallback ? "EchoFromTheCallback"
                                                       : "SendFromAnotherThread");
}

class FramesBeforeAFailedWrite : public testing::TestWithParam<WriteFailureCase> {};

// Peers each write 100 frames in one write, wait until the server's kernel has acknowledged
// every byte, and end while the server has read only part of them. The server's writes to them
// then fail; every frame that arrived is still delivered, in order, then one OnDisconnect.
TEST_P(FramesBeforeAFailedWrite, AreAllDeliveredInOrderThenOneDisconnect) {
    const WriteFailureCase c = GetParam();
    constexpr int PEERS = 100;
    constexpr int FRAMES = 100;
    constexpr int FRAME_SIZE = 40;
    if (kvtest::RaiseDescriptorLimit() < 2 * PEERS + 100)
        GTEST_SKIP() << "too few descriptors";
    RecordingListener events;
    Gate gate;
    std::map<int, SendRecord> sends;  // by id; the I/O thread, or the test thread while it waits
    CKvTcpProvider server;
    events.onFrame = [&](int id, const unsigned char* data, int length) {
        gate.PassOrWait();
        if (c.writer == Writer::FrameCallback)
            SendCounted(server, id, std::string(reinterpret_cast<const char*>(data), length),
                        sends[id]);
    };
    std::mutex reasonLock;
    std::map<int, KvError> reasons;
    events.onDisconnect = [&](int id) {
        const KvError reason = NetLibGetLastError();
        std::lock_guard<std::mutex> lock(reasonLock);
        reasons[id] = reason;
    };
    const Gate::OpenOnExit opener{gate};
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);

    std::vector<kvtest::Fd> peers;
    for (int p = 0; p < PEERS; ++p) {
        peers.push_back(kvtest::ConnectTo("127.0.0.1", port));
        ASSERT_TRUE(peers.back().Valid());
    }
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, PEERS));
    if (c.end == PeerEnd::CloseWithUnreadData) {
        for (int id : events.ConnectedIds())
            ASSERT_EQ(0, kvtest::SendFrame(server, id, MakeFrame(1, "unread")));
        for (kvtest::Fd& peer : peers)
            ASSERT_TRUE(kvtest::WaitUntil([&] {
                int waiting = 0;
                return ioctl(peer.Get(), FIONREAD, &waiting) == 0 && waiting > 0;
            }));
    }
    for (int p = 0; p < PEERS; ++p) {
        std::vector<std::string> frames;
        for (int i = 0; i < FRAMES; ++i)
            frames.push_back(PeerFrame(p, i, FRAME_SIZE));
        ASSERT_TRUE(kvtest::SendAll(peers[p].Get(), Joined(frames)));
    }
    ASSERT_TRUE(gate.WaitHeld());
    for (kvtest::Fd& peer : peers)
        ASSERT_TRUE(kvtest::WaitUntil([&] { return Unacknowledged(peer.Get()) == 0; }));
    for (kvtest::Fd& peer : peers) {
        if (c.end == PeerEnd::Reset) {
            linger hard = {1, 0};
            setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        peer.Reset();
    }
    if (c.writer == Writer::OtherThread) {
        // The I/O thread is held, so the provider learns of the ends from these writes.
        for (int round = 0; round < 5; ++round)
            for (int id : events.ConnectedIds())
                SendCounted(server, id, MakeFrame(2, "from another thread"), sends[id]);
    }
    gate.Open();

    EXPECT_TRUE(events.WaitCount(EventKind::Disconnect, PEERS, 20000));
    server.Stop();
    std::map<int, bool> peersSeen;
    int delivered = 0;
    int shortConnections = 0;
    int ends = 0;
    for (int id : events.ConnectedIds()) {
        const std::vector<TcpEvent> seen = events.EventsFor(id);
        ends += seen.back().kind == EventKind::Disconnect &&
                        events.CountFor(id, EventKind::Disconnect) == 1
                    ? 1
                    : 0;
        const int peer = seen.size() > 1 ? PeerOf(seen[1].frame) : -1;
        peersSeen[peer] = true;
        int intact = 0;
        for (size_t i = 1; i < seen.size() && seen[i].kind == EventKind::Received; ++i)
            intact += seen[i].frame == PeerFrame(peer, static_cast<int>(i) - 1, FRAME_SIZE) ? 1 : 0;
        delivered += intact;
        shortConnections += intact == FRAMES && seen.size() == FRAMES + 2u ? 0 : 1;
    }
    EXPECT_EQ(PEERS * FRAMES, delivered)
        << shortConnections << " of " << PEERS << " connections short, in order and intact";
    EXPECT_EQ(PEERS, ends) << "connections whose last event is their one OnDisconnect";
    EXPECT_EQ(static_cast<size_t>(PEERS), peersSeen.size());
    // The peer's kernel reset the connection, whichever call learnt it first; a plain close
    // may read as either.
    int wrongReason = 0;
    for (const auto& entry : reasons) {
        const bool right = entry.second == KvError::Reset ||
                           (c.end == PeerEnd::Close && entry.second == KvError::Closed);
        wrongReason += right ? 0 : 1;
    }
    EXPECT_EQ(0, wrongReason) << "ends reported with another reason, e.g. "
                              << NetLibErrorText(reasons.begin()->second);
    // Per connection a send was refused on: sends taken after a refusal, queue counters not
    // back to zero at the first refusal, frames handed over before it and not yet let go.
    int failedConnections = 0, takenAfter = 0, stillCounted = 0, stillHeld = 0, leaked = 0;
    for (auto& entry : sends) {
        SendRecord& record = entry.second;
        failedConnections += record.refused > 0 ? 1 : 0;
        takenAfter += record.acceptedAfterRefusal > 0 ? 1 : 0;
        stillCounted += record.queuedAfterRefusal > 0 ? 1 : 0;
        stillHeld += record.heldAfterRefusal > 0 ? 1 : 0;
        for (CKvBuffer* buffer : record.handedOver)
            leaked += buffer->GetRefCount() != 1 ? 1 : 0;
        ReleaseAll(record);
    }
    EXPECT_EQ(0, takenAfter);
    EXPECT_EQ(0, stillCounted);
    EXPECT_EQ(0, stillHeld);
    EXPECT_EQ(0, leaked) << "references the provider kept after its Stop";
    EXPECT_GT(failedConnections, 0) << "no write failed: the case did not happen";
}

INSTANTIATE_TEST_SUITE_P(
    PeerEnds, FramesBeforeAFailedWrite,
    testing::Values(WriteFailureCase{PeerEnd::Reset, Writer::FrameCallback},
                    WriteFailureCase{PeerEnd::Close, Writer::FrameCallback},
                    WriteFailureCase{PeerEnd::CloseWithUnreadData, Writer::FrameCallback},
                    WriteFailureCase{PeerEnd::Reset, Writer::OtherThread},
                    WriteFailureCase{PeerEnd::Close, Writer::OtherThread},
                    WriteFailureCase{PeerEnd::CloseWithUnreadData, Writer::OtherThread}),
    WriteFailureName);

// A write that fails while the peer stays connected and never closes (here the server's own
// write side is shut under it): later sends are refused, and the connection still ends, with
// the frames the peer sent before it delivered.
TEST(TcpWriteFailure, EndsTheConnectionAlthoughThePeerNeverCloses) {
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const int id = events.ConnectedIds()[0];
    std::vector<std::string> frames;
    for (int i = 0; i < 20; ++i)
        frames.push_back(PeerFrame(0, i, 64));
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), Joined(frames)));
    ASSERT_TRUE(events.WaitCountFor(id, EventKind::Received, 20));

    ASSERT_EQ(0, shutdown(id, SHUT_WR));
    SendRecord sends;
    for (int i = 0; i < 3; ++i)
        SendCounted(server, id, MakeFrame(3, "lost"), sends);
    EXPECT_EQ(1, sends.accepted) << "the send that found the failure took its frame";
    EXPECT_EQ(2, sends.refused);
    EXPECT_EQ(0, sends.queuedAfterRefusal);
    EXPECT_EQ(0, sends.heldAfterRefusal);

    EXPECT_TRUE(events.WaitCountFor(id, EventKind::Disconnect, 1, 10000));
    EXPECT_TRUE(kvtest::WaitPeerClosed(peer.Get()));
    const std::vector<TcpEvent> seen = events.EventsFor(id);
    ASSERT_EQ(frames.size() + 2, seen.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(seen[i + 1].frame == frames[i]) << "frame " << i;
    EXPECT_EQ(EventKind::Disconnect, seen.back().kind);
    server.Stop();
    ReleaseAll(sends);
}

// ---- DisconnectLater ---------------------------------------------------------------------------

enum class CloseFrom { FrameCallback, OtherThread };

class DisconnectLaterCutOff : public testing::TestWithParam<CloseFrom> {};

// Once DisconnectLater has returned no frame of that connection is delivered, although the
// frames of the same write are already read and queued for delivery; what was sent before the
// call still reaches the peer, then the close.
TEST_P(DisconnectLaterCutOff, NoFrameIsDeliveredOnceItReturns) {
    const bool fromCallback = GetParam() == CloseFrom::FrameCallback;
    constexpr int CONNECTIONS = 10;
    constexpr int FRAMES = 10;
    constexpr int LAST_WANTED = 3;
    RecordingListener events;
    Gate gate;
    std::atomic<bool> closedLater{false};
    std::map<int, int> framesSeen;  // the I/O thread only
    CKvTcpProvider server;
    events.onFrame = [&](int id, const unsigned char*, int) {
        const int n = ++framesSeen[id];
        if (!fromCallback) {
            if (!closedLater)
                gate.PassOrWait();  // the first frame's callback waits for the call
            return;
        }
        if (n > LAST_WANTED)
            return;  // counted below
        const std::string reply = MakeFrame(7, "reply " + std::to_string(n));
        EXPECT_EQ(0, kvtest::SendFrame(server, id, reply));
        if (n == LAST_WANTED) {
            EXPECT_EQ(1, server.DisconnectLater(id));
        }
    };
    const Gate::OpenOnExit opener{gate};
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    const int connections = fromCallback ? CONNECTIONS : 1;
    std::vector<kvtest::Fd> peers;
    for (int i = 0; i < connections; ++i)
        peers.push_back(kvtest::ConnectTo("127.0.0.1", port));
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, connections));
    std::vector<std::string> frames;
    for (int i = 0; i < FRAMES; ++i)
        frames.push_back(PeerFrame(0, i, 48));
    for (kvtest::Fd& peer : peers)
        ASSERT_TRUE(kvtest::SendAll(peer.Get(), Joined(frames)));
    if (!fromCallback) {
        ASSERT_TRUE(gate.WaitHeld());
        EXPECT_EQ(1, server.DisconnectLater(events.ConnectedIds()[0]));
        closedLater = true;
        gate.Open();
    }

    // The peer reads what was sent before the call, then the close; only then does it close.
    const std::string stamp(reinterpret_cast<const char*>(&TCP_SEND_MARK), 4);
    for (kvtest::Fd& peer : peers) {
        std::string expected;
        for (int n = 1; fromCallback && n <= LAST_WANTED; ++n) {
            std::string reply = MakeFrame(7, "reply " + std::to_string(n));
            expected += reply.replace(8, 4, stamp);
        }
        EXPECT_TRUE(kvtest::RecvUntilClosed(peer.Get(), 10000) == expected);
        peer.Reset();
    }
    for (int id : events.ConnectedIds()) {
        EXPECT_TRUE(kvtest::WaitUntil([&] {
            CKvNetStat stat;
            return server.GetNetStat(id, stat) == 0;
        })) << "id "
            << id << " is still in the table";
        EXPECT_EQ(fromCallback ? LAST_WANTED : 1, events.CountFor(id, EventKind::Received))
            << "id " << id;
    }
    EXPECT_EQ(0, events.Count(EventKind::Disconnect));
}

INSTANTIATE_TEST_SUITE_P(Callers, DisconnectLaterCutOff,
                         testing::Values(CloseFrom::FrameCallback, CloseFrom::OtherThread),
                         [](const testing::TestParamInfo<CloseFrom>& info) {
                             return std::string(info.param == CloseFrom::FrameCallback
                                                    ? "InTheFrameCallback"
                                                    : "OnAnotherThread");
                         });

// A slow reader with a full send queue (the default limit of 512 KB, almost all of it still in
// the queue, not in the kernel): DisconnectLater lets all of it leave, then closes; also when
// the reader shuts its own side right after the call.
class DisconnectLaterBacklog : public testing::TestWithParam<bool> {};

TEST_P(DisconnectLaterBacklog, EveryQueuedByteReachesASlowReaderBeforeTheClose) {
    const bool peerShutsFirst = GetParam();
    RecordingListener events;
    CKvTcpProvider server;
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd slow(socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    setsockopt(slow.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(slow.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const int id = events.ConnectedIds()[0];
    setsockopt(id, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    std::string expected;
    const std::string stamp(reinterpret_cast<const char*>(&TCP_SEND_MARK), 4);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) {
        std::string frame = PeerFrame(1, i, 16000);
        if (kvtest::SendFrame(server, id, frame) != 0)
            break;
        expected += frame.replace(8, 4, stamp);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_GT(expected.size(), 400000u) << "the queue did not fill";
    CKvNetStat stat;
    ASSERT_EQ(1, server.GetNetStat(id, stat));
    EXPECT_GT(stat.m_SendBufferSize, 300000) << "most of it waits in the queue";
    ASSERT_EQ(1, server.DisconnectLater(id));
    if (peerShutsFirst)
        shutdown(slow.Get(), SHUT_WR);

    timeval limit = {15, 0};
    setsockopt(slow.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string got;
    char chunk[4096];
    const long long deadline = kvtest::NowMs() + 15000;
    while (kvtest::NowMs() < deadline) {
        const ssize_t n = recv(slow.Get(), chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
        if (got.size() % (64 * 1024) < sizeof(chunk))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected) << "the bytes differ";
    slow.Reset();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.GetNetStat(id, stat) == 0; }))
        << "the record stayed once all was written and the peer had closed";
    EXPECT_EQ(0, events.Count(EventKind::Disconnect));
}

INSTANTIATE_TEST_SUITE_P(Readers, DisconnectLaterBacklog, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ShutsItsSideFirst" : "KeepsItsSide");
                         });

// A connect still in progress when DisconnectLater is called raises nothing when it completes
// later: not OnConnected, and no OnDisconnect when the record goes.
TEST(DisconnectLaterConnecting, AConnectThatCompletesAfterTheCallRaisesNothing) {
    // A listener whose accept queue is full drops connection requests until room is made; the
    // client's kernel sends them again after a second or more.
    kvtest::LoopbackListener remote(0);
    ASSERT_TRUE(remote.Ok());
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(remote.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<kvtest::Fd> fillers;
    for (bool pending = false; !pending && fillers.size() < 16;) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pollfd p = {fillers.back().Get(), POLLOUT, 0};
        pending = poll(&p, 1, 300) == 0;
    }
    RecordingListener events;
    CKvTcpProvider client;
    client.SetListener(&events);
    ASSERT_EQ(1, client.Start(0));
    int id = -1;
    ASSERT_EQ(1, client.Connect(const_cast<char*>("127.0.0.1"), remote.Port(), id, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        CKvNetStat stat;
        return client.GetNetStat(id, stat) == 1;
    })) << "the connect never entered the table";
    std::string ip;
    unsigned int localPort = 0;
    ASSERT_EQ(1, client.GetLocalIp(id, ip, localPort));
    ASSERT_EQ(1, client.DisconnectLater(id));

    // Room is made; the connect completes on a later attempt.
    std::vector<kvtest::Fd> accepted;
    bool ours = false;
    for (const long long end = kvtest::NowMs() + 10000; !ours && kvtest::NowMs() < end;) {
        kvtest::Fd fd = remote.Accept(200);
        if (!fd.Valid())
            continue;
        sockaddr_in peer = {};
        socklen_t length = sizeof(peer);
        getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&peer), &length);
        ours = ntohs(peer.sin_port) == localPort;
        accepted.push_back(std::move(fd));
    }
    ASSERT_TRUE(ours) << "the connect did not complete";
    EXPECT_TRUE(kvtest::WaitPeerClosed(accepted.back().Get())) << "the write side is shut";
    accepted.clear();
    EXPECT_TRUE(kvtest::WaitUntil([&] {
        CKvNetStat stat;
        return client.GetNetStat(id, stat) == 0;
    })) << "the record is still in the table";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, events.Count(EventKind::Connected));
    EXPECT_EQ(0, events.Count(EventKind::Disconnect));
    client.Stop();
}

// DisconnectLater from the first frame's callback, while the connection's end (a bad length word
// read in the same pass as the frames) is already on its way: the frames after it and the end
// are not reported, as after Disconnect, whatever the call returns.
TEST(DisconnectLaterClosing, CutsOffAConnectionWhoseEndIsAlreadyQueued) {
    RecordingListener events;
    CKvTcpProvider server;
    std::atomic<int> calls{0};
    std::atomic<int> result{-2};
    events.onFrame = [&](int id, const unsigned char*, int) {
        if (calls++ == 0)
            result = server.DisconnectLater(id);
    };
    server.SetListener(&events);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(0, port);
    kvtest::Fd peer = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(events.WaitCount(EventKind::Connected, 1));
    const int32_t bad = 0;
    std::string bytes = MakeFrame(1, "first") + MakeFrame(1, "second") + MakeFrame(1, "third");
    bytes.append(reinterpret_cast<const char*>(&bad), sizeof(bad));
    ASSERT_TRUE(kvtest::SendAll(peer.Get(), bytes));

    ASSERT_TRUE(kvtest::WaitUntil([&] { return calls.load() > 0; }));
    EXPECT_TRUE(kvtest::WaitPeerClosed(peer.Get())) << "the connection was not closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Stop();
    EXPECT_EQ(1, events.Count(EventKind::Received)) << "frames delivered after the call";
    EXPECT_EQ(0, events.Count(EventKind::Disconnect)) << "an end reported after the call";
    EXPECT_NE(-2, result.load());
}

}  // namespace
